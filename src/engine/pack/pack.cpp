#include "engine/pack/pack.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "engine/detect/detect.h"
#include "engine/pack/pack_formats.h"
#include "engine/pack/private_output.h"
#include "engine/sevenzwrite/sevenz_writer.h"

namespace sorvik {

CompressionLevel compression_level_from(std::string_view level) {
    if (level == "fast") return CompressionLevel::fast;
    if (level == "max") return CompressionLevel::max;
    return CompressionLevel::normal;
}

int encoder_level(const WriteFormat& format, CompressionLevel level) {
    switch (level) {
        case CompressionLevel::fast:
            return format.levels.fast;
        case CompressionLevel::max:
            return format.levels.max;
        case CompressionLevel::normal:
            break;
    }
    return format.levels.normal;
}

bool is_x86_executable(const unsigned char* head, std::size_t n) {
    return sevenz_is_x86_code(head, n);
}

namespace {

Result<std::unique_ptr<PackFormat>> make_pack(const std::string& path,
                                              const PackSettings& settings) {
    switch (settings.format.writer) {
        case WriterFamily::Zip:
            return make_zip_pack(path, settings);
        case WriterFamily::SevenZ:
            return make_sevenz_pack(path, settings);
        case WriterFamily::TarFamily:
            return make_tar_pack(path, settings);
    }
    return fail(ErrorCode::UnsupportedWriteFormat);
}

}  // namespace

namespace {

// The new archive read back: it opens, and where its directory is cheap to
// read (ZIP, 7z) it lists as many entries as were written. A tar has no
// directory: listing it would decode the whole stream again.
Status check_archive(const std::string& path, const Password& password, std::uint64_t written) {
    auto reader = open_reader(path, password);
    if (!reader) {
        Error e = fail(ErrorCode::ArchiveWriteFailed);
        e.detail = reader.message();
        return e;
    }
    if (!(*reader)->lists_quickly()) return {};
    std::uint64_t listed = 0;
    auto st = (*reader)->visit_listing([&listed](const ArchiveEntry&) { ++listed; });
    if (!st || listed != written) {
        Error e = fail(ErrorCode::ArchiveWriteFailed);
        e.detail = st ? std::to_string(listed) + " / " + std::to_string(written) : st.message();
        return e;
    }
    return {};
}

}  // namespace

TaskOutcome run_compress_task(const CompressArgs& args, const ProgressReporter& reporter,
                              const CancelFlag& cancel) {
    auto format = write_format(args.format);
    if (!format) {
        Error e = fail(ErrorCode::UnsupportedWriteFormat);
        e.method = args.format;
        return e;
    }
    // A format without encryption refuses a password rather than write the
    // files in the clear.
    if (!args.password.empty() && !format->password) {
        Error e = fail(ErrorCode::PasswordNotSupported);
        e.method = std::string(format_info(format->format).name);
        return e;
    }

    // What is at the destination now: a folder is never replaced; a file is
    // dealt with as args.on_conflict says, before anything is packed.
    std::vector<FileIdentity> keep_out;
    DestConflict how = args.on_conflict;
    struct stat dest_st {};
    if (::lstat(args.dest.c_str(), &dest_st) == 0) {
        if (S_ISDIR(dest_st.st_mode)) return system_failure(EISDIR, args.dest);
        // The archive replaced is not packed into its successor.
        struct stat target {};
        if (::stat(args.dest.c_str(), &target) == 0)
            keep_out.push_back(FileIdentity{target.st_dev, target.st_ino});
        if (how == DestConflict::Ask) {
            const DestChoice choice = args.ask ? args.ask(args.dest) : DestChoice::Cancel;
            if (choice == DestChoice::Cancel) return cancelled();
            how = choice == DestChoice::Overwrite ? DestConflict::Overwrite : DestConflict::Rename;
        }
    }
    if (cancel.is_set()) return cancelled();

    auto out = PrivateOutput::create(args.dest);
    if (!out) return std::move(out).error();
    PackSettings settings;
    settings.format = *format;
    settings.level = encoder_level(*format, compression_level_from(args.level));
    settings.password = args.password;
    settings.encrypt_names = args.encrypt_names;
    settings.threads = args.threads;
    settings.reporter = reporter;
    settings.cancel = cancel;
    std::uint64_t written = 0;
    TaskOutcome outcome = [&]() -> TaskOutcome {
        auto pack = make_pack(out->path(), settings);
        if (!pack) return std::move(pack).error();
        return drive_pack(args.sources, args.dest, **pack, args.threads, reporter, cancel, keep_out,
                          &written);
    }();
    if (!outcome) {
        // The writer's own failures (a full disk) concern the archive: they
        // name it, never the private file.
        Error e = std::move(outcome).error();
        if (e.code == ErrorCode::SystemError && e.path.empty()) e.path = args.dest;
        return e;
    }
    if (cancel.is_set()) return cancelled();
    Password password;
    if (!args.password.empty()) password = args.password.text();
    auto checked = check_archive(out->path(), password, written);
    if (password) OPENSSL_cleanse(password->data(), password->size());
    if (!checked) return std::move(checked).error();
    if (auto st = out->sync(); !st) return std::move(st).error();
    if (cancel.is_set()) return cancelled();

    // Overwrite replaces in one step; otherwise nothing is replaced, not
    // even a file that appeared while packing.
    if (how == DestConflict::Overwrite) {
        if (auto st = out->replace(); !st) return std::move(st).error();
        outcome->output_dir = args.dest;
    } else {
        auto taken = out->keep_both();
        if (!taken) return std::move(taken).error();
        outcome->output_dir = std::move(*taken);
    }
    return outcome;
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
