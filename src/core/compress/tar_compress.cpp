/*
 * Writes tar and compressed-tar archives. write_tar_archive picks a Codec by format name, turns
 * the level text into that compressor's level, creates a TarWriter and feeds each source to a
 * TarPacker. The packer walks folder sources with SourceWalk, adds each entry to the writer,
 * counts files, folders and bytes in its TaskStats and sends progress reports. Writer errors get
 * the write-failure prefix except cancellation; returning early leaves the writer unfinished.
 */
#include "core/compress/tar_compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "core/compress/compress_task.h"
#include "core/compress/source_walk.h"
#include "engine/common/fs.h"
#include "engine/tarwrite/tar_writer.h"

namespace sorvik {

namespace {

constexpr const char* kCreateFailed = "创建 TAR 失败: ";
constexpr const char* kWriteFailed = "写入 TAR 失败: ";

struct Codec {
    std::string_view format;
    TarCompression compression;
    int fast, normal, max;
};

// Levels per compressor for fast / normal / max.
constexpr Codec kCodecs[] = {
    {"tar", TarCompression::None, 0, 0, 0},      {"tar.gz", TarCompression::Gzip, 1, 6, 9},
    {"tar.xz", TarCompression::Xz, 1, 6, 9},     {"tar.zst", TarCompression::Zstd, 3, 10, 19},
    {"tar.bz2", TarCompression::Bzip2, 9, 9, 9},
};

// Exact match on the format text; nullptr for anything not in kCodecs.
const Codec* codec_of(std::string_view format) {
    for (const auto& c : kCodecs)
        if (c.format == format) return &c;
    return nullptr;
}

Error writer_error(Error e) {
    // A cancellation keeps its message unprefixed so it still reads as a cancel.
    if (e.kind == ErrorKind::Cancelled) return e;
    e.message = kWriteFailed + e.message;
    return e;
}

class TarPacker {
public:
    TarPacker(TarWriter& writer, std::string dest, const ProgressReporter& reporter,
              const CancelFlag& cancel)
        : writer_(writer), reporter_(reporter), cancel_(cancel) {
        stats_.output_dir = std::move(dest);
        // The identity of the file being written, so an archive placed inside a source folder is
        // never added to itself.
        skip_ = identity_of_fd(writer.fd());
    }

    // A folder source yields its walk's entries, the first being the folder itself, and returns
    // when the walk ends. Any other source, including a link, is added once under its last name,
    // e.g. "/home/u/notes.txt" as "notes.txt". Cancel is checked before the source and before each
    // walk entry.
    Status add_source(const std::string& source) {
        if (cancel_.is_set()) return cancelled();
        SourceName parts = source_name(source);
        if (!parts.final_name) return fail(kInvalidSourceMessage);
        if (is_folder(source)) {
            SourceWalk walk(source, *parts.final_name, skip_);
            for (;;) {
                if (cancel_.is_set()) return cancelled();
                auto next = walk.next();
                if (!next) return std::move(next).error();
                if (!next->has_value()) return {};
                const WalkEntry& e = **next;
                if (e.name.empty()) continue;
                auto st = add(e.name, e.path, e.is_dir);
                if (!st) return st;
            }
        }
        return add(entry_name_text(*parts.final_name), source, false);
    }

