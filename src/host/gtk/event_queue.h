// Carries the core's events from any thread to the UI thread, in the order
// they were emitted. Pushing never waits for the page: the queue only takes a
// short lock, and when the page falls behind, progress reports beyond a bound
// are dropped (a later report supersedes them). Events that end a task or
// carry a request are never dropped while the queue is open.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/tasks/events.h"
#include "host/gtk/bridge_protocol.h"

namespace sorvik::gtkhost {

class EventQueue {
public:
    // `wake` asks the UI thread to call take() soon; it is called at most once
    // between two take() calls, outside the lock, from the pushing thread.
    explicit EventQueue(std::function<void()> wake, std::size_t max_pending_progress = 2048);

    void push(std::string name, Json payload);

    // UI thread: every pending event, oldest first.
    std::vector<PageEvent> take();

    // From now on every event is dropped (the page is gone).
    void close();

    std::size_t dropped() const;

private:
    std::function<void()> wake_;
    std::size_t max_progress_;
    mutable std::mutex mutex_;
    std::vector<PageEvent> pending_;
    std::size_t pending_progress_ = 0;
    std::size_t dropped_ = 0;
    bool wake_requested_ = false;
    bool closed_ = false;
};

// The core's event sink that feeds a queue.
class QueueEventSink : public EventSink {
public:
    explicit QueueEventSink(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
    void emit(const std::string& name, const Json& payload) override {
        queue_->push(name, payload);
    }

private:
    std::shared_ptr<EventQueue> queue_;
};

}  // namespace sorvik::gtkhost
