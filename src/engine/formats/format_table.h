// The formats Sorvik knows, in one table: how each is recognised (signature
// and offset), what it is called, which file names and MIME types it goes
// by, which reader opens it, which archives are written in it, by which
// writer and with which choices (levels, password, hidden names, solid).
// Detection, display names, open_reader, the compress task, the CLI's help
// and checks, the desktop and registry associations and the page's lists
// (the `formats` command) are all derived from here, so they cannot drift
// apart.
//
// The table is plain constant data in this header so that the lowest layer
// (archive_model.cpp's display_name) can use it without linking any reader.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/archive_model.h"

namespace sorvik {

// The reader that opens a format; open_reader maps each family to its
// factory.
enum class ReaderFamily { Zip, SevenZ, Rar, TarFamily };
// TarFamily covers the tar archives, the single-stream compressors (holding
// a tar or one file) and the other formats libarchive reads for us (disc
// images, cabinets, cpio, ar, RPM, XAR, LHA): their entries go through the
// same driver.

// The writer that packs a format; the packing driver (engine/pack) maps each
// family to its writer.
enum class WriterFamily { Zip, SevenZ, TarFamily };

// The encoder's own level for each of the user's three choices.
struct LevelSet {
    int fast = 0;
    int normal = 0;
    int max = 0;
    // True when the choice changes anything.
    constexpr bool choosable() const { return fast != normal || normal != max; }
};

// A format value of compress_files, the file name ending it gives, its
// writer and what the writer offers.
struct WriteFormat {
    std::string_view value;                     // "zip", "7z", "tar", "tar.gz", ...
    std::string_view extension;                 // "zip", "7z", "tar", "tar.gz", ...
    ArchiveFormat format = ArchiveFormat::Zip;  // what the written file is detected as
    WriterFamily writer = WriterFamily::Zip;
    LevelSet levels;             // zlib level, LZMA2 / xz preset, zstd level, bzip2 block size
    bool password = false;       // can be encrypted
    bool encrypt_names = false;  // can hide the entry names too
    bool solid = false;          // files are compressed as one stream
};

struct Signature {
    std::string_view bytes;
    std::size_t offset = 0;
};

struct FormatInfo {
    ArchiveFormat format;
    std::string_view name;  // shown to the user and sent as `format`
    std::span<const Signature> signatures;
    // File name endings (lower case, without the dot) that is_archive
    // accepts. Those in `associated` are the ones Sorvik registers itself as
    // the default program for; the others (a .docx or a .jar is a ZIP) can be
    // opened but keep their own programs.
    std::span<const std::string_view> extensions;
    std::span<const std::string_view> associated;
    std::span<const std::string_view> mime;  // associated MIME types
    ReaderFamily reader;
    // The compress_files format values that write an archive of this format
    // ("tar.gz" writes a GZIP stream); empty when it is only read.
    std::span<const WriteFormat> writers;
};

namespace format_rows {

inline constexpr Signature kZipSig[] = {{"PK\x03\x04"}, {"PK\x05\x06"}, {"PK\x07\x08"}};
inline constexpr Signature kSevenZSig[] = {{std::string_view("7z\xBC\xAF\x27\x1C", 6)}};
inline constexpr Signature kRarSig[] = {{"Rar!"}};
inline constexpr Signature kTarSig[] = {{"ustar", 257}};
inline constexpr Signature kGzipSig[] = {{"\x1F\x8B"}};
inline constexpr Signature kBzip2Sig[] = {{"BZh"}};
inline constexpr Signature kXzSig[] = {
    {std::string_view("\xFD"
                      "7zXZ\x00",
                      6)}};
inline constexpr Signature kZstdSig[] = {{"\x28\xB5\x2F\xFD"}};

inline constexpr std::string_view kZipExt[] = {"zip", "jar", "apk", "docx", "xlsx", "pptx", "epub"};
inline constexpr std::string_view kZipAssoc[] = {"zip"};
inline constexpr std::string_view kZipMime[] = {"application/zip"};
inline constexpr WriteFormat kZipWrite[] = {
    {"zip", "zip", ArchiveFormat::Zip, WriterFamily::Zip, {1, 6, 12}, true, false, false}};

inline constexpr std::string_view kSevenZExt[] = {"7z"};
inline constexpr std::string_view kSevenZMime[] = {"application/x-7z-compressed"};
inline constexpr WriteFormat kSevenZWrite[] = {
    {"7z", "7z", ArchiveFormat::SevenZ, WriterFamily::SevenZ, {1, 6, 9}, true, true, true}};

inline constexpr std::string_view kRarExt[] = {"rar"};
// Older and newer shared-mime-info releases differ on some canonical names;
// both are listed.
inline constexpr std::string_view kRarMime[] = {"application/vnd.rar", "application/x-rar"};

inline constexpr std::string_view kTarExt[] = {"tar"};
inline constexpr std::string_view kTarMime[] = {"application/x-tar"};
inline constexpr WriteFormat kTarWrite[] = {
    {"tar", "tar", ArchiveFormat::Tar, WriterFamily::TarFamily, {0, 0, 0}, false, false, false}};

inline constexpr std::string_view kGzipExt[] = {"gz", "tgz"};
inline constexpr std::string_view kGzipMime[] = {"application/x-compressed-tar", "application/gzip",
                                                 "application/x-gzip"};
inline constexpr WriteFormat kGzipWrite[] = {{"tar.gz",
                                              "tar.gz",
                                              ArchiveFormat::Gzip,
                                              WriterFamily::TarFamily,
                                              {1, 6, 9},
                                              false,
                                              false,
                                              true}};

inline constexpr std::string_view kBzip2Ext[] = {"bz2", "tbz2", "tbz"};
inline constexpr std::string_view kBzip2Mime[] = {"application/x-bzip", "application/x-bzip2",
                                                  "application/x-bzip-compressed-tar",
                                                  "application/x-bzip2-compressed-tar"};
inline constexpr WriteFormat kBzip2Write[] = {{"tar.bz2",
                                               "tar.bz2",
                                               ArchiveFormat::Bzip2,
                                               WriterFamily::TarFamily,
                                               {9, 9, 9},
                                               false,
                                               false,
                                               true}};

inline constexpr std::string_view kXzExt[] = {"xz", "txz"};
inline constexpr std::string_view kXzMime[] = {"application/x-xz",
                                               "application/x-xz-compressed-tar"};
inline constexpr WriteFormat kXzWrite[] = {{"tar.xz",
                                            "tar.xz",
                                            ArchiveFormat::Xz,
                                            WriterFamily::TarFamily,
                                            {1, 6, 9},
                                            false,
                                            false,
                                            true}};

inline constexpr std::string_view kZstdExt[] = {"zst", "tzst"};
inline constexpr std::string_view kZstdMime[] = {"application/zstd",
                                                 "application/x-zstd-compressed-tar"};
inline constexpr WriteFormat kZstdWrite[] = {{"tar.zst",
                                              "tar.zst",
                                              ArchiveFormat::Zstd,
                                              WriterFamily::TarFamily,
                                              {3, 10, 19},
                                              false,
                                              false,
                                              true}};

// The formats read through libarchive. Debian packages are ar archives
// whose first member is "debian-binary": their row comes before AR's. An
// ISO image's volume descriptor sits after 32 KiB of system area; LHA's
// method id after two header bytes.
inline constexpr Signature kIsoSig[] = {{"CD001", 32769}, {"CD001", 34817}, {"CD001", 36865}};
inline constexpr Signature kCabSig[] = {{std::string_view("MSCF\0\0\0\0", 8)}};
inline constexpr Signature kCpioSig[] = {{"070707"}, {"070701"}, {"070702"}};
inline constexpr Signature kDebSig[] = {{"!<arch>\ndebian-binary"}};
inline constexpr Signature kArSig[] = {{"!<arch>\n"}};
inline constexpr Signature kRpmSig[] = {{"\xED\xAB\xEE\xDB"}};
inline constexpr Signature kXarSig[] = {{"xar!"}};
inline constexpr Signature kLhaSig[] = {{"-lh0-", 2}, {"-lh1-", 2}, {"-lh4-", 2}, {"-lh5-", 2},
                                        {"-lh6-", 2}, {"-lh7-", 2}, {"-lhd-", 2}, {"-lzs-", 2},
                                        {"-lz4-", 2}, {"-lz5-", 2}};
inline constexpr Signature kCompressSig[] = {{"\x1F\x9D"}};
inline constexpr Signature kLz4Sig[] = {{"\x04\x22\x4D\x18"}, {"\x02\x21\x4C\x18"}};
inline constexpr Signature kLzipSig[] = {{"LZIP"}};

inline constexpr std::string_view kIsoExt[] = {"iso"};
inline constexpr std::string_view kIsoMime[] = {"application/x-cd-image",
                                                "application/x-iso9660-image"};
inline constexpr std::string_view kCabExt[] = {"cab"};
inline constexpr std::string_view kCabMime[] = {"application/vnd.ms-cab-compressed"};
inline constexpr std::string_view kCpioExt[] = {"cpio"};
inline constexpr std::string_view kCpioMime[] = {"application/x-cpio"};
inline constexpr std::string_view kArExt[] = {"ar", "a"};
inline constexpr std::string_view kArAssoc[] = {"ar"};
inline constexpr std::string_view kArMime[] = {"application/x-archive"};
inline constexpr std::string_view kDebExt[] = {"deb", "udeb"};
inline constexpr std::string_view kDebMime[] = {"application/vnd.debian.binary-package",
                                                "application/x-deb"};
inline constexpr std::string_view kRpmExt[] = {"rpm"};
inline constexpr std::string_view kRpmMime[] = {"application/x-rpm"};
inline constexpr std::string_view kXarExt[] = {"xar"};
inline constexpr std::string_view kXarMime[] = {"application/x-xar"};
inline constexpr std::string_view kLhaExt[] = {"lzh", "lha"};
inline constexpr std::string_view kLhaMime[] = {"application/x-lha",
                                                "application/x-lzh-compressed"};
inline constexpr std::string_view kCompressExt[] = {"z", "taz"};
inline constexpr std::string_view kCompressMime[] = {"application/x-compress",
                                                     "application/x-tarz"};
inline constexpr std::string_view kLz4Ext[] = {"lz4"};
inline constexpr std::string_view kLz4Mime[] = {"application/x-lz4",
                                                "application/x-lz4-compressed-tar"};
inline constexpr std::string_view kLzipExt[] = {"lz"};
inline constexpr std::string_view kLzipMime[] = {"application/x-lzip",
                                                 "application/x-lzip-compressed-tar"};

}  // namespace format_rows

// In detection order: the signatures at offset 0 are tried in this order,
// then tar's "ustar" at 257 (and the old-style tar test, see detect.cpp).
inline constexpr FormatInfo kFormats[] = {
    {ArchiveFormat::Zip, "ZIP", format_rows::kZipSig, format_rows::kZipExt, format_rows::kZipAssoc,
     format_rows::kZipMime, ReaderFamily::Zip, format_rows::kZipWrite},
    {ArchiveFormat::SevenZ, "7Z", format_rows::kSevenZSig, format_rows::kSevenZExt,
     format_rows::kSevenZExt, format_rows::kSevenZMime, ReaderFamily::SevenZ,
     format_rows::kSevenZWrite},
    {ArchiveFormat::Rar,
     "RAR",
     format_rows::kRarSig,
     format_rows::kRarExt,
     format_rows::kRarExt,
     format_rows::kRarMime,
     ReaderFamily::Rar,
     {}},
    {ArchiveFormat::Gzip, "GZIP", format_rows::kGzipSig, format_rows::kGzipExt,
     format_rows::kGzipExt, format_rows::kGzipMime, ReaderFamily::TarFamily,
     format_rows::kGzipWrite},
    {ArchiveFormat::Bzip2, "BZIP2", format_rows::kBzip2Sig, format_rows::kBzip2Ext,
     format_rows::kBzip2Ext, format_rows::kBzip2Mime, ReaderFamily::TarFamily,
     format_rows::kBzip2Write},
    {ArchiveFormat::Xz, "XZ", format_rows::kXzSig, format_rows::kXzExt, format_rows::kXzExt,
     format_rows::kXzMime, ReaderFamily::TarFamily, format_rows::kXzWrite},
    {ArchiveFormat::Zstd, "ZSTD", format_rows::kZstdSig, format_rows::kZstdExt,
     format_rows::kZstdExt, format_rows::kZstdMime, ReaderFamily::TarFamily,
     format_rows::kZstdWrite},
    {ArchiveFormat::Tar, "TAR", format_rows::kTarSig, format_rows::kTarExt, format_rows::kTarExt,
     format_rows::kTarMime, ReaderFamily::TarFamily, format_rows::kTarWrite},
    // Disc images, installers' and systems' packages: opened and extracted,
    // but left to their own programs (mounting, installing) by default.
    {ArchiveFormat::Iso,
     "ISO",
     format_rows::kIsoSig,
     format_rows::kIsoExt,
     {},
     format_rows::kIsoMime,
     ReaderFamily::TarFamily,
     {}},
    {ArchiveFormat::Cab,
     "CAB",
     format_rows::kCabSig,
     format_rows::kCabExt,
     format_rows::kCabExt,
     format_rows::kCabMime,
     ReaderFamily::TarFamily,
     {}},
    {ArchiveFormat::Cpio,
     "CPIO",
     format_rows::kCpioSig,
     format_rows::kCpioExt,
     format_rows::kCpioExt,
     format_rows::kCpioMime,
     ReaderFamily::TarFamily,
     {}},
    {ArchiveFormat::Deb,
     "DEB",
     format_rows::kDebSig,
     format_rows::kDebExt,
     {},
     format_rows::kDebMime,
     ReaderFamily::TarFamily,
     {}},
    {ArchiveFormat::Ar,
     "AR",
     format_rows::kArSig,
     format_rows::kArExt,
     format_rows::kArAssoc,
     format_rows::kArMime,
     ReaderFamily::TarFamily,
     {}},
    {ArchiveFormat::Rpm,
     "RPM",
     format_rows::kRpmSig,
     format_rows::kRpmExt,
     {},
     format_rows::kRpmMime,
     ReaderFamily::TarFamily,
     {}},
    {ArchiveFormat::Xar,
     "XAR",
     format_rows::kXarSig,
     format_rows::kXarExt,
     format_rows::kXarExt,
     format_rows::kXarMime,
     ReaderFamily::TarFamily,
     {}},
    {ArchiveFormat::Lha,
     "LHA",
     format_rows::kLhaSig,
     format_rows::kLhaExt,
     format_rows::kLhaExt,
     format_rows::kLhaMime,
     ReaderFamily::TarFamily,
     {}},
    {ArchiveFormat::Compress,
     "Z",
     format_rows::kCompressSig,
     format_rows::kCompressExt,
     format_rows::kCompressExt,
     format_rows::kCompressMime,
     ReaderFamily::TarFamily,
     {}},
    {ArchiveFormat::Lz4,
     "LZ4",
     format_rows::kLz4Sig,
     format_rows::kLz4Ext,
     format_rows::kLz4Ext,
     format_rows::kLz4Mime,
     ReaderFamily::TarFamily,
     {}},
    {ArchiveFormat::Lzip,
     "LZIP",
     format_rows::kLzipSig,
     format_rows::kLzipExt,
     format_rows::kLzipExt,
     format_rows::kLzipMime,
     ReaderFamily::TarFamily,
     {}},
};

namespace format_rows {
constexpr std::size_t write_format_count() {
    std::size_t n = 0;
    for (const auto& row : kFormats) n += row.writers.size();
    return n;
}
}  // namespace format_rows

// Every compress_files format value, gathered from the rows in table order.
// A name ending in one of the extensions (longest first) is written in that
// format.
inline constexpr auto kWriteFormats = [] {
    std::array<WriteFormat, format_rows::write_format_count()> out{};
    std::size_t i = 0;
    for (const auto& row : kFormats)
        for (const auto& w : row.writers) out[i++] = w;
    return out;
}();

// The row of a format (every ArchiveFormat has one).
inline constexpr const FormatInfo& format_info(ArchiveFormat format) {
    for (const auto& row : kFormats)
        if (row.format == format) return row;
    return kFormats[0];
}

// The compress_files format value, exactly as given ("tar.gz"); nothing for
// an unknown value.
inline std::optional<WriteFormat> write_format(std::string_view value) {
    for (const auto& row : kWriteFormats)
        if (row.value == value) return row;
    return std::nullopt;
}

// The format a new archive of this file name is written in, from the name's
// ending, case-insensitive: "a.tar.gz" and "a.tgz" are "tar.gz", "a.zip" is
// "zip"; nothing when the name ends in no writable format's extension.
std::optional<WriteFormat> write_format_for_name(std::string_view path);

}  // namespace sorvik