    TaskStats stats() const { return stats_; }

private:
    // One entry: a folder, a symbolic link (stored as a link, never
    // followed), or a file with its data.
    Status add(const std::string& name, const std::string& path, bool is_dir) {
        struct stat st {};
        // A folder is taken as the walk found it (the source itself may be a
        // link to a folder); anything else as it is on disk.
        if ((is_dir ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
            return fail(system_error_text(errno) + ": " + path);
        if (skip_ && FileIdentity{st.st_dev, st.st_ino} == *skip_) return {};
        if (S_ISDIR(st.st_mode)) {
            auto s = writer_.add_directory(name, st);
            if (!s) return writer_error(std::move(s).error());
            stats_.dirs += 1;
            return {};
        }
        // Reported before the data so the file's name is shown while it is being written.
        report(name);
        if (S_ISLNK(st.st_mode)) {
            auto target = read_link(path);
            if (!target) return std::move(target).error();
            auto s = writer_.add_symlink(name, *target, st);
            if (!s) return writer_error(std::move(s).error());
        } else {
            // Special files (pipes, devices, sockets) are stored without
            // data: reading them could block or never end.
            File file;
            if (S_ISREG(st.st_mode)) {
                // O_NOFOLLOW makes the open fail if the path became a link after lstat, instead of
                // reading the link's target.
                int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                if (fd < 0) return fail(system_error_text(errno) + ": " + path);
                file = File(fd);
            }
            auto s = writer_.add_file(name, st, [&](unsigned char* buf, std::size_t n) {
                if (cancel_.is_set()) return Result<std::size_t>(cancelled());
                // A special file has no open File, so the reader reports zero bytes at once.
                if (!file.is_open()) return Result<std::size_t>(std::size_t{0});
                auto got = file.read(buf, n);
                if (got) {
                    stats_.bytes += *got;
                    // Reports each time the byte count crosses a 16 MiB boundary, i.e. bit 24 or a
                    // higher bit changes. Example: 16,700,000 plus a 100,000-byte read gives
                    // 16,800,000, past 16,777,216, so the XOR is at least 2^24 and a report is
                    // sent.
                    if ((stats_.bytes ^ (stats_.bytes - *got)) >= (std::uint64_t{1} << 24))
                        report(name);
                }
                return got;
            });
            if (!s) return writer_error(std::move(s).error());
        }
        // Links and special files count as files too.
        stats_.files += 1;
        return {};
    }

    static Result<std::string> read_link(const std::string& path) {
        std::string target(256, '\0');
        for (;;) {
            // readlink neither adds a terminator nor reports truncation, so a result that fills
            // the buffer may be cut short: the buffer doubles (256, 512, ...) until the result is
            // strictly shorter than it.
            ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) return fail(system_error_text(errno) + ": " + path);
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                return target;
            }
            target.resize(target.size() * 2);
        }
    }

    void report(const std::string& name) {
        // Without a reporter nothing is sent; the totals of TaskProgress stay unset here.
        if (!reporter_) return;
        TaskProgress p;
        p.current_file = name;
        p.processed_bytes = stats_.bytes;
        p.files_done = stats_.files;
        reporter_(p);
    }

    TarWriter& writer_;
    const ProgressReporter& reporter_;
    const CancelFlag& cancel_;
    std::optional<FileIdentity> skip_;
    TaskStats stats_;
};

}  // namespace

bool is_tar_format(std::string_view format) {
    return codec_of(format) != nullptr;
}

TaskOutcome write_tar_archive(const std::vector<std::string>& sources, const std::string& dest,
                              std::string_view format, std::string_view level,
                              const ProgressReporter& reporter, const CancelFlag& cancel) {
    const Codec* codec = codec_of(format);
    if (!codec) return fail(kUnsupportedFormatMessage);
    TarWriteSettings settings;
    settings.compression = codec->compression;
    // Only the exact "fast" and "max" select those levels; e.g. "max" with "tar.zst" gives 19, any
    // other text gives normal (10).
    settings.level = level == "fast" ? codec->fast : level == "max" ? codec->max : codec->normal;
    // hardware_concurrency may return 0, so at least one thread is used.
    settings.threads = std::max(1u, std::thread::hardware_concurrency());
    auto writer = TarWriter::create(dest, settings);
    if (!writer) return fail(kCreateFailed + writer.message());
    // Leaving early drops the writer unfinished, which removes the file.
    TarPacker packer(**writer, dest, reporter, cancel);
    for (const std::string& source : sources) {
        auto st = packer.add_source(source);
        if (!st) return std::move(st).error();
    }
    // A cancel arriving after the last entry still stops the archive before it is finished.
    if (cancel.is_set()) return cancelled();
    auto st = (*writer)->finish();
    if (!st) return fail(kWriteFailed + st.message());
    return packer.stats();
}

}  // namespace sorvik
