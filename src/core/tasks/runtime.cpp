/*
 * Runs each job on a detached thread and counts running jobs under the mutex, so wait_idle can
 * block until the count is zero.
 */
#include "core/tasks/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace sorvik {

void Runtime::spawn(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // Counted before the thread exists, so wait_idle never sees zero while a job is still
        // starting.
        ++active_;
    }
    try {
        std::thread([this, job = std::move(job)] {
            job();
            std::lock_guard lock(mutex_);
            if (--active_ == 0) idle_.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "OS can't spawn worker thread: %s\n", e.what());
        std::abort();
    }
}

void Runtime::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
}

}  // namespace sorvik
