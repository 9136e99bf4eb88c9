#include "engine/sevenz/sevenz_prefetch.h"

#include <algorithm>
#include <cstring>

namespace sorvik::sevenz {

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kQueuedChunks = 8;  // per folder: 2 MiB decoded ahead at most
constexpr unsigned kWorkers = 2;

// How far the workers run ahead of the reader. Big folders: the one being
// read and the next. Small ones (a non-solid archive of many small files):
// up to 256 folders or 4 MiB of decoded bytes, so that the workers decode
// runs of them without waiting on the reader and the reader mostly finds
// them done. Handing each small folder from thread to thread on its own cost
// more than decoding it (40,000 folders of a few KiB: 4.8 s, against 3.0 s
// with runs and 2.7 s decoding them on the reading thread alone, which in
// turn loses the second core on bigger folders).
constexpr std::size_t kFoldersAhead = 2;
constexpr std::size_t kSmallFoldersAhead = 256;
constexpr std::uint64_t kBytesAhead = 4 << 20;

// A worker takes consecutive folders of up to kSmallFolder bytes in runs of
// up to kBatchFolders folders or kBatchBytes bytes.
constexpr std::uint64_t kSmallFolder = 64 * 1024;
constexpr std::size_t kBatchFolders = 64;
constexpr std::uint64_t kBatchBytes = 1 << 20;

std::uint64_t queued_bound(std::uint64_t unpack_size) {
    return std::min<std::uint64_t>(unpack_size, kChunk * kQueuedChunks);
}

}  // namespace

struct Prefetcher::Job {
    explicit Job(std::uint32_t f) : folder(f) {}
    const std::uint32_t folder;
    bool started = false;     // guarded by the prefetcher's mutex
    bool opened = false;      // likewise: a stream reads it
    std::uint64_t bound = 0;  // its share of the prefetcher's bytes ahead

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<unsigned char>> chunks;
    std::vector<std::vector<unsigned char>> spare;
    std::size_t front_pos = 0;
    bool finished = false;
    bool stop = false;
    std::optional<Error> error;
};

// Reads a job's queue.
class QueueStream : public InStream {
public:
    QueueStream(Prefetcher& owner, std::shared_ptr<Prefetcher::Job> job)
        : owner_(owner), job_(std::move(job)) {}
    ~QueueStream() override { owner_.release(job_); }

    Result<std::size_t> read(unsigned char* buf, std::size_t cap) override {
        auto& j = *job_;
        std::unique_lock lock(j.mutex);
        j.changed.wait(lock, [&] { return !j.chunks.empty() || j.finished; });
        if (j.chunks.empty()) {
            if (j.error) return *j.error;
            return std::size_t{0};
        }
        auto& front = j.chunks.front();
        std::size_t n = std::min(cap, front.size() - j.front_pos);
        std::memcpy(buf, front.data() + j.front_pos, n);
        j.front_pos += n;
        if (j.front_pos == front.size()) {
            const bool was_full = j.chunks.size() >= kQueuedChunks;
            j.spare.push_back(std::move(front));
            j.chunks.pop_front();
            j.front_pos = 0;
            if (was_full) j.changed.notify_all();  // the worker waits for room
        }
        return n;
    }

private:
    Prefetcher& owner_;
    std::shared_ptr<Prefetcher::Job> job_;
};

Prefetcher::Prefetcher(File& file, const Archive& archive, CoderContext context,
                       std::vector<bool> wanted, CancelFlag cancel)
    : file_(file),
      archive_(archive),
      context_(context),
      wanted_(std::move(wanted)),
      cancel_(std::move(cancel)) {}

Prefetcher::~Prefetcher() {
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
        for (auto& job : jobs_) {
            std::lock_guard jl(job->mutex);
            job->stop = true;
            job->changed.notify_all();
        }
    }
    work_.notify_all();
    for (auto& t : workers_) t.join();
}

Result<InStreamPtr> Prefetcher::open(std::uint32_t folder) {
    if (folder >= archive_.folders.size()) return fail(ErrorCode::BadHeader);
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(mutex_);
        // The usual order: jobs are kept in folder order, so the folders
        // before this one are at the front and this one follows them.
        while (!jobs_.empty() && jobs_.front()->folder < folder) {
            auto& old = jobs_.front();
            {
                std::lock_guard jl(old->mutex);
                old->stop = true;
                old->changed.notify_all();
            }
            bytes_ahead_ -= old->bound;
            jobs_.pop_front();
        }
        if (!jobs_.empty() && jobs_.front()->folder == folder && !jobs_.front()->opened &&
            jobs_.front()->started) {
            job = jobs_.front();
            job->opened = true;
            next_folder_ = std::max(next_folder_, folder + 1);
        }
    }
    if (job) return InStreamPtr(std::make_unique<QueueStream>(*this, job));
    {
        std::lock_guard lock(mutex_);
        // Drop what was decoded ahead for earlier folders and any job of
        // this folder that has been read from already; keep one decoding
        // ahead for it.
        auto drop = [](const std::shared_ptr<Job>& old) {
            std::lock_guard jl(old->mutex);
            old->stop = true;
            old->changed.notify_all();
        };
        std::deque<std::shared_ptr<Job>> kept;
        for (auto& old : jobs_) {
            if (old->folder == folder && !old->opened && !job) {
                job = old;
                kept.push_back(old);
            } else if (old->folder <= folder) {
                drop(old);
            } else {
                kept.push_back(old);
            }
        }
        jobs_ = std::move(kept);
        if (!job || !job->started) {
            // Out of the usual order: the workers may all be busy with
            // later folders, so those start again afterwards.
            for (auto& old : jobs_) {
                if (old == job) continue;
                drop(old);
            }
            if (!job) {
                job = std::make_shared<Job>(folder);
                job->bound = queued_bound(archive_.folders[folder].unpack_size());
            }
            jobs_.assign(1, job);
            next_folder_ = folder + 1;
        }
        bytes_ahead_ = 0;
        for (auto& kept_job : jobs_) bytes_ahead_ += kept_job->bound;
        full_ = false;
        job->opened = true;
        next_folder_ = std::max(next_folder_, folder + 1);
        if (workers_.empty())
            for (unsigned i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { worker(); });
    }
    work_.notify_all();
    return InStreamPtr(std::make_unique<QueueStream>(*this, job));
}

