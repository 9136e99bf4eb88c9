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
//
// A big file can also be encoded in pieces on several threads and joined into
// one Deflate stream: every piece but the first starts with the 32 KiB before
// it as a preset dictionary (`start(dictionary, n)`), every piece but the last
// ends with `finish_piece` (a sync flush: the stream goes on, byte-aligned),
// the last with `finish`. The joined pieces are handed to the writer with
// `begin_encoded_file`, `write_encoded` and `end_encoded_file`, the CRC of the
// whole joined from the pieces' CRCs (zlib's crc32_combine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/result.h"
#include "engine/zip/zip_records.h"
#include "engine/zipwrite/zip_aes_writer.h"

namespace sorvik {

struct ZipWriteSettings {
    // zlib's 1 (fastest) to 9; 10 to 12 are libdeflate's strongest levels
    // (see DeflateEntryEncoder).
    int deflate_level = 6;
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
//
// Levels 1 to 9 are zlib's, streaming. Levels 10 to 12 are libdeflate's
// near-optimal parsing, which zlib has no match for: on C headers level 12
// packs 2.6% smaller than zlib's 9 and within 0.1% of 7-Zip's `-tzip -mx9`
// Deflate for less than a quarter of its CPU. libdeflate encodes a buffer in
// one call, so the encoder gathers the entry (or the piece: at most one part
// of a big file) in memory and encodes it at finish(); a piece that others
// follow is turned into a sync-flushed one after the fact (its final block
// made not final, an empty stored block appended). libdeflate takes no preset
// dictionary, so such a piece starts without the 32 KiB before it.
class DeflateEntryEncoder {
public:
    using Sink = std::function<Status(const unsigned char* data, std::size_t n)>;

    explicit DeflateEntryEncoder(int level);
    ~DeflateEntryEncoder();
    DeflateEntryEncoder(const DeflateEntryEncoder&) = delete;
    DeflateEntryEncoder& operator=(const DeflateEntryEncoder&) = delete;

    Status start();
    // Starts a piece of a bigger stream, primed with the data that precedes it
    // (up to 32 KiB are used: Deflate looks back no further).
    Status start(const unsigned char* dictionary, std::size_t n);
    Status feed(const unsigned char* data, std::size_t n, const Sink& sink);
    Status finish(const Sink& sink);
    // Ends a piece that more pieces follow: a sync flush, so that the output
    // ends on a byte boundary and the next piece's output can follow it.
    Status finish_piece(const Sink& sink);

    std::uint32_t crc() const { return crc_; }
    std::uint64_t uncompressed_size() const { return in_size_; }
    std::uint64_t compressed_size() const { return out_size_; }

private:
    Status run(int flush, const Sink& sink);
    Status compress_whole(bool last, const Sink& sink);

    struct Stream;
    std::unique_ptr<Stream> strm_;
    std::vector<unsigned char> out_;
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

    // A file entry whose raw Deflate was encoded elsewhere and comes in
    // pieces: begin_encoded_file, write_encoded for each piece in order, then
    // end_encoded_file with the CRC and size of everything that went in.
    // With a password, `aes` is the entry's encryptor made beforehand (the key
    // derivation is the costly part, done where the data was encoded) and
    // `aes_prefix` the salt and verifier it gave; without one the writer makes
    // its own. An entry not ended when the archive is closed is left out.
    Status begin_encoded_file(const std::string& name, std::uint32_t mode = kZipFileMode,
                              std::unique_ptr<ZipAesEncryptor> aes = nullptr,
                              const unsigned char* aes_prefix = nullptr);
    Status write_encoded(const unsigned char* data, std::size_t n);
    Status end_encoded_file(std::uint32_t crc, std::uint64_t uncompressed_size);

    // Completes the last entry, writes the central directory and the end
    // records, and closes the file.
    Status finish();

private:
    struct Impl;
    explicit ZipWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sorvik
