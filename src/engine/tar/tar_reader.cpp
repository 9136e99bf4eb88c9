// The tar-family reader: plain tar, and gzip, bzip2 and xz streams that hold
// either a tar archive or a single file. The stream is decoded by this
// program (stream_decoder.h) and handed to libarchive's tar reader (ustar,
// GNU and PAX) through its read callback; the sniff decides between "tar"
// and "single" from the decoded bytes, whatever the file's name says.
#include "engine/tar/tar_reader.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"
#include "engine/libarchive_util/libarchive_util.h"
#include "engine/names/entry_names.h"
#include "engine/tar/stream_decoder.h"

namespace sorvik {

namespace {

constexpr const char* kNoOutputName = "无法确定解压后文件名";
constexpr const char* kTruncated = "truncated tar archive";
constexpr std::size_t kSniffSize = 262;
constexpr std::size_t kReadBlock = 64 * 1024;

// The archive's file name without its last extension ("x.tar" for
// "x.tar.gz"), invalid Unicode repaired; "" when the path has no file name.
std::string stem_of(const std::string& path) {
    std::string name = file_name(path);
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return to_valid_utf8(name);
}

// The decoded stream with the sniff's verdict; the bytes the sniff looked
// at are given again by the stream.
struct Sniffed {
    bool is_tar = false;
    std::unique_ptr<DecodedStream> stream;  // none for a plain tar file
};

Result<Sniffed> sniff_stream(const std::string& path, ArchiveFormat format) {
    Sniffed s;
    if (format == ArchiveFormat::Tar) {
        s.is_tar = true;
        return s;
    }
    auto stream = open_decoded_stream(path, format);
    if (!stream) return std::move(stream).error();
    auto head = (*stream)->peek(kSniffSize);
    if (!head) return std::move(head).error();
    s.is_tar = head->size() == kSniffSize && head->compare(257, 5, "ustar") == 0;
    s.stream = std::move(*stream);
    return s;
}

// A libarchive tar reader over a plain file or a decoded stream.
class TarSession {
public:
    // `stop`, when given, ends reading early (the read fails) once it is set.
    Status open(const std::string& path, std::unique_ptr<DecodedStream> stream,
                const std::atomic<bool>* stop = nullptr) {
        stream_ = std::move(stream);
        stop_ = stop;
        a_ = la::new_reader();
        if (!a_) return fail("out of memory");
        archive_read_support_format_tar(a_.get());
        int rc = stream_ ? archive_read_open(a_.get(), this, nullptr, &TarSession::read, nullptr)
                         : archive_read_open_filename(a_.get(), path.c_str(), kReadBlock);
        if (rc != ARCHIVE_OK) return fail(reason());
        return {};
    }

    archive* get() const { return a_.get(); }

    // Decodes what follows the tar's end marker up to the end of the
    // stream, so that a truncated or corrupt stream (a bad check at its
    // end) is reported even when every entry came out before it.
    Status drain() {
        if (!stream_) return {};
        for (;;) {
            auto chunk = stream_->next();
            if (!chunk) return std::move(chunk).error();
            if (chunk->empty()) return {};
        }
    }

    // Why the last libarchive call failed: the decoder's text first, then
    // libarchive's, then our own for failures that carry no text.
    std::string reason() const {
        if (!stream_error_.empty()) return stream_error_;
        return la::error_text(a_.get(), kTruncated);
    }

private:
    static la_ssize_t read(archive* a, void* self, const void** buf) {
        auto* s = static_cast<TarSession*>(self);
        if (s->stop_ && s->stop_->load(std::memory_order_relaxed)) {
            s->stream_error_ = kCancelledMessage;
            archive_set_error(a, ECANCELED, "%s", kCancelledMessage);
            return -1;
        }
        auto chunk = s->stream_->next();
        if (!chunk) {
            s->stream_error_ = chunk.message();
            archive_set_error(a, EIO, "%s", s->stream_error_.c_str());
            return -1;
        }
        *buf = chunk->data();
        return static_cast<la_ssize_t>(chunk->size());
    }

