// ZIP record layouts (PKWARE application note), shared by the ZIP reader and
// the ZIP writer: signatures, the fixed-size headers, the ZIP64 records and
// extra field, flag bits, method numbers, little-endian helpers and the DOS
// date/time conversion.
//
// Every multi-byte field in a ZIP file is little-endian. The parse functions
// take exactly the record's fixed part (kSize bytes, signature included) and
// check only the signature; the variable parts (name, extra, comment) follow
// the fixed part in the file and are the caller's business. The write
// functions append the fixed part to a byte string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvik::zip {

// ---------------------------------------------------------------- helpers

inline std::uint16_t get_u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get_u64(const unsigned char* p) {
    return static_cast<std::uint64_t>(get_u32(p)) |
           (static_cast<std::uint64_t>(get_u32(p + 4)) << 32);
}
inline const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

inline void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
inline void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// In-place forms, for patching a record already laid out in a buffer.
inline void store_u16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void store_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
inline void store_u64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// ------------------------------------------------------------- constants

inline constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;           // "PK\3\4"
inline constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;         // "PK\1\2"
inline constexpr std::uint32_t kEndOfCentralDirSig = 0x06054b50;       // "PK\5\6"
inline constexpr std::uint32_t kZip64EndOfCentralDirSig = 0x06064b50;  // "PK\6\6"
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;          // "PK\6\7"
inline constexpr std::uint32_t kDataDescriptorSig = 0x08074b50;        // "PK\7\8"
inline constexpr std::uint32_t kSplitMarkerSig = 0x08074b50;           // first bytes of a split set

// A 32-bit size/offset field holding this value (or a 16-bit count holding
// 0xFFFF) means "see the ZIP64 record".
inline constexpr std::uint32_t kZip64Marker32 = 0xFFFFFFFF;
inline constexpr std::uint16_t kZip64Marker16 = 0xFFFF;

// General-purpose flag bits.
inline constexpr std::uint16_t kFlagEncrypted = 1u << 0;
inline constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;  // sizes/CRC follow the data
inline constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;
inline constexpr std::uint16_t kFlagUtf8 = 1u << 11;          // language encoding: name is UTF-8
inline constexpr std::uint16_t kFlagMaskedHeader = 1u << 13;  // central directory encrypted

// Compression methods.
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodDeflate64 = 9;  // Enhanced Deflate
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kMethodLzma = 14;
inline constexpr std::uint16_t kMethodZstd = 93;
inline constexpr std::uint16_t kMethodXz = 95;
inline constexpr std::uint16_t kMethodPpmd = 98;  // PPMd variant I revision 1
inline constexpr std::uint16_t kMethodAes = 99;   // WinZip AES; real method in the 0x9901 field

// "Version made by" / "version needed" values (major*10 + minor).
inline constexpr std::uint16_t kVersionDefault = 20;  // 2.0: Deflate, folders
inline constexpr std::uint16_t kVersionZip64 = 45;    // 4.5: ZIP64
inline constexpr std::uint16_t kHostUnix = 3;         // upper byte of "version made by"
inline constexpr std::uint16_t kHostMacOsX = 19;

// Extra-field header ids.
inline constexpr std::uint16_t kExtraZip64 = 0x0001;
inline constexpr std::uint16_t kExtraAes = 0x9901;
inline constexpr std::uint16_t kExtraTimestamp = 0x5455;  // Info-ZIP extended timestamp

// ----------------------------------------------------------------- records

// Local file header: precedes each entry's data. Followed by the name and
// the extra field.
struct LocalFileHeader {
    static constexpr std::size_t kSize = 30;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t mod_time = 0;  // DOS time
    std::uint16_t mod_date = 0;  // DOS date
    std::uint32_t crc32 = 0;
    std::uint32_t compressed_size = 0;    // 0xFFFFFFFF: in the ZIP64 extra field
    std::uint32_t uncompressed_size = 0;  // 0xFFFFFFFF: in the ZIP64 extra field
    std::uint16_t name_length = 0;
    std::uint16_t extra_length = 0;

    static std::optional<LocalFileHeader> parse(const unsigned char* p);
    void write(std::string& out) const;
};

