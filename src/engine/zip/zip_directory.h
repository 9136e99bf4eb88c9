// Reading a ZIP archive's central directory into entry records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/result.h"
#include "engine/zip/zip_records.h"

namespace sorvik::zip {

// One central-directory entry, with the ZIP64 values already applied.
struct ZipEntry {
    std::string stored_name;  // the name field's bytes, undecoded
    std::string name;         // decoded and NFC-normalised
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;  // as stored (before the archive's base offset)
    std::uint32_t crc32 = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    DosDateTime dos;
    std::optional<AesExtra> aes;  // the 0x9901 field of a method-99 entry
    std::uint32_t external_attributes = 0;
    std::uint16_t version_made_by = 0;
    bool is_dir = false;          // the name ends with "/" or "\", or the attributes say folder
    bool has_unix_mtime = false;  // the extended-timestamp field gave unix_mtime
    std::int32_t unix_mtime = 0;  // seconds since 1970 UTC
};

// The Unix mode of the entry (type and permission bits) when its maker
// stored one (Unix and macOS hosts), else 0.
std::uint32_t unix_mode(const ZipEntry& entry);

struct ZipDirectory {
    std::vector<ZipEntry> entries;  // central-directory order
    // Bytes found in front of the archive (a self-extracting stub): added to
    // every stored offset.
    std::uint64_t base_offset = 0;
};

// Reads the end records and the whole central directory. The error is the
// reason only (an English text); callers add their own prefix.
Result<ZipDirectory> read_directory(File& file);

}  // namespace sorvik::zip