    la::ArchiveHandle a_;
    std::unique_ptr<DecodedStream> stream_;
    const std::atomic<bool>* stop_ = nullptr;
    std::string stream_error_;
};

struct TarHeader {
    std::string name;  // "\" turned into "/", NFC
    bool is_dir = false;
    bool is_regular = false;
    bool sparse = false;
    std::string hardlink;  // the link's target, same form as names
    std::uint64_t size = 0;
    std::optional<std::uint64_t> mtime;
};

std::string entry_name(const char* raw) {
    return normalize_entry_name(la::slashes_to_forward(to_valid_utf8(raw ? raw : "")));
}

enum class Next { Entry, End, Failed };

Next next_header(TarSession& s, TarHeader& h, std::string& reason) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(s.get(), &entry);
    if (rc == ARCHIVE_EOF) return Next::End;
    if (rc < ARCHIVE_WARN) {
        reason = s.reason();
        return Next::Failed;
    }
    h.name = normalize_entry_name(la::slashes_to_forward(la::entry_path(entry).value_or("")));
    const auto type = archive_entry_filetype(entry);
    h.is_dir = type == AE_IFDIR;
    const char* link = archive_entry_hardlink(entry);
    h.hardlink = link ? entry_name(link) : std::string();
    h.is_regular = type == AE_IFREG && h.hardlink.empty();
    h.sparse = archive_entry_sparse_count(entry) > 0;
    la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    h.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    h.mtime.reset();
    if (archive_entry_mtime_is_set(entry) && archive_entry_mtime(entry) >= 0)
        h.mtime = static_cast<std::uint64_t>(archive_entry_mtime(entry));
    return Next::Entry;
}

struct Totals {
    std::uint32_t files = 0;
    std::uint64_t bytes = 0;
};

// The planning pass (files and bytes to come) over a stream of its own. It
// runs on a second thread while the extraction pass starts, so the archive's
// two decodings overlap instead of adding up; progress reports wait for its
// totals (see TarExtraction::report).
class Planner {
public:
    Planner(std::string path, ArchiveFormat format, const Selection& selection,
            const CancelFlag& cancel)
        : path_(std::move(path)), format_(format), selection_(selection), cancel_(cancel) {}
    Planner(const Planner&) = delete;
    Planner& operator=(const Planner&) = delete;
    ~Planner() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    void start() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            run();  // no second thread: plan first, then extract
        }
    }

    bool ready() {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }

    Result<Totals> wait() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    void run() {
        la::Utf8LocaleScope utf8;
        Result<Totals> r = plan();
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = std::move(r);
        done_ = true;
    }

    Result<Totals> plan() {
        std::unique_ptr<DecodedStream> stream;
        if (format_ != ArchiveFormat::Tar) {
            auto opened = open_decoded_stream(path_, format_);
            if (!opened) return std::move(opened).error();
            stream = std::move(*opened);
        }
        TarSession s;
        auto opened = s.open(path_, std::move(stream), &stop_);
        if (!opened) return opened.error();
        Totals t;
        TarHeader h;
        std::string reason;
        for (;;) {
            if (cancel_.is_set()) return cancelled();
            Next n = next_header(s, h, reason);
            if (n == Next::End) break;
            if (n == Next::Failed) return fail(reason);
            if (is_junk_entry(h.name) || !entry_selected(h.name, selection_)) continue;
            if (h.is_dir) continue;
            ++t.files;
            t.bytes += h.size;
        }
        return t;
    }

    std::string path_;
    ArchiveFormat format_;
    const Selection& selection_;
    CancelFlag cancel_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    bool done_ = false;
    Result<Totals> result_ = Totals{};
};

class TarReader : public ArchiveReader {
public:
    TarReader(std::string path, ArchiveFormat format) : path_(std::move(path)), format_(format) {}

    ArchiveFormat format() const override { return format_; }

    Result<std::vector<ArchiveEntry>> list() override {
        la::Utf8LocaleScope utf8;
        auto sniffed = sniff_stream(path_, format_);
        if (!sniffed) return std::move(sniffed).error();
        std::vector<ArchiveEntry> entries;
        if (!sniffed->is_tar) {
            std::uint64_t on_disk = 0;
            if (auto f = File::open_read(path_)) on_disk = f->size().ok() ? *f->size() : 0;
            ArchiveEntry e;
            e.name = stem_of(path_);
            e.compressed_size = on_disk;
            entries.push_back(std::move(e));
            return entries;
        }
        TarSession s;
        auto opened = s.open(path_, std::move(sniffed->stream));
        if (!opened) return opened.error();
        TarHeader h;
        std::string reason;
        for (;;) {
            Next n = next_header(s, h, reason);
            if (n == Next::End) break;
            if (n == Next::Failed) return fail(reason);
            if (is_junk_entry(h.name)) continue;
            ArchiveEntry e;
            e.name = h.name;
            e.size = h.size;
            e.is_dir = h.is_dir;
            e.modified = h.mtime;
            entries.push_back(std::move(e));
        }
        return entries;
    }

    Result<TaskStats> extract(const std::string& dest_dir, const Password&,
                              const Selection& selection, const ProgressReporter& reporter,
                              const CancelFlag& cancel) override {
        la::Utf8LocaleScope utf8;
        auto sniffed = sniff_stream(path_, format_);
        if (!sniffed) return std::move(sniffed).error();
        if (!sniffed->is_tar)
            return extract_single(std::move(sniffed->stream), dest_dir, reporter, cancel);
        return extract_tar(std::move(sniffed->stream), dest_dir, selection, reporter, cancel);
    }

private:
    Result<TaskStats> extract_single(std::unique_ptr<DecodedStream> stream,
                                     const std::string& dest_dir, const ProgressReporter& reporter,
                                     const CancelFlag& cancel) {
        const std::string name = stem_of(path_);
        if (name.empty()) return fail(kNoOutputName);
        const std::string target = join_path(dest_dir, name);
        auto made = create_directories(dest_dir);
        if (!made) return made.error();
        la::SourceFiles sources;
        sources.add(path_);
        if (sources.contains(target)) return fail(la::overwrites_archive_text(name));
        auto out = File::create(target);
        if (!out) return std::move(out).error();
        if (reporter) reporter(TaskProgress{name, 0, 0, 0, 1});
        if (cancel.is_set()) return cancelled();
        TaskStats stats;
        stats.output_dir = dest_dir;
        for (;;) {
            auto chunk = stream->next();
            if (!chunk) return std::move(chunk).error();
            if (chunk->empty()) break;
            auto put = out->write_all(chunk->data(), chunk->size());
            if (!put) return put.error();
            stats.bytes += chunk->size();
            if (cancel.is_set()) return cancelled();
        }
        stats.files = 1;
        return stats;
    }