void Prefetcher::release(const std::shared_ptr<Job>& job) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        forget_locked(job);
        std::lock_guard jl(job->mutex);
        job->stop = true;
        job->changed.notify_all();
        // A worker that found no room waits until half the room is free
        // again rather than being woken for every folder read.
        if (full_ && jobs_.size() <= kSmallFoldersAhead / 2 && bytes_ahead_ <= kBytesAhead / 2) {
            full_ = false;
            wake = true;
        } else if (jobs_.size() < kFoldersAhead) {
            wake = true;
        }
    }
    if (wake) work_.notify_all();
}

void Prefetcher::forget_locked(const std::shared_ptr<Job>& job) {
    auto it = std::find(jobs_.begin(), jobs_.end(), job);
    if (it == jobs_.end()) return;
    bytes_ahead_ -= (*it)->bound;
    jobs_.erase(it);
}

bool Prefetcher::room_ahead_locked(std::uint64_t next_size) const {
    if (jobs_.size() < kFoldersAhead) return true;
    if (jobs_.size() >= kSmallFoldersAhead) return false;
    return bytes_ahead_ + queued_bound(next_size) <= kBytesAhead;
}

std::shared_ptr<Prefetcher::Job> Prefetcher::next_job_locked() {
    // Jobs start in order, so an unstarted one means the last is unstarted.
    if (!jobs_.empty() && !jobs_.back()->started)
        for (auto& j : jobs_)
            if (!j->started) return j;
    while (next_folder_ < archive_.folders.size() && !wanted_[next_folder_]) ++next_folder_;
    if (next_folder_ >= archive_.folders.size()) return nullptr;
    const std::uint64_t size = archive_.folders[next_folder_].unpack_size();
    if (!room_ahead_locked(size)) {
        full_ = true;
        return nullptr;
    }
    auto job = std::make_shared<Job>(next_folder_++);
    job->bound = queued_bound(size);
    bytes_ahead_ += job->bound;
    jobs_.push_back(job);
    return job;
}

void Prefetcher::worker() {
    std::vector<std::shared_ptr<Job>> batch;
    for (;;) {
        batch.clear();
        {
            std::unique_lock lock(mutex_);
            std::shared_ptr<Job> job;
            work_.wait(lock, [&] { return shutdown_ || (job = next_job_locked()) != nullptr; });
            if (shutdown_) return;
            job->started = true;
            batch.push_back(job);
            // Small folders go in runs: the reader is woken once per run
            // instead of once per folder.
            std::uint64_t bytes = job->bound;
            bool left_for_other = false;
            while (job->bound <= kSmallFolder && batch.size() < kBatchFolders &&
                   bytes < kBatchBytes) {
                job = next_job_locked();
                if (!job) break;
                if (job->bound > kSmallFolder) {  // left for the other worker
                    left_for_other = true;
                    break;
                }
                job->started = true;
                bytes += job->bound;
                batch.push_back(job);
            }
            if (left_for_other) work_.notify_one();
        }
        const bool quiet = batch.size() > 1;
        for (auto& job : batch) run(*job, quiet);
        if (quiet)
            for (auto& job : batch) {
                std::lock_guard jl(job->mutex);
                job->changed.notify_all();
            }
    }
}

void Prefetcher::run(Job& job, bool quiet) {
    auto finish = [&](std::optional<Error> error) {
        std::lock_guard jl(job.mutex);
        job.error = std::move(error);
        job.finished = true;
        if (!quiet) job.changed.notify_all();
    };
    auto stream = open_folder(file_, archive_, job.folder, context_);
    if (!stream) return finish(std::move(stream).error());
    std::uint64_t left = archive_.folders[job.folder].unpack_size();
    for (;;) {
        std::vector<unsigned char> chunk;
        {
            std::unique_lock jl(job.mutex);
            job.changed.wait(jl, [&] { return job.stop || job.chunks.size() < kQueuedChunks; });
            if (job.stop) return;
            if (!job.spare.empty()) {
                chunk = std::move(job.spare.back());
                job.spare.pop_back();
            }
        }
        if (cancel_.is_set()) return finish(cancelled());
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left));
        if (chunk.size() < size) chunk.resize(size);
        std::size_t filled = 0;
        while (filled < size) {
            auto n = (*stream)->read(chunk.data() + filled, size - filled);
            if (!n) {
                chunk.resize(filled);
                if (filled > 0) {
                    std::lock_guard jl(job.mutex);
                    job.chunks.push_back(std::move(chunk));
                }
                return finish(std::move(n).error());
            }
            if (*n == 0) break;
            filled += *n;
        }
        chunk.resize(filled);
        left -= filled;
        std::lock_guard jl(job.mutex);
        if (filled > 0) job.chunks.push_back(std::move(chunk));
        if (!quiet) job.changed.notify_all();
        if (filled < kChunk || left == 0) {
            job.finished = true;
            return;
        }
    }
}

}  // namespace sorvik::sevenz
