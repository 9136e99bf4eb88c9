// The 7z archive writer: the container code of the 7z format on liblzma.
//
// Layout of an archive it writes:
//   32-byte signature header (written last, at offset 0)
//   the packed streams: raw LZMA2, one block (7z folder) per file added with
//   add_file or the *_encoded_file calls, solid blocks of many files from
//   add_solid
//   the header, LZMA-compressed, announced by a small "encoded header"
//
// Folders are entries without data. Attributes are stored when given: the
// Windows bits, with 0x8000 and the Unix mode in the high 16 bits. A file of 0
// bytes is an entry without data marked as an empty file, as the format
// provides, rather than an empty block: libarchive (3.6) fails on archives
// holding empty blocks. liblzma offers
// the LZMA/LZMA2 encoders but no 7z container, which is why the container is
// written here.
//
// `add_file` makes a block of one file, encoded straight into the archive
// (the packing driver stores every file through `add_solid` instead). A
// block's encoder depends on nothing but its bytes, so a block can also be
// compressed elsewhere (another thread, into memory) and handed over.
//
// A block can also come from another 7z archive as it is stored
// (`add_raw_folder`, for changing an archive in place): its packed streams are
// copied byte for byte and the header describes it with the original's folder
// record, whatever coders that names.
//
// A big file's block can be made of pieces encoded on several threads: each
// piece is a raw LZMA2 stream of its own part of the file, and the pieces are
// joined by dropping the end marker (the single 0x00 byte that closes an LZMA2
// stream) of every piece but the last. Each piece starts, as every LZMA2
// stream from liblzma does, with a chunk that resets the dictionary (and so
// the state and properties too), so the joined stream is valid LZMA2 that any
// decoder reads as one block; 7-Zip's multi-threaded encoder makes the same
// shape. The pieces go to the writer with `begin_encoded_file`,
// `write_encoded` and `end_encoded_file`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/result.h"
#include "engine/common/task_context.h"
#include "engine/sevenzwrite/sevenz_solid.h"

namespace sorvik {

// 7z times: 100-nanosecond intervals since 1601-01-01 UTC.
struct SevenZipTimes {
    std::optional<std::uint64_t> modified;
    std::optional<std::uint64_t> created;
    std::optional<std::uint64_t> accessed;
};

// The modification, creation and last-access times of a path, following
// links. A time the file system cannot give is left out.
SevenZipTimes sevenz_times_of(const std::string& path);

// Converts Unix seconds and nanoseconds to a 7z time; none before 1601.
std::optional<std::uint64_t> sevenz_time(std::int64_t seconds, std::uint32_t nanoseconds);

// Supplies a file's data: fills up to n bytes, answers 0 at the end.
using SevenZipSource = std::function<Result<std::size_t>(unsigned char* buf, std::size_t n)>;

// The coder settings of every block at the normal level (LZMA2 preset 6):
// dictionary 8 MiB, lc 3, lp 0, pb 2, normal mode, BT4, nice length 64,
// automatic depth. The fast and max levels take liblzma's presets 1 and 9
// whole (dictionaries of 1 and 64 MiB), never the extreme variants.
inline constexpr std::uint32_t kSevenZipDictSize = 8u << 20;

// How a writer compresses and protects its blocks.
struct SevenZipWriteSettings {
    int preset = 6;  // LZMA2 preset: 1 fast, 6 normal, 9 max
    // Not empty: every block is encrypted with AES-256 (7-Zip's coder); the
    // writer wipes its copy when it goes away.
    std::string password;
    // With a password: the header is encrypted too, so names are hidden.
    bool encrypt_header = false;
    // add_solid: the bound of a solid block in bytes; 0 takes the level's
    // (see sevenz_solid.h).
    std::uint64_t solid_block = 0;
};

// A file packed by add_solid.
struct SevenZipSolidFile {
    std::string name;
    std::string path;                 // the data is read from here...
    std::uint64_t offset = 0;         // ...starting at this byte of it...
    std::optional<std::string> data;  // ...unless given (a link's target)
    // The bytes to pack: the size the file had when it was listed. A file
    // that grew since is cut there; one that shrank is packed as it is.
    std::uint64_t size = 0;
    SevenZipTimes times;
    std::optional<std::uint32_t> attributes;
};

// How add_solid runs.
struct SevenZipSolidOptions {
    unsigned threads = 1;  // encoding threads; the archive is the same with any
    CancelFlag cancel;
    // Called on the calling thread now and then: the file being read, the
    // bytes and files read so far.
    std::function<void(const std::string& current, std::uint64_t bytes, std::uint64_t files)>
        progress;
};

// A block (7z folder) copied from another 7z archive as it is stored: its
// packed streams byte for byte, described in the header by the original's
// folder record, whatever its coders (see SevenZipWriter::add_raw_folder).
struct SevenZipRawFolder {
    // The folder's record as the original header has it: the coders with
    // their ids and properties, the bind pairs, the packed-stream indices.
    std::vector<unsigned char> record;
    std::vector<std::uint64_t> unpack_sizes;  // one per coder, in the record's order
    std::vector<std::uint64_t> pack_sizes;    // its packed streams, in order
};

// One file of a copied block, in the block's order.
struct SevenZipRawFile {
    std::string name;
    SevenZipTimes times;
    std::optional<std::uint32_t> attributes;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
};

// What an entry carries besides its name and times.
struct SevenZipItem {
    // Windows attribute bits, with 0x8000 and the Unix mode << 16 on Unix.
    std::optional<std::uint32_t> attributes;
    // The data is x86 machine code: a BCJ x86 filter goes before LZMA2.
    bool x86 = false;
};

// True when the bytes start an x86 or x86-64 executable (ELF or PE), the
// files 7-Zip passes through its BCJ x86 filter.
bool sevenz_is_x86_code(const unsigned char* head, std::size_t n);

// The dictionary a preset uses (and announces in the archive).
std::uint32_t sevenz_preset_dict(int preset);

// One file's data compressed as a raw LZMA2 stream, with the sizes and CRC of
// what went in. Encoding writes the compressed bytes to `sink` as they come.
class Lzma2BlockEncoder {
public:
    using Sink = std::function<Status(const unsigned char* data, std::size_t n)>;

