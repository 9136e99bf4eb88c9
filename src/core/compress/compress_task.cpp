#include "core/compress/compress_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>

#include "core/compress/source_walk.h"
#include "core/compress/tar_compress.h"
#include "engine/common/fs.h"
#include "engine/sevenzwrite/sevenz_writer.h"
#include "engine/zipwrite/zip_writer.h"

namespace sorvik {

namespace {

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

// What a writer offers the driver. Each call answers the task's own message.
class EntrySink {
public:
    virtual ~EntrySink() = default;
    virtual std::optional<FileIdentity> output_identity() const = 0;
    virtual Status add_directory(const WalkEntry& entry) = 0;
    virtual Status add_file(const std::string& name, const std::string& path,
                            std::uint64_t size_hint, SourceFile& source) = 0;
    virtual Status finish() = 0;
};

TaskOutcome drive(const std::vector<std::string>& sources, const std::string& dest,
                  const WalkRules& rules, EntrySink& sink, const ProgressReporter& reporter,
                  const CancelFlag& cancel) {
    TaskStats stats;
    stats.output_dir = dest;
    const std::optional<FileIdentity> skip = sink.output_identity();

    auto report = [&](const std::string& name) {
        TaskProgress p;
        p.current_file = name;
        p.processed_bytes = rules.report_bytes ? stats.bytes : 0;
        p.files_done = stats.files;
        if (reporter) reporter(p);
    };

    for (const std::string& source : sources) {
        if (rules.cancel_before_each_source && cancel.is_set()) return cancelled();
        SourceName parts = source_name(source);
        if (!parts.final_name && !rules.walk_folder_without_name)
            return fail(kInvalidSourceMessage);

        if (is_folder(source)) {
            SourceWalk walk(source, parts.final_name.value_or(""), skip);
            for (;;) {
                if (cancel.is_set()) return cancelled();
                auto next = walk.next();
                if (!next) return std::move(next).error();
                if (!next->has_value()) break;
                const WalkEntry& e = **next;
                if (e.name.empty()) continue;
                if (e.is_dir) {
                    if (rules.report_directories) report(e.name);
                    auto st = sink.add_directory(e);
                    if (!st) return std::move(st).error();
                    continue;
                }
                report(e.name);
                auto file = SourceFile::open(e.path);
                if (!file) return std::move(file).error();
                auto st = sink.add_file(e.name, e.path, e.size, *file);
                if (!st) return std::move(st).error();
                stats.files += 1;
                stats.bytes += e.size;
            }
            continue;
        }

        if (!parts.final_name) return fail(kInvalidSourceMessage);
        if (cancel.is_set()) return cancelled();
        if (skip) {
            // The archive being written is never read back into itself.
            struct stat st {};
            if (::stat(source.c_str(), &st) == 0 && FileIdentity{st.st_dev, st.st_ino} == *skip)
                continue;
        }
        const std::string name = entry_name_text(*parts.final_name);
        report(name);
        auto file = SourceFile::open(source);
        if (!file) return std::move(file).error();
        auto size = file->size();
        if (!size) return std::move(size).error();
        auto st = sink.add_file(name, source, *size, *file);
        if (!st) return std::move(st).error();
        stats.files += 1;
        stats.bytes += *size;
    }
    auto st = sink.finish();
    if (!st) return std::move(st).error();
    return stats;
}

// ---- ZIP ----

constexpr std::size_t kZipCopyPiece = 8 * 1024;

// One DOS date and time for the whole archive: now, in UTC.
zip::DosDateTime zip_time_now() {
    return zip::unix_to_dos(static_cast<std::int64_t>(std::time(nullptr)));
}

class ZipSink : public EntrySink {
public:
    explicit ZipSink(std::unique_ptr<ZipWriter> writer) : writer_(std::move(writer)) {}

    std::optional<FileIdentity> output_identity() const override {
        return identity_of_fd(writer_->fd());
    }

