#include "engine/detect/detect.h"

#include <zlib.h>

#include <cstring>
#include <optional>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"
#include "engine/formats/format_table.h"
#include "engine/rar/rar_reader.h"
#include "engine/sevenz/sevenz_reader.h"
#include "engine/tar/tar_reader.h"
#include "engine/zip/zip_directory.h"
#include "engine/zip/zip_reader.h"

namespace sorvik {

namespace {

// Bytes read from the start of the file: enough for every signature at
// offset 0 and for the old-style tar test.
constexpr std::size_t kHeadSize = 32;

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

// Failures on the archive itself carry no path: whoever asked names it.
Error too_small(const std::string&) {
    Error e = fail(ErrorCode::TooSmall);
    e.message = "file too small or unreadable";
    return e;
}

Error unknown_format(const std::string&) {
    Error e = fail(ErrorCode::UnknownFormat);
    e.message = "not an archive format this program reads";
    return e;
}

Error missing_volume(const std::string& volume) {
    Error e = fail(ErrorCode::MissingVolume);
    e.volume = volume;
    e.message = "missing volume " + volume;
    return e;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string numbered(const std::string& base, unsigned n, std::size_t width) {
    std::string digits = std::to_string(n);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return base + digits;
}

std::uint64_t le(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// A 7z signature header at the start of `h` (32 bytes) whose CRC holds.
bool is_sevenz_start(const unsigned char* h) {
    static const unsigned char kSig[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
    if (std::memcmp(h, kSig, 6) != 0) return false;
    return crc32(crc32(0, nullptr, 0), h + 12, 20) == le(h + 8, 4);
}

// Where a 7z archive starts behind a stub (a self-extracting program): the
// first signature within the first few MiB whose start header's CRC holds.
std::optional<std::uint64_t> find_sevenz_after_stub(File& file) {
    constexpr std::size_t kScan = 4u << 20;
    constexpr std::size_t kChunk = 1u << 20;
    std::vector<unsigned char> buf(kChunk + 32);
    for (std::uint64_t at = 0; at < kScan; at += kChunk) {
        auto got = file.read_full_at(buf.data(), buf.size(), at);
        if (!got || *got < 32) return std::nullopt;
        for (std::size_t i = 0; i + 32 <= *got && i < kChunk; ++i)
            if (buf[i] == '7' && is_sevenz_start(&buf[i])) return at + i;
        if (*got < buf.size()) return std::nullopt;
    }
    return std::nullopt;
}

// The other parts of a volume set, found by name from whichever part was
// opened: "x.7z.003" or "x.zip.001" (one archive cut in pieces: the parts
// read one after another), and "x.z01" ... + "x.zip" (ZIP's spanned form,
// whose records count offsets from their own part). Nothing when the name
// is no such set's.
struct VolumeSet {
    std::vector<FileSegment> parts;
    std::vector<std::uint64_t> disk_starts;  // ZIP's spanned form only
    ArchiveFormat format = ArchiveFormat::Zip;
};

std::uint64_t size_of(const std::string& path) {
    auto f = File::open_read(path);
    if (!f) return 0;
    auto size = f->size();
    return size ? *size : 0;
}

Result<std::optional<VolumeSet>> numbered_set(const std::string& path) {
    const std::string name = file_name(path);
    const auto dot = name.rfind('.');
    // Three to six digits: "x.7z.001" ... "x.7z.999999".
    if (dot == std::string::npos || !is_digits(std::string_view(name).substr(dot + 1)) ||
        name.size() - dot - 1 < 3 || name.size() - dot - 1 > 6)
        return std::optional<VolumeSet>();
    const std::string inner = lower(name.substr(0, dot));
    if (!inner.ends_with(".7z") && !inner.ends_with(".zip")) return std::optional<VolumeSet>();
    const std::size_t width = name.size() - dot - 1;
    const std::string base = path.substr(0, path.size() - width);
    const unsigned opened = static_cast<unsigned>(std::stoul(name.substr(dot + 1)));
    VolumeSet set;
    unsigned n = 1;
    for (; n < 100000 && path_exists(numbered(base, n, width)); ++n)
        set.parts.push_back(FileSegment{numbered(base, n, width)});
    if (set.parts.empty() || opened >= n) return missing_volume(numbered(base, n, width));
    auto head = read_at(set.parts[0].path, 32, 0);
    if (!head) return std::move(head).error();
    const auto* h = reinterpret_cast<const unsigned char*>(head->data());
    std::uint64_t total = 0;
    for (const auto& p : set.parts) total += size_of(p.path);
    if (head->size() == 32 && is_sevenz_start(h)) {
        set.format = ArchiveFormat::SevenZ;
        // The header at the end tells how long the whole set is.
        if (32 + le(h + 12, 8) + le(h + 20, 8) > total)
            return missing_volume(numbered(base, n, width));
        return std::optional<VolumeSet>(std::move(set));
    }
    if (head->size() >= 4 && std::memcmp(head->data(), "PK", 2) == 0) {
        set.format = ArchiveFormat::Zip;
        auto last = File::open_read(set.parts.back().path);
        if (!last) return std::move(last).error().with_path(set.parts.back().path);
        auto joined = File::open_joined(set.parts);
        if (!joined) return std::move(joined).error();
        // The end record is in the last part: without it, parts are missing.
        if (!zip::end_record_disk(*joined)) return missing_volume(numbered(base, n, width));
        return std::optional<VolumeSet>(std::move(set));
    }
    return std::optional<VolumeSet>();
}

Result<std::optional<VolumeSet>> spanned_zip_set(const std::string& path) {
    const std::string name = file_name(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::optional<VolumeSet>();
    const std::string ext = lower(name.substr(dot + 1));
    const std::string base = path.substr(0, path.size() - (name.size() - dot - 1));
    std::string main;
    if (ext.size() >= 3 && ext[0] == 'z' && is_digits(std::string_view(ext).substr(1))) {
        main = base + (name[dot + 1] == 'Z' ? "ZIP" : "zip");
        if (!path_exists(main)) return missing_volume(main);
    } else if (ext == "zip") {
        main = path;  // spanned when its end record is on a later disk
    } else {
        return std::optional<VolumeSet>();
    }
    const char z = path_exists(base + "Z01") && !path_exists(base + "z01") ? 'Z' : 'z';
    auto last = File::open_read(main);
    if (!last) return std::move(last).error().with_path(main);
    auto disk = zip::end_record_disk(*last);
    if (!disk || *disk == 0) return std::optional<VolumeSet>();
    VolumeSet set;
    std::uint64_t at = 0;
    for (std::uint32_t i = 1; i <= *disk; ++i) {
        const std::string part = numbered(base + z, i, 2);
        if (!path_exists(part)) return missing_volume(part);
        set.parts.push_back(FileSegment{part});
        set.disk_starts.push_back(at);
        at += size_of(part);
    }
    set.parts.push_back(FileSegment{main});
    set.disk_starts.push_back(at);
    return std::optional<VolumeSet>(std::move(set));
}

}  // namespace

Result<ArchiveFormat> detect_format(const std::string& path) {
    auto head = read_at(path, kHeadSize, 0);
    if (!head) return std::move(head).error();
    if (head->size() < 4) return too_small(path);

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
    // A self-extracting RAR: a program stub, then the archive.
    if ((head->starts_with("MZ") || head->starts_with("\x7F"
                                                      "ELF")) &&
        is_rar_sfx(path))
        return ArchiveFormat::Rar;
    return unknown_format(path);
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
    if (!format_by_extension(path)) {
        // The parts of a volume set ("x.7z.001", "x.z01") open the set.
        const std::string name = lower(file_name(path));
        const auto dot = name.rfind('.');
        if (dot == std::string::npos) return false;
        const std::string_view ext = std::string_view(name).substr(dot + 1);
        const bool numbered_part =
            is_digits(ext) && ext.size() >= 3 &&
            (name.substr(0, dot).ends_with(".7z") || name.substr(0, dot).ends_with(".zip"));
        const bool spanned_part = ext.size() >= 3 && ext[0] == 'z' && is_digits(ext.substr(1));
        return numbered_part || spanned_part;
    }
    return detect_format(path).ok();
}

Result<ReaderPtr> open_reader(const std::string& path) {
    return open_reader(path, std::nullopt);
}

Result<ReaderPtr> open_reader(const std::string& path, const Password& password) {
    // A part of a volume set opens the whole set.
    for (auto finder : {&spanned_zip_set, &numbered_set}) {
        auto set = finder(path);
        if (!set) {
            Error e = std::move(set).error();
            if (e.path == path) e.path.clear();
            return e;
        }
        if (!*set) continue;
        if ((*set)->format == ArchiveFormat::SevenZ)
            return make_sevenz_reader((*set)->parts, password);
        return open_zip_reader((*set)->parts, (*set)->disk_starts);
    }
    auto format = detect_format(path);
    if (!format && format.error().code == ErrorCode::UnknownFormat) {
        // An archive behind a stub (a self-extracting program, an installer):
        // a ZIP found by its end record, a 7z by its signature near the start.
        auto file = File::open_read(path);
        if (!file) return std::move(file).error().with_path(path);
        if (zip::end_record_disk(*file)) {
            auto zip = open_zip_reader(path);
            if (zip || zip.error().code == ErrorCode::MissingVolume) return zip;
        }
        if (auto at = find_sevenz_after_stub(*file))
            return make_sevenz_reader({FileSegment{path, *at}}, password);
        return std::move(format).error();
    }
    if (!format) return std::move(format).error();
    switch (format_info(*format).reader) {
        case ReaderFamily::Zip:
            return open_zip_reader(path);
        case ReaderFamily::SevenZ:
            return make_sevenz_reader(path, password);
        case ReaderFamily::Rar:
            return make_rar_reader(path, password);
        case ReaderFamily::TarFamily:
            return make_tar_reader(path, *format);
    }
    return unknown_format(path);
}

}  // namespace sorvik