    Lzma2BlockEncoder();
    ~Lzma2BlockEncoder();
    Lzma2BlockEncoder(const Lzma2BlockEncoder&) = delete;
    Lzma2BlockEncoder& operator=(const Lzma2BlockEncoder&) = delete;

    // Starts a new block. `size_hint` (the expected input size) lets a small
    // file use a smaller dictionary: one at least as large as the input finds
    // the same matches, and sets up far faster than 8 MiB of hash tables.
    // The dictionary size announced in the archive stays 8 MiB.
    Status start(std::uint64_t size_hint);
    // The same at another preset; `x86` puts a BCJ x86 filter first (the
    // stream is then the filter's output packed by LZMA2).
    Status start(std::uint64_t size_hint, int preset, bool x86);
    // The same with a level's settings (sevenz_solid.h).
    Status start(std::uint64_t size_hint, const SevenZipLevel& level, bool x86);
    Status feed(const unsigned char* data, std::size_t n, const Sink& sink);
    // Ends the stream with LZMA2's end marker: the last byte of the output,
    // 0x00 (see the file's header comment on joining pieces).
    Status finish(const Sink& sink);

    std::uint64_t unpack_size() const { return unpack_size_; }
    std::uint64_t pack_size() const { return pack_size_; }
    std::uint32_t crc() const { return crc_; }

private:
    Status run(int action, const Sink& sink);
    Status start_with(void* options, std::uint32_t dict, bool x86);

    struct Stream;
    std::unique_ptr<Stream> strm_;
    std::vector<unsigned char> out_;
    std::uint64_t unpack_size_ = 0;
    std::uint64_t pack_size_ = 0;
    std::uint32_t crc_ = 0;
};

class SevenZipWriter {
public:
    // Creates the archive (truncating an existing file; the folder must
    // exist) and reserves the 32 bytes of the signature header.
    // Reason on failure: "cannot create {path}: {system error}".
    static Result<std::unique_ptr<SevenZipWriter>> create(const std::string& path);
    static Result<std::unique_ptr<SevenZipWriter>> create(const std::string& path,
                                                          const SevenZipWriteSettings& settings);

    // The writer's preset (for blocks compressed elsewhere).
    int preset() const;

    // An archive given up before finish() is closed the way finish() closes
    // it, with the entries added so far; failures there are not reported.
    ~SevenZipWriter();
    SevenZipWriter(const SevenZipWriter&) = delete;
    SevenZipWriter& operator=(const SevenZipWriter&) = delete;

