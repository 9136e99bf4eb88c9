#include "core/compress/compress_task.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// What a writer offers the driver. Each call answers the task's own message.
class EntrySink {
public:
    virtual ~EntrySink() = default;
    virtual std::optional<FileIdentity> output_identity() const = 0;
    virtual Status add_directory(const WalkEntry& entry) = 0;
    // `entry.size` is the size recorded at walk time (a hint only).
    virtual Status add_file(const WalkEntry& entry, SourceFile& source) = 0;
    // A symbolic link, stored with its target as data.
    virtual Status add_link(const WalkEntry& entry, const std::string& target) = 0;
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

    // A file or link entry of the walk.
    auto add_one = [&](const WalkEntry& e) -> Status {
        if (e.is_link) {
            auto target = link_target(e.path);
            if (!target) return std::move(target).error();
            auto st = sink.add_link(e, *target);
            if (!st) return st;
            stats.files += 1;
            stats.bytes += target->size();
            return {};
        }
        auto file = SourceFile::open(e.path);
        if (!file) return std::move(file).error();
        auto st = sink.add_file(e, *file);
        if (!st) return st;
        stats.files += 1;
        stats.bytes += e.size;
        return {};
    };

    for (const std::string& source : sources) {
        if (rules.cancel_before_each_source && cancel.is_set()) return cancelled();
        SourceName parts = source_name(source);
        if (!parts.final_name && !rules.walk_folder_without_name)
            return fail(kInvalidSourceMessage);

        // A source that is a link is stored as a link, even to a folder:
        // nothing is ever followed.
        if (is_real_folder(source) || (!parts.final_name && is_folder(source))) {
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
                auto st = add_one(e);
                if (!st) return std::move(st).error();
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
        WalkEntry e;
        e.name = name;
        e.path = source;
        if (auto found = source_entry(source, name)) e = *found;
        if (!e.is_link) {
            // The size of what is actually read, not of what was seen before.
            auto file = SourceFile::open(source);
            if (!file) return std::move(file).error();
            auto size = file->size();
            if (!size) return std::move(size).error();
            e.size = *size;
            auto st = sink.add_file(e, *file);
            if (!st) return std::move(st).error();
            stats.files += 1;
            stats.bytes += e.size;
            continue;
        }
        auto st = add_one(e);
        if (!st) return std::move(st).error();
    }
    auto st = sink.finish();
    if (!st) return std::move(st).error();
    return stats;
}

const std::string& dest_of(const CompressArgs& args) {
    return args.dest;
}

// ---- ZIP ----

// The Unix mode stored for an entry: what the walk saw (a special file is
// stored as an empty regular file, with its permissions).
std::uint32_t zip_mode(const WalkEntry& e, std::uint32_t fallback) {
    if (e.mode == 0) return fallback;
    const std::uint32_t perms = e.mode & 07777;
    return (e.is_dir ? S_IFDIR : S_IFREG) | perms;
}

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
        auto st = writer_->add_directory(entry.name + "/", zip_mode(entry, kZipDirMode));
        if (!st) return fail("写入目录项失败: " + st.message());
        return {};
    }

    Status add_link(const WalkEntry& entry, const std::string& target) override {
        auto st = writer_->start_file(entry.name, S_IFLNK | 0777);
        if (!st) return fail("写入文件项失败: " + st.message());
        return writer_->write(reinterpret_cast<const unsigned char*>(target.data()), target.size());
    }

    Status add_file(const WalkEntry& entry, SourceFile& source) override {
        auto st = writer_->start_file(entry.name, zip_mode(entry, kZipFileMode));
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

class SevenZipSink : public EntrySink {
public:
    explicit SevenZipSink(std::unique_ptr<SevenZipWriter> writer) : writer_(std::move(writer)) {}

    std::optional<FileIdentity> output_identity() const override {
        return identity_of_fd(writer_->fd());
    }

    Status add_directory(const WalkEntry& entry) override {
        SevenZipItem item;
        item.attributes = sevenz_attributes(entry.mode, true);
        writer_->add_directory(entry.name, sevenz_times_of(entry.path), item);
        return {};
    }

    Status add_file(const WalkEntry& entry, SourceFile& source) override {
        SevenZipItem item;
        if (entry.mode != 0)
            item.attributes = sevenz_attributes(S_IFREG | (entry.mode & 07777), false);
        if (writer_->preset() >= 9) {
            unsigned char head[512];
            item.x86 = is_x86_executable(head, source.peek(head, sizeof head));
        }
        auto st = writer_->add_file(
            entry.name, sevenz_times_of(entry.path), entry.size,
            [&source](unsigned char* buf, std::size_t n) { return source.read(buf, n); }, item);
        if (!st) return fail("写入 7Z 失败: " + st.message());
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
    ZipSink sink(std::move(*writer));
    WalkRules rules;
    return drive(args.sources, args.dest, rules, sink, reporter, cancel);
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
    SevenZipSink sink(std::move(*writer));
    WalkRules rules;
    rules.walk_folder_without_name = true;
    rules.report_directories = true;
    rules.report_bytes = true;
    rules.cancel_before_each_source = true;
    return drive(args.sources, args.dest, rules, sink, reporter, cancel);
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