    Result<TaskStats> extract_tar(std::unique_ptr<DecodedStream> stream,
                                  const std::string& dest_dir, const Selection& selection,
                                  const ProgressReporter& reporter, const CancelFlag& cancel) {
        TarSession s;
        auto opened = s.open(path_, std::move(stream));
        if (!opened) return opened.error();
        Planner planner(path_, format_, selection, cancel);
        planner.start();

        // Reports made before the planning pass has its totals wait here and
        // go out, in order and with the totals, as soon as it has them.
        std::optional<Totals> totals;
        std::vector<TaskProgress> waiting;
        auto flush = [&](Result<Totals> planned) -> Status {
            if (!planned) return planned.error();
            totals = *planned;
            for (auto& p : waiting) {
                p.total_bytes = totals->bytes;
                p.files_total = totals->files;
                if (reporter) reporter(p);
            }
            waiting.clear();
            return {};
        };
        auto report = [&](TaskProgress p) -> Status {
            if (!totals && planner.ready()) {
                auto flushed = flush(planner.wait());
                if (!flushed) return flushed;
            }
            if (!totals) {
                waiting.push_back(std::move(p));
                return {};
            }
            p.total_bytes = totals->bytes;
            p.files_total = totals->files;
            if (reporter) reporter(p);
            return {};
        };

        la::SourceFiles sources;
        sources.add(path_);
        std::map<std::string, std::string> written;  // entry name -> file on disk
        TaskStats stats;
        stats.output_dir = dest_dir;
        std::uint64_t processed = 0;
        TarHeader h;
        std::string reason;
        for (;;) {
            Next n = next_header(s, h, reason);
            if (n == Next::End) break;
            if (cancel.is_set()) return cancelled();
            if (n == Next::Failed) return fail(reason);
            if (is_junk_entry(h.name) || !entry_selected(h.name, selection)) continue;
            auto target = safe_entry_path(dest_dir, h.name);
            if (!target) return target.error();
            if (h.is_dir) {
                auto made = create_directories(*target);
                if (!made) return made.error();
                ++stats.dirs;
                continue;
            }
            // Regular files, and links, devices and FIFOs as plain files.
            std::string parent = parent_path(*target);
            if (!parent.empty()) {
                auto made = create_directories(parent);
                if (!made) return made.error();
            }
            auto reported = report(TaskProgress{h.name, processed, 0, stats.files, 0});
            if (!reported) return reported.error();
            if (sources.contains(*target)) return fail(la::overwrites_archive_text(h.name));
            auto out = File::create(*target);
            if (!out) return std::move(out).error();
            la::CopyResult copied = la::copy_entry_data(s.get(), *out, cancel);
            if (copied.failure == la::CopyFailure::Cancelled) return cancelled();
            if (copied.failure == la::CopyFailure::Write) return fail(copied.text);
            if (copied.failure == la::CopyFailure::Library) return fail(s.reason());
            if (!h.hardlink.empty() && copied.size == 0) {
                // A hard link to a file written earlier in this run gets
                // that file's content.
                auto it = written.find(h.hardlink);
                if (it != written.end() && it->second != *target) {
                    copied = la::copy_file_content(it->second, *out, cancel);
                    if (copied.failure == la::CopyFailure::Cancelled) return cancelled();
                    if (!copied.ok()) return fail(copied.text);
                }
            }
            if (h.is_regular && !h.sparse && copied.size < h.size) return fail(kTruncated);
            out->close();
            if (h.is_regular || !h.hardlink.empty()) written[h.name] = *target;
            ++stats.files;
            processed += h.size;
            stats.bytes += h.size;
        }
        auto drained = s.drain();
        if (!drained) return drained.error();
        if (!totals) {
            auto flushed = flush(planner.wait());
            if (!flushed) return flushed.error();
        } else {
            auto planned = planner.wait();
            if (!planned) return planned.error();
        }
        return stats;
    }

    std::string path_;
    ArchiveFormat format_;
};

}  // namespace

ReaderPtr make_tar_reader(const std::string& path, ArchiveFormat format) {
    return std::make_unique<TarReader>(path, format);
}

}  // namespace sorvik
