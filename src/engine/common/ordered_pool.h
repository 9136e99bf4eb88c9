// A small pool of worker threads for work that is handed in and taken back in
// one order: the caller submits jobs in that order and waits for them in the
// same order (the front first), so whatever the jobs produce can be written
// out exactly as a one-thread run would write it.
//
// Each job runs once, on a worker or on the waiting thread: waiting for a job
// that no worker has started yet runs it right there instead of idling. With
// no worker threads at all every job runs when it is waited for, which is the
// plain one-thread order of work.
//
// A job gets the number of the slot it runs in (0 .. slots() - 1; the waiting
// thread has the last one), so that it can reuse per-slot state such as an
// encoder without locks. Jobs never waited for are dropped unrun when the pool
// goes away; the destructor waits for the running ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvik {

class OrderedPool {
public:
    using Job = std::function<void(unsigned slot)>;

    class Ticket {
    public:
        Ticket() = default;
        bool valid() const { return state_ != nullptr; }

    private:
        friend class OrderedPool;
        struct State {
            Job job;
            bool started = false;
            bool done = false;
        };
        std::shared_ptr<State> state_;
    };

    explicit OrderedPool(unsigned threads) {
        workers_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
    }

    ~OrderedPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }

    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    unsigned threads() const { return static_cast<unsigned>(workers_.size()); }
    // The number of distinct slot numbers jobs may see.
    unsigned slots() const { return threads() + 1; }

    Ticket submit(Job job) {
        Ticket t;
        t.state_ = std::make_shared<Ticket::State>();
        t.state_->job = std::move(job);
        if (!workers_.empty()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                queue_.push_back(t.state_);
            }
            wake_.notify_one();
        }
        return t;
    }

    // Returns once the job has run, running it here when no worker took it.
    void wait(const Ticket& ticket) {
        auto& s = *ticket.state_;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!s.started) {
            s.started = true;
            lock.unlock();
            s.job(threads());
            s.job = nullptr;
            lock.lock();
            s.done = true;
            return;
        }
        done_.wait(lock, [&s] { return s.done; });
    }

private:
    void work(unsigned slot) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            std::shared_ptr<Ticket::State> s = std::move(queue_.front());
            queue_.pop_front();
            if (s->started) continue;  // the waiting thread ran it
            s->started = true;
            lock.unlock();
            s->job(slot);
            s->job = nullptr;
            lock.lock();
            s->done = true;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Ticket::State>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace sorvik
