// The core's runtime for blocking work: every job runs on a thread of its own
// (there is no limit on how many run at once), and the runtime can wait until
// all jobs have finished.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace sorvik {

class Runtime {
public:
    Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the job on a new thread. A thread that cannot be started is a
    // fatal error ("OS can't spawn worker thread: ...").
    void spawn(std::function<void()> job);

    // Blocks until every job started so far (and any they started) has ended.
    void wait_idle();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t active_ = 0;
};

}  // namespace sorvik
