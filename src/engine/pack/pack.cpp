#include "engine/pack/pack.h"

#include <openssl/crypto.h>

#include <cstring>

#include "engine/pack/pack_formats.h"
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
    PackSettings settings;
    settings.format = *format;
    settings.level = encoder_level(*format, compression_level_from(args.level));
    settings.password = args.password;
    settings.encrypt_names = args.encrypt_names;
    settings.threads = args.threads;
    settings.reporter = reporter;
    settings.cancel = cancel;
    auto pack = make_pack(args.dest, settings);
    if (!pack) return std::move(pack).error();
    return drive_pack(args.sources, args.dest, **pack, args.threads, reporter, cancel);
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
