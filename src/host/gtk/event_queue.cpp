/*
 * Hands events from any pushing thread to the UI thread under one mutex: push() appends and
 * requests a single wake until the next take(), take() swaps out the whole batch and rearms both
 * the wake and the progress count, and close() discards everything from then on. Only progress
 * events count against the bound, and only those pending since the last take(). With the default
 * 2048, the 2049th progress report before a take() is dropped while other events still queue, and
 * every drop adds to dropped().
 */
#include "host/gtk/event_queue.h"

#include "core/tasks/task_registry.h"

namespace sorvik::gtkhost {

EventQueue::EventQueue(std::function<void()> wake, std::size_t max_pending_progress)
    : wake_(std::move(wake)), max_progress_(max_pending_progress) {}

void EventQueue::push(std::string name, Json payload) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            ++dropped_;
            return;
        }
        bool progress = name == kTaskProgressEvent;
        // The count resets in take(), so the bound applies to one undelivered batch, not to a
        // lifetime total.
        if (progress && pending_progress_ >= max_progress_) {
            ++dropped_;
            return;
        }
        if (progress) ++pending_progress_;
        pending_.push_back(PageEvent{std::move(name), std::move(payload)});
        // Only the first push after a take() sets the flag and calls wake_, outside the lock.
        if (!wake_requested_) wake = wake_requested_ = true;
    }
    if (wake) wake_();
}

std::vector<PageEvent> EventQueue::take() {
    std::lock_guard lock(mutex_);
    std::vector<PageEvent> out;
    out.swap(pending_);
    pending_progress_ = 0;
    wake_requested_ = false;
    return out;
}

void EventQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Events that were queued but never taken count as dropped too.
    dropped_ += pending_.size();
    pending_.clear();
    pending_progress_ = 0;
}

std::size_t EventQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace sorvik::gtkhost
