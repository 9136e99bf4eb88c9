#include "core/compress/compress_task.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "core/compress/source_walk.h"
#include "core/compress/tar_compress.h"
#include "engine/common/fs.h"
#include "engine/common/ordered_pool.h"
#include "engine/sevenzwrite/lzma2_block_cache.h"
#include "engine/sevenzwrite/sevenz_writer.h"
#include "engine/zipwrite/zip_writer.h"

namespace sorvik {

namespace {

constexpr const char* kTarPasswordMessage = "TAR 格式不支持密码,请选择 ZIP 或 7Z";

// A source file opened for reading. Anything that is not a regular file (a
// pipe, a device, a socket reached through the walk) is stored without data:
// reading it could block forever or never end.
class SourceFile {
public:
    static Result<SourceFile> open(const std::string& path) {
        SourceFile f;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return f;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return fail(system_error_text(errno));
        f.file_ = File(fd);
        if (::fstat(fd, &st) != 0) return fail(system_error_text(errno));
        if (S_ISDIR(st.st_mode)) return fail(system_error_text(EISDIR));
        if (!S_ISREG(st.st_mode)) f.file_.close();
        return f;
    }

    // The opened file's size (0 for one stored without data).
    Result<std::uint64_t> size() const {
        if (!file_.is_open()) return std::uint64_t{0};
        return file_.size();
    }

    // Up to n bytes; 0 at the end.
    Result<std::size_t> read(unsigned char* buf, std::size_t n) {
        if (!file_.is_open()) return std::size_t{0};
        return file_.read(buf, n);
    }

    // Up to n bytes at `offset`, without moving the read position (several
    // threads read parts of one file at once); 0 at the end.
    Result<std::size_t> read_at(unsigned char* buf, std::size_t n, std::uint64_t offset) const {
        if (!file_.is_open()) return std::size_t{0};
        return const_cast<File&>(file_).read_full_at(buf, n, offset);
    }

    // The first bytes, without moving the read position; 0 when unreadable.
    std::size_t peek(unsigned char* buf, std::size_t n) const {
        if (!file_.is_open()) return 0;
        ssize_t got = ::pread(file_.fd(), buf, n, 0);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

private:
    File file_;
};

// How a writer treats the walk (the few points where the two differ).
struct WalkRules {
    bool walk_folder_without_name = false;  // names relative to the folder itself
    bool report_directories = false;
    bool report_bytes = false;
    bool cancel_before_each_source = false;
};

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

// A piece of work on one file: the whole file, or one part of a big one.
struct PieceJob {
    std::string path;                  // opened by the job when `file` is not set
    std::shared_ptr<SourceFile> file;  // parts of a big file share one opening
    std::uint64_t offset = 0;          // parts: where the part starts
    std::uint64_t length = 0;          // parts: bytes to read; whole files: the size hint
    bool whole = true;                 // read to the end of the file
    bool first = true;                 // the entry starts here
    bool last = true;                  // the entry ends here (as planned)
};

// What a job made of its piece.
struct EncodedPiece {
    std::optional<Error> open_error;  // the file could not be opened: no entry
    std::optional<Error> read_error;  // reading failed after `size` bytes
    std::optional<Error> encode_error;
    bool cancelled = false;           // given up on cancel: not usable
    std::vector<unsigned char> data;  // this piece's part of the entry's stream
    std::uint32_t crc = 0;            // of the `size` bytes read
    std::uint64_t size = 0;
    bool ended = false;  // the stream ends here: the last part, or the file ended early
    bool x86 = false;    // 7z: the block goes through BCJ x86
    // ZIP with a password: the entry's encryptor, made where the key
    // derivation does not hold up the writing.
    std::unique_ptr<ZipAesEncryptor> aes;
    unsigned char aes_prefix[ZipAesEncryptor::kSaltSize + ZipAesEncryptor::kVerifierSize] = {};
};

constexpr std::size_t kReadBuffer = 64 * 1024;

// Reads a job's bytes in turn, recording in `out` how it went.
class PieceReader {
public:
    PieceReader(const PieceJob& job, EncodedPiece& out) : job_(job), out_(out) {}

