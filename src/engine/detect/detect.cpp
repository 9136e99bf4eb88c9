#include "engine/detect/detect.h"

#include <cstring>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"
#include "engine/rar/rar_reader.h"
#include "engine/sevenz/sevenz_reader.h"
#include "engine/tar/tar_reader.h"
#include "engine/zip/zip_reader.h"

namespace sorvik {

Result<ArchiveFormat> detect_format(const std::string& path) {
    unsigned char head[8] = {};
    std::size_t n = 0;
    {
        auto file = File::open_read(path);
        if (!file) return std::move(file).error();
        auto got = file->read_full(head, sizeof head);
        if (!got) return std::move(got).error();
        n = *got;
    }
    if (n < 4) return fail(kTooSmallMessage);
    auto starts = [&](const char* sig, std::size_t len) {
        return n >= len && std::memcmp(head, sig, len) == 0;
    };
    if (starts("PK\x03\x04", 4) || starts("PK\x05\x06", 4) || starts("PK\x07\x08", 4))
        return ArchiveFormat::Zip;
    if (starts("7z\xBC\xAF\x27\x1C", 6)) return ArchiveFormat::SevenZ;
    if (starts("Rar!", 4)) return ArchiveFormat::Rar;
    if (starts("\x1F\x8B", 2)) return ArchiveFormat::Gzip;
    if (starts("BZh", 3)) return ArchiveFormat::Bzip2;
    if (starts("\xFD"
               "7zXZ\x00",
               6))
        return ArchiveFormat::Xz;

    unsigned char magic[5] = {};
    std::size_t m = 0;
    {
        auto file = File::open_read(path);
        if (!file) return std::move(file).error();
        auto got = file->read_full_at(magic, sizeof magic, 257);
        if (!got) return std::move(got).error();
        m = *got;
    }
    if (m == 5 && std::memcmp(magic, "ustar", 5) == 0) return ArchiveFormat::Tar;
    bool zeros = true;
    for (std::size_t i = 0; i < m; ++i) zeros = zeros && magic[i] == 0;
    bool printable = true;
    for (std::size_t i = 0; i < n; ++i)
        printable = printable && (head[i] == 0 || (head[i] >= 0x20 && head[i] <= 0x7E));
    if (zeros && printable) return ArchiveFormat::Tar;
    return fail(kUnknownFormatMessage);
}

std::optional<ArchiveFormat> format_by_extension(const std::string& path) {
    std::string name = file_name(path);
    if (!is_valid_utf8(name)) return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static const struct {
        const char* ext;
        ArchiveFormat format;
    } kTable[] = {
        {"zip", ArchiveFormat::Zip},  {"jar", ArchiveFormat::Zip},   {"apk", ArchiveFormat::Zip},
        {"docx", ArchiveFormat::Zip}, {"xlsx", ArchiveFormat::Zip},  {"pptx", ArchiveFormat::Zip},
        {"epub", ArchiveFormat::Zip}, {"7z", ArchiveFormat::SevenZ}, {"rar", ArchiveFormat::Rar},
        {"rev", ArchiveFormat::Rar},  {"tar", ArchiveFormat::Tar},   {"gz", ArchiveFormat::Gzip},
        {"tgz", ArchiveFormat::Gzip}, {"bz2", ArchiveFormat::Bzip2}, {"tbz2", ArchiveFormat::Bzip2},
        {"xz", ArchiveFormat::Xz},    {"txz", ArchiveFormat::Xz},
    };
    for (const auto& row : kTable)
        if (ext == row.ext) return row.format;
    return std::nullopt;
}

bool is_archive(const std::string& path) {
    if (!format_by_extension(path)) return false;
    return detect_format(path).ok();
}

Result<ReaderPtr> open_reader(const std::string& path) {
    return open_reader(path, std::nullopt);
}

Result<ReaderPtr> open_reader(const std::string& path, const Password& password) {
    (void)password;  // the 7z reader takes it once it reads encrypted headers
    auto format = detect_format(path);
    if (!format) return std::move(format).error();
    switch (*format) {
        case ArchiveFormat::Zip:
            return open_zip_reader(path);
        case ArchiveFormat::SevenZ:
            return make_sevenz_reader(path);
        case ArchiveFormat::Rar:
            return make_rar_reader(path);
        case ArchiveFormat::Tar:
        case ArchiveFormat::Gzip:
        case ArchiveFormat::Bzip2:
        case ArchiveFormat::Xz:
            return make_tar_reader(path, *format);
    }
    return fail(kUnknownFormatMessage);
}

}  // namespace sorvik