    Status add_directory(const WalkEntry& entry) override {
        auto st = writer_->add_directory(entry.name + "/");
        if (!st) return fail("写入目录项失败: " + st.message());
        return {};
    }

    Status add_file(const std::string& name, const std::string&, std::uint64_t,
                    SourceFile& source) override {
        auto st = writer_->start_file(name);
        if (!st) return fail("写入文件项失败: " + st.message());
        unsigned char buf[kZipCopyPiece];
        for (;;) {
            auto got = source.read(buf, sizeof buf);
            if (!got) return std::move(got).error();
            if (*got == 0) return {};
            st = writer_->write(buf, *got);
            if (!st) return st;
        }
    }

    Status finish() override {
        auto st = writer_->finish();
        if (!st) return fail("完成 ZIP 失败: " + st.message());
        return {};
    }

private:
    std::unique_ptr<ZipWriter> writer_;
};

// ---- 7z ----

class SevenZipSink : public EntrySink {
public:
    explicit SevenZipSink(std::unique_ptr<SevenZipWriter> writer) : writer_(std::move(writer)) {}

    std::optional<FileIdentity> output_identity() const override {
        return identity_of_fd(writer_->fd());
    }

    Status add_directory(const WalkEntry& entry) override {
        writer_->add_directory(entry.name, sevenz_times_of(entry.path));
        return {};
    }

    Status add_file(const std::string& name, const std::string& path, std::uint64_t size_hint,
                    SourceFile& source) override {
        auto st = writer_->add_file(
            name, sevenz_times_of(path), size_hint,
            [&source](unsigned char* buf, std::size_t n) { return source.read(buf, n); });
        if (!st) return fail("写入 7Z 失败: " + st.message());
        return {};
    }

    Status finish() override {
        auto st = writer_->finish();
        if (!st) return fail("完成 7Z 失败: " + st.message());
        return {};
    }

private:
    std::unique_ptr<SevenZipWriter> writer_;
};

}  // namespace

CompressionLevel compression_level_from(std::string_view level) {
    if (level == "fast") return CompressionLevel::fast;
    if (level == "max") return CompressionLevel::max;
    return CompressionLevel::normal;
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

TaskOutcome write_zip_archive(const std::vector<std::string>& sources, const std::string& dest,
                              CompressionLevel level, const ProgressReporter& reporter,
                              const CancelFlag& cancel) {
    ZipWriteSettings settings;
    settings.deflate_level = deflate_level(level);
    settings.time = zip_time_now();
    auto writer = ZipWriter::create(dest, settings);
    if (!writer) return std::move(writer).error();
    ZipSink sink(std::move(*writer));
    WalkRules rules;
    return drive(sources, dest, rules, sink, reporter, cancel);
}

TaskOutcome write_7z_archive(const std::vector<std::string>& sources, const std::string& dest,
                             const ProgressReporter& reporter, const CancelFlag& cancel) {
    auto writer = SevenZipWriter::create(dest);
    if (!writer) return fail("创建 7Z 失败: " + writer.message());
    SevenZipSink sink(std::move(*writer));
    WalkRules rules;
    rules.walk_folder_without_name = true;
    rules.report_directories = true;
    rules.report_bytes = true;
    rules.cancel_before_each_source = true;
    return drive(sources, dest, rules, sink, reporter, cancel);
}

TaskOutcome run_compress_task(const CompressArgs& args, const ProgressReporter& reporter,
                              const CancelFlag& cancel) {
    if (is_tar_format(args.format))
        return write_tar_archive(args.sources, args.dest, args.format, args.level, reporter,
                                 cancel);
    if (args.format == "7z") return write_7z_archive(args.sources, args.dest, reporter, cancel);
    if (args.format == "zip")
        return write_zip_archive(args.sources, args.dest, compression_level_from(args.level),
                                 reporter, cancel);
    return fail(kUnsupportedFormatMessage);
}

}  // namespace sorvik