    // False (with out.open_error) when the file cannot be opened.
    bool open() {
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

    const SourceFile& file() const { return *file_; }

    // The next bytes; 0 at the end of the piece or on a read failure (then
    // out.read_error is set).
    std::size_t next(unsigned char* buf, std::size_t n) {
        Result<std::size_t> got = std::size_t{0};
        if (job_.whole) {
            got = const_cast<SourceFile*>(file_)->read(buf, n);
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

    // The stream ends with this piece: planned so, or the file ended early or
    // failed.
    bool ends_stream() const {
        return job_.whole || job_.last || short_ || out_.read_error.has_value();
    }

private:
    const PieceJob& job_;
    EncodedPiece& out_;
    std::optional<SourceFile> own_;
    const SourceFile* file_ = nullptr;
    std::uint64_t pos_ = 0;
    bool short_ = false;
};

// When a job working on a part gives up: the task is cancelled, or the task
// ended (a failure) and no one will take the part.
struct StopSignal {
    CancelFlag task;
    CancelFlag abandoned;
    bool is_set() const { return task.is_set() || abandoned.is_set(); }
};

// What a format offers the driver. encode() runs on any thread (`slot` names
// per-thread state); everything else runs on the task's thread, in order.
// Each call answers the task's own message.
class PackFormat {
public:
    virtual ~PackFormat() = default;
    virtual std::optional<FileIdentity> output_identity() const = 0;
    virtual void set_slots(unsigned n) = 0;
    // Files bigger than this are encoded in parts of this size.
    virtual std::uint64_t part_size() const = 0;
    // A big file that must stay in one piece, known by its first bytes.
    virtual bool keep_whole(const unsigned char* /*head*/, std::size_t /*n*/) const {
        return false;
    }
    virtual void encode(unsigned slot, const PieceJob& job, EncodedPiece& out,
                        const StopSignal& stop) = 0;

    virtual Status add_directory(const WalkEntry& entry) = 0;
    // A symbolic link, stored with its target as data.
    virtual Status add_link(const WalkEntry& entry, const std::string& target) = 0;
    virtual Status begin_file(const WalkEntry& entry, EncodedPiece& first) = 0;
    virtual Status write_piece(const WalkEntry& entry, const EncodedPiece& piece) = 0;
    virtual Status end_file(const WalkEntry& entry, std::uint32_t crc, std::uint64_t size,
                            bool x86) = 0;
    // The failure of a file whose reading failed (its entry is kept).
    virtual Error read_failure(const WalkEntry& entry, const Error& error) const = 0;
    virtual Status finish() = 0;
};

// The target of a link, read without following it.
Result<std::string> link_target(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0)
            return fail("IO error for operation on " + path + ": " + system_error_text(errno));
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// Threads that encode: the setting, else SORVIK_COMPRESS_THREADS, else the
// machine's hardware threads.
unsigned encode_threads(unsigned setting) {
    if (setting > 0) return setting;
    if (const char* env = std::getenv("SORVIK_COMPRESS_THREADS")) {
        long n = std::strtol(env, nullptr, 10);
        if (n > 0) return static_cast<unsigned>(std::min(n, 64L));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Small files go to a worker in batches, so that each does not pay a thread
// hand-off of its own.
constexpr std::size_t kBatchFiles = 32;
constexpr std::uint64_t kBatchBytes = 256 * 1024;

class Pipeline {
public:
    Pipeline(PackFormat& format, const WalkRules& rules, const ProgressReporter& reporter,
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

    void report(const std::string& name) {
        TaskProgress p;
        p.current_file = name;
        p.processed_bytes = rules_.report_bytes ? stats_.bytes : 0;
        p.files_done = stats_.files;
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
            case Item::directory:
                if (rules_.report_directories) report(e.name);
                return format_.add_directory(e);
            case Item::link: {
                report(e.name);
                auto target = link_target(e.path);
                if (!target) return std::move(target).error();
                auto st = format_.add_link(e, *target);
                if (!st) return st;
                stats_.files += 1;
                stats_.bytes += target->size();
                return {};
            }
            case Item::piece:
                break;
        }
        Batch& b = *it.batch;
        const PieceJob& job = b.jobs[it.index];
        EncodedPiece& p = b.out[it.index];
        if (!job.first && it.entry_id != open_entry_) return {};  // the file ended early
        if (job.first) report(e.name);
        if (!b.ticket.valid()) {
            if (open_batch_.get() == &b) open_batch_.reset();
            submit(b);
        }
        pool_.wait(b.ticket);
        if (p.cancelled) return cancelled();
        if (p.open_error) return std::move(*p.open_error);
        if (p.encode_error) return format_.read_failure(e, *p.encode_error);
        if (job.first) {
            auto st = format_.begin_file(e, p);
            if (!st) return st;
            open_entry_ = it.entry_id;
            crc_ = 0;
            size_ = 0;
            x86_ = p.x86;
        }
        auto st = format_.write_piece(e, p);
        if (!st) return st;
        crc_ = job.first ? p.crc
                         : static_cast<std::uint32_t>(
                               crc32_combine(crc_, p.crc, static_cast<z_off_t>(p.size)));
        size_ += p.size;
        std::vector<unsigned char>().swap(p.data);
        if (!p.ended) return {};
        open_entry_ = 0;
        st = format_.end_file(e, crc_, size_, x86_);
        if (!st) return st;
        stats_.files += 1;
        stats_.bytes += size_;
        if (p.read_error) return format_.read_failure(e, *p.read_error);
        return {};
    }

    static constexpr std::size_t kMaxItems = 4096;

    PackFormat& format_;
    const WalkRules& rules_;
    const ProgressReporter& reporter_;
    CancelFlag cancel_;
    CancelFlag abandoned_;  // set when the pipeline goes away
    TaskStats& stats_;
    std::deque<Item> items_;
    std::shared_ptr<Batch> open_batch_;
    std::uint64_t entry_ids_ = 0;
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

TaskOutcome drive(const std::vector<std::string>& sources, const std::string& dest,
                  const WalkRules& rules, PackFormat& format, unsigned threads,
                  const ProgressReporter& reporter, const CancelFlag& cancel) {
    TaskStats stats;
    stats.output_dir = dest;
    const std::optional<FileIdentity> skip = format.output_identity();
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

    for (const std::string& source : sources) {
        if (rules.cancel_before_each_source && cancel.is_set()) return cancelled();
        SourceName parts = source_name(source);
        if (!parts.final_name && !rules.walk_folder_without_name)
            return stop(fail(kInvalidSourceMessage));

        // A source that is a link is stored as a link, even to a folder:
        // nothing is ever followed.
        if (is_real_folder(source) || (!parts.final_name && is_folder(source))) {
            SourceWalk walk(source, parts.final_name.value_or(""), skip);
            for (;;) {
                if (cancel.is_set()) return cancelled();
                auto next = walk.next();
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

        if (!parts.final_name) return stop(fail(kInvalidSourceMessage));
        if (cancel.is_set()) return cancelled();
        if (skip) {
            // The archive being written is never read back into itself.
            struct stat st {};
            if (::stat(source.c_str(), &st) == 0 && FileIdentity{st.st_dev, st.st_ino} == *skip)
                continue;
        }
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
    st = format.finish();
    if (!st) return std::move(st).error();
    return stats;
}

const std::string& dest_of(const CompressArgs& args) {
    return args.dest;
}

// Per-thread encoders, made on first use by the thread that owns the slot.
template <class Encoder>
class SlotEncoders {
public:
    void resize(unsigned n) { slots_.resize(n); }
    template <class Make>
    Encoder& get(unsigned slot, Make make) {
        auto& p = slots_[slot];
        if (!p) p = make();
        return *p;
    }

private:
    std::vector<std::unique_ptr<Encoder>> slots_;
};

// ---- ZIP ----

// The Unix mode stored for an entry: what the walk saw (a special file is
// stored as an empty regular file, with its permissions).
std::uint32_t zip_mode(const WalkEntry& e, std::uint32_t fallback) {
    if (e.mode == 0) return fallback;
    const std::uint32_t perms = e.mode & 07777;
    return (e.is_dir ? S_IFDIR : S_IFREG) | perms;
}

// One DOS date and time for the whole archive: now, in UTC.
zip::DosDateTime zip_time_now() {
    return zip::unix_to_dos(static_cast<std::int64_t>(std::time(nullptr)));
}

// A big file's Deflate parts (1 MiB each). Each part but the first is primed
// with the 32 KiB before it, so matches reach back across the seam as they
// would in one stream; each part but the last ends with a sync flush (the
// block ends there, plus an empty stored block of 5 bytes). The cost is that
// byte-aligned block end once per MiB: the bench's 256 MiB text grows by
// 0.005% (127,261,257 -> 127,267,472 bytes at the normal level).
constexpr std::uint64_t kDeflatePart = 1 << 20;

class ZipFormat : public PackFormat {
public:
    ZipFormat(std::unique_ptr<ZipWriter> writer, int level, const SecretText& password)
        : writer_(std::move(writer)), level_(level), password_(password) {}

    std::optional<FileIdentity> output_identity() const override {
        return identity_of_fd(writer_->fd());
    }
    void set_slots(unsigned n) override { slots_.resize(n); }
    std::uint64_t part_size() const override { return kDeflatePart; }

    void encode(unsigned slot, const PieceJob& job, EncodedPiece& out,
                const StopSignal& cancel) override {
        Slot& s = slots_.get(slot, [this] { return std::make_unique<Slot>(level_); });
        PieceReader reader(job, out);
        if (!reader.open()) return;
        Status st;
        if (job.first) {
            st = s.encoder.start();
        } else {
            // The window before the part: its preset dictionary.
            const std::uint64_t back = std::min<std::uint64_t>(job.offset, 32 * 1024);
            auto got = reader.file().read_at(s.buffer.data(), back, job.offset - back);
            if (!got) {
                out.read_error = std::move(got).error();
                out.ended = true;
                return;
            }
            st = s.encoder.start(s.buffer.data(), *got);
        }
        auto sink = [&out](const unsigned char* d, std::size_t n) -> Status {
            out.data.insert(out.data.end(), d, d + n);
            return {};
        };
        while (st) {
            if (!job.whole && cancel.is_set()) {
                out.cancelled = true;
                return;
            }
            std::size_t n = reader.next(s.buffer.data(), s.buffer.size());
            if (n == 0) break;
            st = s.encoder.feed(s.buffer.data(), n, sink);
        }
        out.ended = reader.ends_stream();
        if (st) st = out.ended ? s.encoder.finish(sink) : s.encoder.finish_piece(sink);
        if (!st) {
            out.encode_error = std::move(st).error();
            return;
        }
        out.crc = s.encoder.crc();
        out.size = s.encoder.uncompressed_size();
        if (job.first && !password_.empty()) {
            auto enc = ZipAesEncryptor::create(password_.text(), out.aes_prefix);
            if (!enc) {
                out.encode_error = std::move(enc).error();
                return;
            }
            out.aes = std::move(*enc);
        }
    }

    Status add_directory(const WalkEntry& entry) override {
        auto st = writer_->add_directory(entry.name + "/", zip_mode(entry, kZipDirMode));
        if (!st) return fail("写入目录项失败: " + st.message());
        return {};
    }

    Status add_link(const WalkEntry& entry, const std::string& target) override {
        auto st = writer_->start_file(entry.name, S_IFLNK | 0777);
        if (!st) return fail("写入文件项失败: " + st.message());
        return writer_->write(reinterpret_cast<const unsigned char*>(target.data()), target.size());
    }

    Status begin_file(const WalkEntry& entry, EncodedPiece& first) override {
        auto st = writer_->begin_encoded_file(entry.name, zip_mode(entry, kZipFileMode),
                                              std::move(first.aes), first.aes_prefix);
        if (!st) return fail("写入文件项失败: " + st.message());
        return {};
    }

    Status write_piece(const WalkEntry&, const EncodedPiece& piece) override {
        return writer_->write_encoded(piece.data.data(), piece.data.size());
    }

    Status end_file(const WalkEntry&, std::uint32_t crc, std::uint64_t size, bool) override {
        return writer_->end_encoded_file(crc, size);
    }

    Error read_failure(const WalkEntry&, const Error& error) const override { return error; }

    Status finish() override {
        auto st = writer_->finish();
        if (!st) return fail("完成 ZIP 失败: " + st.message());
        return {};
    }

private:
    struct Slot {
        explicit Slot(int level) : encoder(level), buffer(kReadBuffer) {}
        DeflateEntryEncoder encoder;
        std::vector<unsigned char> buffer;
    };
    std::unique_ptr<ZipWriter> writer_;
    int level_;
    SecretText password_;
    SlotEncoders<Slot> slots_;
};

// ---- 7z ----

// 7z attributes on Unix: the Windows bits (folder, archive, read-only), then
// 0x8000 saying the high 16 bits hold the Unix mode.
std::optional<std::uint32_t> sevenz_attributes(std::uint32_t mode, bool is_dir) {
    if (mode == 0) return std::nullopt;
    std::uint32_t attrib = is_dir ? 0x10 : 0x20;
    if ((mode & S_IWUSR) == 0) attrib |= 0x01;
    return attrib | 0x8000 | (mode << 16);
}

// Times of a link itself, not of what it points to.
SevenZipTimes sevenz_link_times(const std::string& path) {
    SevenZipTimes t;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return t;
    t.modified = sevenz_time(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
    return t;
}

// A big file's LZMA2 parts: each starts with a fresh dictionary, so the
// matches a part could have found in the part before it are lost, and the
// part's first megabytes compress as if the file started there. Parts are
// eight dictionaries long (64 MiB at the normal level) to keep that small;
// what it costs is measured in bench/README.md ("Parallel packing"). Files the
// BCJ x86 filter goes through are never split: the filter's state runs
// across the whole file.
std::uint64_t lzma2_part_size(int preset) {
    return std::max<std::uint64_t>(std::uint64_t{8} << 20,
                                   std::uint64_t{8} * sevenz_preset_dict(preset));
}

class SevenZipFormat : public PackFormat {
public:
    explicit SevenZipFormat(std::unique_ptr<SevenZipWriter> writer)
        : writer_(std::move(writer)), preset_(writer_->preset()) {}

    std::optional<FileIdentity> output_identity() const override {
        return identity_of_fd(writer_->fd());
    }
    void set_slots(unsigned n) override { slots_.resize(n); }
    std::uint64_t part_size() const override { return lzma2_part_size(preset_); }
    bool keep_whole(const unsigned char* head, std::size_t n) const override {
        return preset_ >= 9 && is_x86_executable(head, n);
    }

    void encode(unsigned slot, const PieceJob& job, EncodedPiece& out,
                const StopSignal& cancel) override {
        Slot& s = slots_.get(slot, [] { return std::make_unique<Slot>(); });
        PieceReader reader(job, out);
        if (!reader.open()) return;
        if (job.whole && preset_ >= 9) {
            unsigned char head[512];
            out.x86 = is_x86_executable(head, reader.file().peek(head, sizeof head));
        }
        // A whole file up to a few MiB is read first: when it all came in,
        // its block may be one made already for a copy of it (see
        // Lzma2BlockCache).
        std::size_t buffered = 0;
        bool at_end = false;
        if (job.whole && job.length < kWholeReadLimit) {
            const auto cap = static_cast<std::size_t>(job.length) + 1;
            if (s.whole.size() < cap) s.whole.resize(cap);
            while (buffered < cap) {
                std::size_t n = reader.next(s.whole.data() + buffered, cap - buffered);
                if (n == 0) {
                    at_end = true;
                    break;
                }
                buffered += n;
            }
            if (at_end && !out.read_error) {
                auto st = blocks_.encode(s.encoder, s.whole.data(), buffered, job.length, preset_,
                                         out.x86, out.data, out.crc);
                if (!st) out.encode_error = std::move(st).error();
                out.size = buffered;
                out.ended = true;
                return;
            }
        }
        auto st = s.encoder.start(job.length, preset_, out.x86);
        auto sink = [&out](const unsigned char* d, std::size_t n) -> Status {
            out.data.insert(out.data.end(), d, d + n);
            return {};
        };
        if (st && buffered > 0) st = s.encoder.feed(s.whole.data(), buffered, sink);
        while (st && !at_end) {
            if (!job.whole && cancel.is_set()) {
                out.cancelled = true;
                return;
            }
            std::size_t n = reader.next(s.buffer.data(), s.buffer.size());
            if (n == 0) break;
            st = s.encoder.feed(s.buffer.data(), n, sink);
        }
        out.ended = reader.ends_stream();
        if (st) st = s.encoder.finish(sink);
        if (!st) {
            out.encode_error = std::move(st).error();
            return;
        }
        // Parts are joined without the end marker of all but the last.
        if (!out.ended && !out.data.empty() && out.data.back() == 0) out.data.pop_back();
        out.crc = s.encoder.crc();
        out.size = s.encoder.unpack_size();
    }

    Status add_directory(const WalkEntry& entry) override {
        SevenZipItem item;
        item.attributes = sevenz_attributes(entry.mode, true);
        writer_->add_directory(entry.name, sevenz_times_of(entry.path), item);
        return {};
    }

    Status add_link(const WalkEntry& entry, const std::string& target) override {
        SevenZipItem item;
        item.attributes = sevenz_attributes(S_IFLNK | 0777, false);
        std::size_t pos = 0;
        auto st = writer_->add_file(
            entry.name, sevenz_link_times(entry.path), target.size(),
            [&target, &pos](unsigned char* buf, std::size_t n) -> Result<std::size_t> {
                std::size_t take = std::min(n, target.size() - pos);
                std::memcpy(buf, target.data() + pos, take);
                pos += take;
                return take;
            },
            item);
        if (!st) return fail("写入 7Z 失败: " + st.message());
        return {};
    }

    Status begin_file(const WalkEntry& entry, EncodedPiece&) override {
        auto st = writer_->begin_encoded_file(entry.name);
        if (!st) return fail("写入 7Z 失败: " + st.message());
        return {};
    }

    Status write_piece(const WalkEntry& entry, const EncodedPiece& piece) override {
        auto st = writer_->write_encoded(piece.data.data(), piece.data.size());
        if (!st) return fail("写入 7Z 失败: Encode entry:" + entry.name + ": " + st.message());
        return {};
    }

    Status end_file(const WalkEntry& entry, std::uint32_t crc, std::uint64_t size,
                    bool x86) override {
        SevenZipItem item;
        if (entry.mode != 0)
            item.attributes = sevenz_attributes(S_IFREG | (entry.mode & 07777), false);
        item.x86 = x86;
        auto st =
            writer_->end_encoded_file(entry.name, sevenz_times_of(entry.path), size, crc, item);
        if (!st) return fail("写入 7Z 失败: " + st.message());
        return {};
    }

    Error read_failure(const WalkEntry& entry, const Error& error) const override {
        return fail("写入 7Z 失败: Encode entry:" + entry.name + ": " + error.message);
    }

    Status finish() override {
        auto st = writer_->finish();
        if (!st) return fail("完成 7Z 失败: " + st.message());
        return {};
    }

private:
    struct Slot {
        Slot() : buffer(kReadBuffer) {}
        Lzma2BlockEncoder encoder;
        std::vector<unsigned char> buffer;
        std::vector<unsigned char> whole;  // a whole small file
    };
    // Files below this size are read whole before encoding (per thread).
    static constexpr std::uint64_t kWholeReadLimit = std::uint64_t{8} << 20;
    std::unique_ptr<SevenZipWriter> writer_;
    int preset_;
    SlotEncoders<Slot> slots_;
    Lzma2BlockCache blocks_;
};

}  // namespace

CompressionLevel compression_level_from(std::string_view level) {
    if (level == "fast") return CompressionLevel::fast;
    if (level == "max") return CompressionLevel::max;
    return CompressionLevel::normal;
}

int lzma2_preset(CompressionLevel level) {
    switch (level) {
        case CompressionLevel::fast:
            return 1;
        case CompressionLevel::max:
            return 9;
        case CompressionLevel::normal:
            break;
    }
    return 6;
}

bool is_x86_executable(const unsigned char* head, std::size_t n) {
    auto u16 = [head](std::size_t at) { return head[at] | (head[at + 1] << 8); };
    if (n >= 20 &&
        std::memcmp(head,
                    "\x7f"
                    "ELF",
                    4) == 0 &&
        head[5] == 1) {
        const int machine = u16(18);
        return machine == 3 || machine == 62;  // i386, x86-64
    }
    if (n >= 64 && head[0] == 'M' && head[1] == 'Z') {
        const std::uint32_t pe = head[60] | (head[61] << 8) | (head[62] << 16) |
                                 (static_cast<std::uint32_t>(head[63]) << 24);
        if (pe > n - 6 || std::memcmp(head + pe, "PE\0\0", 4) != 0) return false;
        const int machine = u16(pe + 4);
        return machine == 0x14c || machine == 0x8664;
    }
    return false;
}

int deflate_level(CompressionLevel level) {
    switch (level) {
        case CompressionLevel::fast:
            return 1;
        case CompressionLevel::max:
            return 9;
        case CompressionLevel::normal:
            break;
    }
    return 6;
}

namespace {

TaskOutcome run_zip(const CompressArgs& args, const ProgressReporter& reporter,
                    const CancelFlag& cancel) {
    ZipWriteSettings settings;
    settings.deflate_level = deflate_level(compression_level_from(args.level));
    settings.time = zip_time_now();
    settings.password = args.password.text();
    auto writer = ZipWriter::create(dest_of(args), settings);
    OPENSSL_cleanse(settings.password.data(), settings.password.size());
    if (!writer) return std::move(writer).error();
    ZipFormat format(std::move(*writer), settings.deflate_level, args.password);
    WalkRules rules;
    return drive(args.sources, args.dest, rules, format, args.threads, reporter, cancel);
}

TaskOutcome run_7z(const CompressArgs& args, const ProgressReporter& reporter,
                   const CancelFlag& cancel) {
    SevenZipWriteSettings settings;
    settings.preset = lzma2_preset(compression_level_from(args.level));
    settings.password = args.password.text();
    settings.encrypt_header = args.encrypt_names && !args.password.empty();
    auto writer = SevenZipWriter::create(dest_of(args), settings);
    OPENSSL_cleanse(settings.password.data(), settings.password.size());
    if (!writer) return fail("创建 7Z 失败: " + writer.message());
    SevenZipFormat format(std::move(*writer));
    WalkRules rules;
    rules.walk_folder_without_name = true;
    rules.report_directories = true;
    rules.report_bytes = true;
    rules.cancel_before_each_source = true;
    return drive(args.sources, args.dest, rules, format, args.threads, reporter, cancel);
}

// The writer of each format value. A new format adds its line here.
using FormatRunner = TaskOutcome (*)(const CompressArgs&, const ProgressReporter&,
                                     const CancelFlag&);
struct FormatWriter {
    std::string_view format;
    FormatRunner run;
};
constexpr FormatWriter kFormatWriters[] = {
    {"zip", run_zip},
    {"7z", run_7z},
};

}  // namespace

TaskOutcome write_zip_archive(const std::vector<std::string>& sources, const std::string& dest,
                              CompressionLevel level, const ProgressReporter& reporter,
                              const CancelFlag& cancel) {
    CompressArgs args;
    args.sources = sources;
    args.dest = dest;
    args.format = "zip";
    args.level = level == CompressionLevel::fast  ? "fast"
                 : level == CompressionLevel::max ? "max"
                                                  : "normal";
    return run_zip(args, reporter, cancel);
}

TaskOutcome write_7z_archive(const std::vector<std::string>& sources, const std::string& dest,
                             const ProgressReporter& reporter, const CancelFlag& cancel) {
    CompressArgs args;
    args.sources = sources;
    args.dest = dest;
    args.format = "7z";
    args.level = "normal";
    return run_7z(args, reporter, cancel);
}

TaskOutcome run_compress_task(const CompressArgs& args, const ProgressReporter& reporter,
                              const CancelFlag& cancel) {
    if (is_tar_format(args.format)) {
        // A tar has no encryption: refuse rather than write it in the clear.
        if (!args.password.empty()) return fail(kTarPasswordMessage);
        return write_tar_archive(args.sources, args.dest, args.format, args.level, reporter,
                                 cancel);
    }
    for (const auto& w : kFormatWriters)
        if (w.format == args.format) return w.run(args, reporter, cancel);
    return fail(kUnsupportedFormatMessage);
}

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        wipe();
        text_ = other.text_;
    }
    return *this;
}

SecretText::SecretText(SecretText&& other) noexcept : text_(other.text_) {
    other.wipe();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = other.text_;
        other.wipe();
    }
    return *this;
}

SecretText::~SecretText() {
    wipe();
}

void SecretText::wipe() {
    OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
}

}  // namespace sorvik
