// Reading a ZIP archive's central directory into entry records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/result.h"
#include "engine/zip/zip_records.h"

namespace sorvik::zip {

// One central-directory entry, with the ZIP64 values already applied. A
// fixed-size record: its names live in the directory's name arena, so a
// directory of a million entries is two allocations, not two million.
struct ZipEntry {
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;  // as stored (before the archive's base offset)
    std::uint64_t stored_name_offset = 0;   // the name field's bytes, undecoded
    std::uint64_t name_offset = 0;          // decoded and NFC-normalised
    std::uint32_t stored_name_length = 0;
    std::uint32_t name_length = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t external_attributes = 0;
    std::int32_t unix_mtime = 0;  // seconds since 1970 UTC
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t version_made_by = 0;
    DosDateTime dos;
    std::optional<AesExtra> aes;  // the 0x9901 field of a method-99 entry
    bool is_dir = false;          // the name ends with "/" or "\", or the attributes say folder
    bool has_unix_mtime = false;  // the extended-timestamp field gave unix_mtime
};

// The Unix mode of the entry (type and permission bits) when its maker
// stored one (Unix and macOS hosts), else 0.
std::uint32_t unix_mode(const ZipEntry& entry);

struct ZipDirectory {
    std::vector<ZipEntry> entries;  // central-directory order
    // Every entry's names, one after another. A decoded name equal to the
    // stored bytes (plain ASCII, NFC UTF-8) is not stored twice.
    std::string names;
    // Bytes found in front of the archive (a self-extracting stub): added to
    // every stored offset.
    std::uint64_t base_offset = 0;
    // Why the entries may not be extracted although they can be listed:
    // data ranges that overlap (ErrorCode::OverlappingData).
    std::optional<Error> refusal;
    // Where the central directory's first record lies in the file and the
    // directory's size, for code that rewrites the records.
    std::uint64_t directory_offset = 0;
    std::uint64_t directory_size = 0;

    std::string_view stored_name(const ZipEntry& e) const {
        return std::string_view(names).substr(e.stored_name_offset, e.stored_name_length);
    }
    std::string_view name(const ZipEntry& e) const {
        return std::string_view(names).substr(e.name_offset, e.name_length);
    }
};

// Reads the end records and the whole central directory. `disk_starts`,
// for a split set read as one file (File::open_joined), gives where each
// disk starts in it; the records' offsets then count from their disk.
// Entries whose data overlap each other or the directory are listed but
// leave `refusal` set (ErrorCode::OverlappingData, naming the entry).
Result<ZipDirectory> read_directory(File& file, const std::vector<std::uint64_t>& disk_starts = {});

// The number of the disk holding the end record (the last disk of a split
// set, counted from 0), when the file has an end record.
std::optional<std::uint32_t> end_record_disk(File& file);

}  // namespace sorvik::zip
