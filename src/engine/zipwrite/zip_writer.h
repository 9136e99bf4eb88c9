// The ZIP archive writer: the container code of the ZIP format on zlib's raw
// Deflate, writing straight into the destination file.
//
// Every archive it writes has the same shape:
//   - files: Deflate, Unix mode 100644; folders: Stored, no data, mode 40755;
//   - every local header declares version 4.5 and carries a ZIP64 extra field
//     with the entry's sizes (so any single file may exceed 4 GiB);
//   - one DOS date and time for every entry; UTF-8 names, flag bit 11 only on
//     names with a non-ASCII character; no comment, no other extra fields.
// A local header is written with placeholder CRC and sizes, which are patched
// in place once the entry's data is complete (no data descriptors).
//
// zlib offers the Deflate encoder but no container, and no ZIP library writes
// exactly this layout while streaming and leaving a readable archive behind
// when the work stops early; hence this code.
//
// Each entry's data is encoded by a `DeflateEntryEncoder`, which depends on
// nothing but the file's bytes: entries can be encoded elsewhere (another
// thread, into memory) and handed over in order with `add_encoded_file`;
// `start_file` + `write` is the one-thread path that encodes straight into the
// archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/result.h"
#include "engine/zip/zip_records.h"

namespace sorvik {

struct ZipWriteSettings {
    int deflate_level = 6;  // zlib's 1 (fastest) to 9 (strongest)
    zip::DosDateTime time;  // carried by every entry
    // Not empty: every file entry is encrypted with WinZip AES-256 (AE-2,
    // method 99, the real method in the 0x9901 extra field). Folders carry
    // no data and stay plain, as in 7-Zip's archives. The writer wipes its
    // copy when it goes away.
    std::string password;
};

// Unix modes of the entries written without one given.
inline constexpr std::uint32_t kZipFileMode = 0100644;
inline constexpr std::uint32_t kZipDirMode = 040755;

// One entry's data as raw Deflate, with the CRC and sizes of what went in.
class DeflateEntryEncoder {
public:
    using Sink = std::function<Status(const unsigned char* data, std::size_t n)>;

    explicit DeflateEntryEncoder(int level);
    ~DeflateEntryEncoder();
    DeflateEntryEncoder(const DeflateEntryEncoder&) = delete;
    DeflateEntryEncoder& operator=(const DeflateEntryEncoder&) = delete;

    Status start();
    Status feed(const unsigned char* data, std::size_t n, const Sink& sink);
    Status finish(const Sink& sink);
    bool active() const { return active_; }

    std::uint32_t crc() const { return crc_; }
    std::uint64_t uncompressed_size() const { return in_size_; }
    std::uint64_t compressed_size() const { return out_size_; }

private:
    Status run(int flush, const Sink& sink);

    struct Stream;
    std::unique_ptr<Stream> strm_;
    std::vector<unsigned char> out_;
    bool active_ = false;
    std::uint32_t crc_ = 0;
    std::uint64_t in_size_ = 0;
    std::uint64_t out_size_ = 0;
};

class ZipWriter {
public:
    // Creates the archive file, truncating an existing one (the folder must
    // exist). Reason on failure: the system's error text.
    static Result<std::unique_ptr<ZipWriter>> create(const std::string& path,
                                                     const ZipWriteSettings& settings);

    // An archive given up before finish() is closed the way finish() closes
    // it: the central directory lists every entry started so far, an entry
    // being written keeps the data handed over until then. If writing the
    // archive itself failed, the entry being written is dropped instead.
    // Failures there are not reported.
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // The descriptor of the archive file (to recognise it among the sources).
    int fd() const;

    // A folder entry; `name` ends in "/". Reasons: a duplicate name
    // ("invalid Zip archive: Duplicate filename: {name}") or a write error.
    // `mode` is the Unix mode (type and permission bits) stored in the
    // entry's external attributes, with the host set to Unix.
    Status add_directory(const std::string& name, std::uint32_t mode = kZipDirMode);

    // Completes the entry being written, then starts a file entry; its data
    // follows through write(). Reasons as for add_directory.
    // A symbolic link is a file entry with mode S_IFLNK whose data is the
    // link's target.
    Status start_file(const std::string& name, std::uint32_t mode = kZipFileMode);

    // Data of the current file entry. Reason: the system's error text.
    Status write(const unsigned char* data, std::size_t n);

    // A file entry whose data was encoded elsewhere (see the header comment).
    Status add_encoded_file(const std::string& name, const std::vector<unsigned char>& deflated,
                            std::uint32_t crc, std::uint64_t uncompressed_size,
                            std::uint32_t mode = kZipFileMode);

    // Completes the last entry, writes the central directory and the end
    // records, and closes the file.
    Status finish();

private:
    struct Impl;
    explicit ZipWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sorvik