// Central directory header: one per entry, in the central directory.
// Followed by the name, the extra field and the comment.
struct CentralDirHeader {
    static constexpr std::size_t kSize = 46;
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t mod_time = 0;
    std::uint16_t mod_date = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint16_t name_length = 0;
    std::uint16_t extra_length = 0;
    std::uint16_t comment_length = 0;
    std::uint16_t disk_start = 0;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;  // Unix mode in the upper 16 bits
    std::uint32_t local_header_offset = 0;

    std::size_t variable_size() const {
        return std::size_t{name_length} + extra_length + comment_length;
    }
    static std::optional<CentralDirHeader> parse(const unsigned char* p);
    void write(std::string& out) const;
};

// End of central directory record: the last record of every archive.
// Followed by the archive comment.
struct EndOfCentralDir {
    static constexpr std::size_t kSize = 22;
    std::uint16_t disk_number = 0;
    std::uint16_t cd_start_disk = 0;
    std::uint16_t entries_on_disk = 0;
    std::uint16_t entries_total = 0;
    std::uint32_t cd_size = 0;
    std::uint32_t cd_offset = 0;
    std::uint16_t comment_length = 0;

    static std::optional<EndOfCentralDir> parse(const unsigned char* p);
    void write(std::string& out) const;
};

// ZIP64 end of central directory record (version 1 layout). The stored
// "size of record" counts the bytes after that field: kSize - 12 plus any
// extensible data.
struct Zip64EndOfCentralDir {
    static constexpr std::size_t kSize = 56;
    std::uint64_t record_size = kSize - 12;
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = kVersionZip64;
    std::uint32_t disk_number = 0;
    std::uint32_t cd_start_disk = 0;
    std::uint64_t entries_on_disk = 0;
    std::uint64_t entries_total = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;

    static std::optional<Zip64EndOfCentralDir> parse(const unsigned char* p);
    void write(std::string& out) const;
};

// ZIP64 end of central directory locator: sits right before the end record.
struct Zip64Locator {
    static constexpr std::size_t kSize = 20;
    std::uint32_t eocd64_disk = 0;
    std::uint64_t eocd64_offset = 0;
    std::uint32_t total_disks = 1;

    static std::optional<Zip64Locator> parse(const unsigned char* p);
    void write(std::string& out) const;
};

// ------------------------------------------------------------- extra fields

// The data of the first extra-field block with this id, or nothing. Stops at
// a block whose length runs past the end.
std::optional<std::string_view> find_extra(std::string_view extra, std::uint16_t id);

// ZIP64 extended-information extra field (id 0x0001). Only the values whose
// fixed-size counterpart holds the marker are present, always in this order:
// uncompressed size, compressed size, local header offset, disk start.
// In a local header both sizes are present whenever the field is.
struct Zip64Extra {
    std::optional<std::uint64_t> uncompressed_size;
    std::optional<std::uint64_t> compressed_size;
    std::optional<std::uint64_t> local_header_offset;
    std::optional<std::uint32_t> disk_start;

    // Reads the values whose flag is set, in order. False when the data is too
    // short for them.
    static std::optional<Zip64Extra> parse(std::string_view data, bool want_uncompressed,
                                           bool want_compressed, bool want_offset, bool want_disk);
    // Appends the whole block (header id, length, present values).
    void write(std::string& out) const;
};

// WinZip AES extra field (id 0x9901).
struct AesExtra {
    std::uint16_t vendor_version = 2;       // 1: AE-1 (CRC kept), 2: AE-2 (CRC 0)
    std::uint8_t strength = 3;              // 1: AES-128, 2: AES-192, 3: AES-256
    std::uint16_t method = kMethodDeflate;  // the real compression method

    static std::optional<AesExtra> parse(std::string_view data);
    void write(std::string& out) const;
};

// ---------------------------------------------------------------- DOS time

// A DOS date and time pair as stored in the headers (2-second resolution).
struct DosDateTime {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
};

// Seconds since 1970-01-01 of the DOS date and time read as UTC, or nothing
// when they do not form a valid date-time (year 1980..2107, month 1..12, day
// existing in that month, hour < 24, minute < 60, seconds < 61).
std::optional<std::uint64_t> dos_to_unix(DosDateTime dt);

// The DOS date and time of a UTC instant (seconds since 1970), seconds
// rounded down to even. Outside 1980..2107: 1980-01-01 00:00:00.
DosDateTime unix_to_dos(std::int64_t seconds);

}  // namespace sorvik::zip
