#include "engine/detect/detect.h"

#include <cstring>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"
#include "engine/formats/format_table.h"
#include "engine/rar/rar_reader.h"
#include "engine/sevenz/sevenz_reader.h"
#include "engine/tar/tar_reader.h"
#include "engine/zip/zip_reader.h"

namespace sorvik {

namespace {

// Bytes read from the start of the file: enough for every signature at
// offset 0 and for the old-style tar test.
constexpr std::size_t kHeadSize = 8;

// A failure to read the archive itself is the system's without the path:
// whoever asked names the archive already.
Result<std::string> read_at(const std::string& path, std::size_t n, std::uint64_t offset) {
    auto file = File::open_read(path);
    if (!file) {
        Error e = std::move(file).error();
        e.path.clear();
        return e;
    }
    std::string buf(n, '\0');
    auto got = file->read_full_at(reinterpret_cast<unsigned char*>(buf.data()), n, offset);
    if (!got) return std::move(got).error();
    buf.resize(*got);
    return buf;
}

}  // namespace

Result<ArchiveFormat> detect_format(const std::string& path) {
    auto head = read_at(path, kHeadSize, 0);
    if (!head) return std::move(head).error();
    if (head->size() < 4) return fail(ErrorCode::TooSmall);

    // Signatures at the start of the file, in the table's order.
    for (const auto& row : kFormats)
        for (const auto& sig : row.signatures)
            if (sig.offset == 0 && std::string_view(*head).starts_with(sig.bytes))
                return row.format;

    // Signatures further in (tar's "ustar" at 257).
    for (const auto& row : kFormats)
        for (const auto& sig : row.signatures) {
            if (sig.offset == 0) continue;
            auto at = read_at(path, sig.bytes.size(), sig.offset);
            if (!at) return std::move(at).error();
            if (*at == sig.bytes) return row.format;
        }

    // An old-style tar (before ustar) has no magic: its first header's
    // checksum tells, as tar readers check it.
    auto block = read_at(path, 512, 0);
    if (!block) return std::move(block).error();
    if (looks_like_tar_header(*block)) return ArchiveFormat::Tar;
    return fail(ErrorCode::UnknownFormat);
}

std::optional<ArchiveFormat> format_by_extension(const std::string& path) {
    std::string name = file_name(path);
    if (!is_valid_utf8(name)) return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& row : kFormats)
        for (auto known : row.extensions)
            if (ext == known) return row.format;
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
    auto format = detect_format(path);
    if (!format) return std::move(format).error();
    switch (format_info(*format).reader) {
        case ReaderFamily::Zip:
            return open_zip_reader(path);
        case ReaderFamily::SevenZ:
            return make_sevenz_reader(path, password);
        case ReaderFamily::Rar:
            return make_rar_reader(path);
        case ReaderFamily::TarFamily:
            return make_tar_reader(path, *format);
    }
    return fail(ErrorCode::UnknownFormat);
}

}  // namespace sorvik
