#include "engine/pack/pack.h"

#include <openssl/crypto.h>

#include <cstring>

#include "engine/pack/pack_formats.h"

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
