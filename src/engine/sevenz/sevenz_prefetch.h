// Decodes folders ahead of the entry stream on two worker threads: the
// folder being read decodes while its bytes are written, and the next wanted
// folders decode at the same time when they are independent. Each folder's
// decoded bytes wait in a small bounded queue, so memory stays flat however
// large the folders are.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/task_context.h"
#include "engine/sevenz/sevenz_archive.h"

namespace sorvik::sevenz {

class Prefetcher {
public:
    // `wanted` marks the folders worth decoding ahead.
    Prefetcher(File& file, const Archive& archive, CoderContext context, std::vector<bool> wanted,
               CancelFlag cancel);
    ~Prefetcher();
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // The decoded bytes of the folder, from the start. Folders before it
    // that were decoded ahead and not opened are dropped. The stream must
    // go before the prefetcher.
    Result<InStreamPtr> open(std::uint32_t folder);

    struct Job;

private:
    friend class QueueStream;
    void worker();
    void run(Job& job, bool quiet);
    void release(const std::shared_ptr<Job>& job);
    std::shared_ptr<Job> next_job_locked();
    bool room_ahead_locked(std::uint64_t next_size) const;
    void forget_locked(const std::shared_ptr<Job>& job);

    File& file_;
    const Archive& archive_;
    CoderContext context_;
    std::vector<bool> wanted_;
    CancelFlag cancel_;

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::shared_ptr<Job>> jobs_;  // in folder order, not yet released
    std::uint32_t next_folder_ = 0;          // the next folder to decode ahead
    std::uint64_t bytes_ahead_ = 0;          // sum of the jobs' bounds
    bool full_ = false;                      // a worker found no room ahead
    bool shutdown_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace sorvik::sevenz