    // The descriptor of the archive file (to recognise it among the sources).
    int fd() const;

    // A folder entry: no data.
    void add_directory(const std::string& name, const SevenZipTimes& times,
                       const SevenZipItem& item = {});

    // A file entry whose data `source` yields until it answers 0, compressed
    // as a new block straight into the archive. Reason on failure:
    // "Encode entry:{name}: {error}". When the source fails, the block is
    // closed with the data read so far and the entry is kept; when writing the
    // archive fails, the entry is dropped.
    Status add_file(const std::string& name, const SevenZipTimes& times, std::uint64_t size_hint,
                    const SevenZipSource& source, const SevenZipItem& item = {});

    // A file entry whose block was compressed elsewhere and comes in pieces
    // (see the file's header comment): begin_encoded_file, write_encoded with
    // the joined LZMA2 stream in order, then end_encoded_file with the size
    // and CRC of everything that went in. The writer encrypts the stream when
    // it has a password. A block not ended when the archive is closed is left
    // out; one ended with unpack_size 0 is an empty file. Reasons as for
    // add_file.
    Status begin_encoded_file(const std::string& name);
    Status write_encoded(const unsigned char* data, std::size_t n);
    Status end_encoded_file(const std::string& name, const SevenZipTimes& times,
                            std::uint64_t unpack_size, std::uint32_t crc,
                            const SevenZipItem& item = {});

    // Files packed in solid blocks (see sevenz_solid.h for the order, the
    // bounds and what extracting one file costs): the blocks are encoded on
    // `options.threads` threads and written in order, the entries added in
    // the blocks' order; files of 0 bytes become empty-file entries. A file
    // that cannot be opened or read fails it all (ErrorCode::SystemError
    // naming the entry and the path); so does a cancel (ErrorKind::Cancelled).
    // Then the archive can no longer be written; the blocks completed before
    // stay in it, listed if it is closed.
    Status add_solid(const std::vector<SevenZipSolidFile>& files,
                     const SevenZipSolidOptions& options);

    // A block copied as stored (see SevenZipRawFolder): its packed streams
    // read from `source` at `offsets` (one per stream) and written unchanged,
    // its files (every file of the block, in order) added as entries. The
    // sizes of the files must add up to the folder's. `step` is told each
    // piece copied and answers false to stop (ErrorKind::Cancelled). A
    // failure drops the partial block; a failed write leaves the archive
    // unwritable.
    Status add_raw_folder(const SevenZipRawFolder& folder,
                          const std::vector<SevenZipRawFile>& files, int source,
                          const std::vector<std::uint64_t>& offsets,
                          const std::function<bool(std::uint64_t)>& step = {});

    // A file entry of 0 bytes: an entry without data.
    void add_empty_file(const std::string& name, const SevenZipTimes& times,
                        const SevenZipItem& item = {});

    // Writes the header after the last block, then the signature header at
    // offset 0, and closes the file.
    Status finish();

private:
    struct Impl;
    explicit SevenZipWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The raw (unencoded) 7z header for these entries; exposed for tests.
struct SevenZipEntry {
    std::string name;
    bool is_dir = false;
    bool has_stream = false;
    SevenZipTimes times;
    std::uint64_t unpack_size = 0;
    std::uint64_t pack_size = 0;
    std::uint32_t crc = 0;
    std::optional<std::uint32_t> attributes;
    bool bcj = false;                           // BCJ x86 before LZMA2
    unsigned char dict_prop = 22;               // LZMA2's dictionary byte
    std::vector<unsigned char> aes_properties;  // not empty: the block is encrypted
    std::uint64_t lzma2_size = 0;               // encrypted: LZMA2's output before padding
    // The entry's data follows the previous entry with data in the same
    // folder (a solid block); the folder's coders, pack_size and lzma2_size
    // are those of its first entry.
    bool continues_folder = false;
    // The first entry of a copied folder: its coders and sizes come from
    // here, not from the fields above.
    std::shared_ptr<const SevenZipRawFolder> raw;
    bool has_crc = true;  // false: the file's CRC is not known
};
std::vector<unsigned char> sevenz_build_header(const std::vector<SevenZipEntry>& entries);

// The 7z variable-length number encoding.
void sevenz_put_number(std::vector<unsigned char>& out, std::uint64_t value);

}  // namespace sorvik
