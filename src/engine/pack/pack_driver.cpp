#include "engine/pack/pack_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <thread>

#include "engine/common/ordered_pool.h"

namespace sorvik {

Result<SourceFile> SourceFile::open(const std::string& path) {
    SourceFile f;
    f.path_ = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return f;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return system_failure(errno, path);
    f.file_ = File(fd);
    if (::fstat(fd, &st) != 0) return system_failure(errno, path);
    if (S_ISDIR(st.st_mode)) return system_failure(EISDIR, path);
    if (!S_ISREG(st.st_mode)) f.file_.close();
    return f;
}

Result<std::uint64_t> SourceFile::size() const {
    if (!file_.is_open()) return std::uint64_t{0};
    struct stat st {};
    if (::fstat(file_.fd(), &st) != 0) return system_failure(errno, path_);
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> SourceFile::read(unsigned char* buf, std::size_t n) {
    if (!file_.is_open()) return std::size_t{0};
    for (;;) {
        ssize_t got = ::read(file_.fd(), buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return system_failure(errno, path_);
    }
}

Result<std::size_t> SourceFile::read_at(unsigned char* buf, std::size_t n,
                                        std::uint64_t offset) const {
    if (!file_.is_open()) return std::size_t{0};
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(file_.fd(), buf + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return system_failure(errno, path_);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::size_t SourceFile::peek(unsigned char* buf, std::size_t n) const {
    if (!file_.is_open()) return 0;
    ssize_t got = ::pread(file_.fd(), buf, n, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool PieceReader::open() {
    if (job_.file) {
        file_ = job_.file.get();
        return true;
    }
    auto f = SourceFile::open(job_.path);
    if (!f) {
        out_.open_error = std::move(f).error();
        return false;
    }
    own_ = std::move(*f);
    file_ = &*own_;
    return true;
}

std::size_t PieceReader::next(unsigned char* buf, std::size_t n) {
    Result<std::size_t> got = std::size_t{0};
    if (job_.whole) {
        got = file_->read(buf, n);
    } else {
        const std::uint64_t left = job_.length - pos_;
        if (left == 0) return 0;
        got = file_->read_at(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, left)),
                             job_.offset + pos_);
    }
    if (!got) {
        out_.read_error = std::move(got).error();
        return 0;
    }
    pos_ += *got;
    if (*got == 0 && !job_.whole) short_ = true;
    return *got;
}

unsigned encode_threads(unsigned setting) {
    if (setting > 0) return setting;
    if (const char* env = std::getenv("SORVIK_COMPRESS_THREADS")) {
        long n = std::strtol(env, nullptr, 10);
        if (n > 0) return static_cast<unsigned>(std::min(n, 64L));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

Error writer_failure(Error error, const std::string& entry) {
    if (error.code != ErrorCode::Unspecified || error.kind == ErrorKind::Cancelled) {
        if (error.entry.empty()) error.entry = entry;
        return error;
    }
    Error e = fail(ErrorCode::ArchiveWriteFailed);
    e.entry = entry;
    e.detail = error.message;
    e.message = std::move(error.message);
    return e;
}

namespace {

// The target of a link, read without following it.
Result<std::string> link_target(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return system_failure(errno, path);
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// ---- Encoding files on several threads ----
//
// The walk runs on the task's thread and turns each file into jobs for a small
// pool of workers: a batch of small files, or one part of a big file. The
// task's thread takes the results back in the walk's order and hands them to
// the writer, so the archive is the same byte for byte whatever the number of
// threads; progress is reported there too, in that order, just before each
// entry is written. What is in flight is bounded (jobs, and bytes of input
// they stand for), so memory does not grow with the tree or with a big file:
// a part is read and encoded by its job, never held whole.
//
// With one thread there are no workers: each job runs when its entry's turn
// comes, right after its report, exactly as a plain sequential loop would.

// Small files go to a worker in batches, so that each does not pay a thread
// hand-off of its own.
constexpr std::size_t kBatchFiles = 32;
constexpr std::uint64_t kBatchBytes = 256 * 1024;

class Pipeline {
public:
    Pipeline(PackFormat& format, WalkRules rules, const ProgressReporter& reporter,
             const CancelFlag& cancel, TaskStats& stats, unsigned threads)
        : format_(format),
          rules_(rules),
          reporter_(reporter),
          cancel_(cancel),
          stats_(stats),
          pool_(threads > 1 ? threads : 0) {
        format_.set_slots(pool_.slots());
        sequential_ = pool_.threads() == 0;
        max_jobs_ = 2 * pool_.slots();
        max_bytes_ =
            std::max<std::uint64_t>(4 * kBatchBytes, (pool_.slots() + 1) * format_.part_size());
    }

    // Parts still being encoded are given up: nothing will write them.
    ~Pipeline() { abandoned_.set(); }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    Status add_directory(const WalkEntry& e) { return push(Item{Item::directory, e}); }
    Status add_link(const WalkEntry& e) { return push(Item{Item::link, e}); }

    // A regular (or special) file, split in parts when it is big.
    Status add_file(const WalkEntry& e) {
        const std::uint64_t part = format_.part_size();
        if (e.size <= part) return add_whole(e, nullptr);
        // A big file: opened once here, its parts read by their own jobs.
        auto opened = SourceFile::open(e.path);
        if (!opened) {
            Item it{Item::failure, e};
            it.error = std::move(opened).error();
            return push(std::move(it));
        }
        auto file = std::make_shared<SourceFile>(std::move(*opened));
        auto size = file->size();
        if (!size) {
            Item it{Item::failure, e};
            it.error = std::move(size).error();
            return push(std::move(it));
        }
        unsigned char head[512];
        if (*size <= part || format_.keep_whole(head, file->peek(head, sizeof head)))
            return add_whole(e, std::move(file));
        const std::uint64_t id = ++entry_ids_;
        for (std::uint64_t off = 0; off < *size; off += part) {
            close_batch();
            auto batch = std::make_shared<Batch>();
            PieceJob job;
            job.path = e.path;
            job.file = file;
            job.offset = off;
            job.length = std::min(part, *size - off);
            job.whole = false;
            job.first = off == 0;
            job.last = off + part >= *size;
            batch->bytes = job.length;
            batch->jobs.push_back(std::move(job));
            batch->out.resize(1);
            submit(*batch);
            Item it{Item::piece, e};
            it.batch = std::move(batch);
            it.entry_id = id;
            auto st = push(std::move(it));
            if (!st) return st;
        }
        return {};
    }

    // A failure met while walking: what came before is written first.
    Status fail_here(Error error) {
        Item it{Item::failure, WalkEntry{}};
        it.error = std::move(error);
        return push(std::move(it));
    }

    // Entries written so far.
    std::uint64_t entries() const { return entries_; }

    // Writes everything still pending, in order.
    Status drain() {
        close_batch();
        while (!items_.empty()) {
            auto st = consume_one();
            if (!st) return st;
        }
        return {};
    }

private:
    struct Batch {
        OrderedPool::Ticket ticket;
        std::vector<PieceJob> jobs;
        std::vector<EncodedPiece> out;
        std::uint64_t bytes = 0;
        std::size_t taken = 0;  // results written so far
        bool counted = false;   // counted among the jobs in flight
    };

    struct Item {
        enum Kind { directory, link, piece, failure };
        Item(Kind k, WalkEntry e) : kind(k), entry(std::move(e)) {}
        Kind kind;
        WalkEntry entry;
        std::shared_ptr<Batch> batch;  // piece
        std::size_t index = 0;         // piece: its place in the batch
        std::uint64_t entry_id = 0;    // piece: the entry it belongs to
        Error error;                   // failure
    };

    Status add_whole(const WalkEntry& e, std::shared_ptr<SourceFile> file) {
        if (!open_batch_) open_batch_ = std::make_shared<Batch>();
        Batch& b = *open_batch_;
        PieceJob job;
        job.path = e.path;
        job.file = std::move(file);
        job.length = e.size;
        b.jobs.push_back(std::move(job));
        b.out.emplace_back();
        b.bytes += e.size;
        Item it{Item::piece, e};
        it.batch = open_batch_;
        it.index = b.jobs.size() - 1;
        it.entry_id = ++entry_ids_;
        if (sequential_ || b.jobs.size() >= kBatchFiles || b.bytes >= kBatchBytes) close_batch();
        return push(std::move(it));
    }

    // Hands the batch being filled to the workers.
    void close_batch() {
        if (!open_batch_) return;
        auto b = std::move(open_batch_);
        open_batch_.reset();
        submit(*b);
    }

    void submit(Batch& b) {
        if (b.ticket.valid()) return;
        Batch* raw = &b;
        PackFormat* format = &format_;
        StopSignal stop{cancel_, abandoned_};
        b.ticket = pool_.submit([raw, format, stop](unsigned slot) {
            for (std::size_t i = 0; i < raw->jobs.size(); ++i)
                format->encode(slot, raw->jobs[i], raw->out[i], stop);
        });
        b.counted = true;
        jobs_in_flight_ += 1;
        bytes_in_flight_ += b.bytes;
    }

    // Queues an item, first writing out what is ready while too much is in
    // flight (one thread: everything, so the walk never runs ahead).
    Status push(Item it) {
        items_.push_back(std::move(it));
        while (!items_.empty() && (sequential_ || jobs_in_flight_ >= max_jobs_ ||
                                   bytes_in_flight_ >= max_bytes_ || items_.size() >= kMaxItems)) {
            auto st = consume_one();
            if (!st) return st;
        }
        return {};
    }

    // `partial`: bytes of the current file written so far.
    void report(const std::string& name, std::uint64_t partial = 0) {
        TaskProgress p;
        p.current_file = name;
        p.processed_bytes = rules_.report_bytes ? stats_.bytes + partial : 0;
        // A format that encodes later (7z's solid blocks) counts its files then.
        p.files_done = rules_.report_bytes ? stats_.files : 0;
        if (reporter_) reporter_(p);
    }

    Status consume_one() {
        Item it = std::move(items_.front());
        items_.pop_front();
        auto st = write_item(it);
        if (it.kind == Item::piece) {
            Batch& b = *it.batch;
            if (++b.taken == b.jobs.size() && b.counted) {
                jobs_in_flight_ -= 1;
                bytes_in_flight_ -= b.bytes;
            }
        }
        if (!st) return st;
        if (cancel_.is_set()) return cancelled();
        return {};
    }

    Status write_item(Item& it) {
        const WalkEntry& e = it.entry;
        switch (it.kind) {
            case Item::failure:
                return std::move(it.error);
            case Item::directory: {
                if (rules_.report_directories) report(e.name);
                auto st = format_.add_directory(e);
                if (!st) return writer_failure(std::move(st).error(), e.name);
                if (rules_.count_directories) stats_.dirs += 1;
                ++entries_;
                return {};
            }
            case Item::link: {
                report(e.name);
                auto target = link_target(e.path);
                if (!target) return std::move(target).error();
                auto st = format_.add_link(e, *target);
                if (!st) return writer_failure(std::move(st).error(), e.name);
                stats_.files += 1;
                stats_.bytes += target->size();
                ++entries_;
                return {};
            }
            case Item::piece:
                break;
        }
        Batch& b = *it.batch;
        const PieceJob& job = b.jobs[it.index];
        EncodedPiece& p = b.out[it.index];
        if (!job.first && it.entry_id != open_entry_) return {};  // the file ended early
        if (job.first) {
            report(e.name);
        } else if (rules_.report_bytes) {
            report(e.name, size_);  // a big file: one report per part
        }
        if (!b.ticket.valid()) {
            if (open_batch_.get() == &b) open_batch_.reset();
            submit(b);
        }
        pool_.wait(b.ticket);
        if (p.cancelled) return cancelled();
        if (p.open_error) return std::move(*p.open_error);
        if (p.encode_error) return writer_failure(std::move(*p.encode_error), e.name);
        if (job.first) {
            auto wanted = format_.begin_file(e, p);
            if (!wanted) return writer_failure(std::move(wanted).error(), e.name);
            if (!*wanted) return end_without_data(e);
            open_entry_ = it.entry_id;
            crc_ = 0;
            size_ = 0;
            x86_ = p.x86;
        }
        auto st = format_.write_piece(e, p);
        if (!st) return writer_failure(std::move(st).error(), e.name);
        crc_ = job.first ? p.crc
                         : static_cast<std::uint32_t>(
                               crc32_combine(crc_, p.crc, static_cast<z_off_t>(p.size)));
        size_ += p.size;
        std::vector<unsigned char>().swap(p.data);
        if (!p.ended) return {};
        open_entry_ = 0;
        st = format_.end_file(e, crc_, size_, x86_);
        if (!st) return writer_failure(std::move(st).error(), e.name);
        stats_.files += 1;
        stats_.bytes += size_;
        ++entries_;
        if (p.read_error) return std::move(*p.read_error);
        return {};
    }

    // A file whose entry took no data: its pieces are dropped.
    Status end_without_data(const WalkEntry& e) {
        auto st = format_.end_file(e, 0, 0, false);
        if (!st) return writer_failure(std::move(st).error(), e.name);
        stats_.files += 1;
        ++entries_;
        return {};
    }

    static constexpr std::size_t kMaxItems = 4096;

    PackFormat& format_;
    WalkRules rules_;
    const ProgressReporter& reporter_;
    CancelFlag cancel_;
    CancelFlag abandoned_;  // set when the pipeline goes away
    TaskStats& stats_;
    std::deque<Item> items_;
    std::shared_ptr<Batch> open_batch_;
    std::uint64_t entry_ids_ = 0;
    std::uint64_t entries_ = 0;
    std::uint64_t open_entry_ = 0;  // the split file being written
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
    bool x86_ = false;
    bool sequential_ = true;
    std::size_t max_jobs_ = 1;
    std::uint64_t max_bytes_ = 0;
    std::size_t jobs_in_flight_ = 0;
    std::uint64_t bytes_in_flight_ = 0;
    // Last: the workers stop (and running jobs end) before the batches they
    // work on go away.
    OrderedPool pool_;
};

}  // namespace

TaskOutcome drive_pack(const std::vector<std::string>& sources, const std::string& output,
                       PackFormat& format, unsigned threads, const ProgressReporter& reporter,
                       const CancelFlag& cancel, const std::vector<FileIdentity>& keep_out,
                       std::uint64_t* entries) {
    TaskStats stats;
    stats.output_dir = output;
    const WalkRules rules = format.rules();
    std::vector<FileIdentity> skip = keep_out;
    if (auto self = format.output_identity()) skip.push_back(*self);
    auto skipped = [&skip](const std::string& path) {
        struct stat st {};
        if (skip.empty() || ::stat(path.c_str(), &st) != 0) return false;
        return std::find(skip.begin(), skip.end(), FileIdentity{st.st_dev, st.st_ino}) !=
               skip.end();
    };
    Pipeline pipe(format, rules, reporter, cancel, stats, encode_threads(threads));

    // Stops the walk: what was queued before is written, then the failure.
    auto stop = [&](Error error) -> TaskOutcome {
        auto st = pipe.drain();
        if (!st) return std::move(st).error();
        return error;
    };
    auto add_one = [&](const WalkEntry& e) -> Status {
        return e.is_link ? pipe.add_link(e) : pipe.add_file(e);
    };
    auto invalid = [](const std::string& source) {
        Error e = fail(ErrorCode::InvalidSource);
        e.path = source;
        return e;
    };

    for (const std::string& source : sources) {
        if (rules.cancel_before_each_source && cancel.is_set()) return cancelled();
        SourceName parts = source_name(source);
        if (!parts.final_name && !rules.walk_folder_without_name) return stop(invalid(source));

        // A source that is a link is stored as a link, even to a folder:
        // nothing is ever followed (unless the format's rules say so).
        const bool walk = rules.follow_source_folder_links
                              ? is_folder(source)
                              : is_real_folder(source) || (!parts.final_name && is_folder(source));
        if (walk) {
            SourceWalk source_walk(source, parts.final_name.value_or(""), skip);
            for (;;) {
                if (cancel.is_set()) return cancelled();
                auto next = source_walk.next();
                if (!next) return stop(std::move(next).error());
                if (!next->has_value()) break;
                const WalkEntry& e = **next;
                if (e.name.empty()) continue;
                if (e.is_dir) {
                    auto st = pipe.add_directory(e);
                    if (!st) return std::move(st).error();
                    continue;
                }
                auto st = add_one(e);
                if (!st) return std::move(st).error();
            }
            continue;
        }

        if (!parts.final_name) return stop(invalid(source));
        if (cancel.is_set()) return cancelled();
        // The archive being written is never read back into itself.
        if (skipped(source)) continue;
        const std::string name = entry_name_text(*parts.final_name);
        WalkEntry e;
        e.name = name;
        e.path = source;
        if (auto found = source_entry(source, name)) e = *found;
        auto st = add_one(e);
        if (!st) return std::move(st).error();
    }
    auto st = pipe.drain();
    if (!st) return std::move(st).error();
    if (cancel.is_set()) return cancelled();
    st = format.finish();
    if (!st) return writer_failure(std::move(st).error(), {});
    if (entries) *entries = pipe.entries();
    return stats;
}

}  // namespace sorvik
