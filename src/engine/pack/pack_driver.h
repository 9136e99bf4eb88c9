// The packing driver: the one loop that turns the chosen sources into an
// archive. It walks the sources (engine/pack/source_walk.h), reads every
// file, link and folder once, hands the files' bytes to a small pool of
// threads that encode them, and gives the results to the format's writer in
// the walk's order, with progress reports and cancellation. A format is a
// PackFormat: ZIP, 7z and the tar family each implement one (zip_pack.cpp,
// sevenz_pack.cpp, tar_pack.cpp) and the format table names which.
//
// Entries (and the parts of big files) are encoded on as many threads as the
// machine has; the archive is the same byte for byte with any number of
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/result.h"
#include "engine/common/task_context.h"
#include "engine/pack/source_walk.h"
#include "engine/zipwrite/zip_writer.h"

namespace sorvik {

// A source file opened for reading. Anything that is not a regular file (a
// pipe, a device, a socket reached through the walk) is stored without data:
// reading it could block forever or never end. Failures name the file.
class SourceFile {
public:
    static Result<SourceFile> open(const std::string& path);

    // The opened file's size (0 for one stored without data).
    Result<std::uint64_t> size() const;
    // Up to n bytes; 0 at the end.
    Result<std::size_t> read(unsigned char* buf, std::size_t n);
    // Up to n bytes at `offset`, without moving the read position (several
    // threads read parts of one file at once); fewer only at the end.
    Result<std::size_t> read_at(unsigned char* buf, std::size_t n, std::uint64_t offset) const;
    // The first bytes, without moving the read position; 0 when unreadable.
    std::size_t peek(unsigned char* buf, std::size_t n) const;

private:
    File file_;
    std::string path_;
};

// A piece of work on one file: the whole file, or one part of a big one.
struct PieceJob {
    std::string path;                  // opened by the job when `file` is not set
    std::shared_ptr<SourceFile> file;  // parts of a big file share one opening
    std::uint64_t offset = 0;          // parts: where the part starts
    std::uint64_t length = 0;          // parts: bytes to read; whole files: the size hint
    bool whole = true;                 // read to the end of the file
    bool first = true;                 // the entry starts here
    bool last = true;                  // the entry ends here (as planned)
};

// What a job made of its piece.
struct EncodedPiece {
    std::optional<Error> open_error;  // the file could not be opened: no entry
    std::optional<Error> read_error;  // reading failed after `size` bytes
    std::optional<Error> encode_error;
    bool cancelled = false;           // given up on cancel: not usable
    std::vector<unsigned char> data;  // this piece's part of the entry's stream
    std::uint32_t crc = 0;            // of the `size` bytes read
    std::uint64_t size = 0;
    bool ended = false;  // the stream ends here: the last part, or the file ended early
    bool x86 = false;    // 7z: the block goes through BCJ x86
    // ZIP with a password: the entry's encryptor, made where the key
    // derivation does not hold up the writing.
    std::unique_ptr<ZipAesEncryptor> aes;
    unsigned char aes_prefix[ZipAesEncryptor::kSaltSize + ZipAesEncryptor::kVerifierSize] = {};
};

inline constexpr std::size_t kPackReadBuffer = 64 * 1024;

// Reads a job's bytes in turn, recording in `out` how it went.
class PieceReader {
public:
    PieceReader(const PieceJob& job, EncodedPiece& out) : job_(job), out_(out) {}

    // False (with out.open_error) when the file cannot be opened.
    bool open();
    const SourceFile& file() const { return *file_; }
    // The next bytes; 0 at the end of the piece or on a read failure (then
    // out.read_error is set).
    std::size_t next(unsigned char* buf, std::size_t n);
    // The stream ends with this piece: planned so, or the file ended early or
    // failed.
    bool ends_stream() const {
        return job_.whole || job_.last || short_ || out_.read_error.has_value();
    }

private:
    const PieceJob& job_;
    EncodedPiece& out_;
    std::optional<SourceFile> own_;
    SourceFile* file_ = nullptr;
    std::uint64_t pos_ = 0;
    bool short_ = false;
};

// When a job working on a part gives up: the task is cancelled, or the task
// ended (a failure) and no one will take the part.
struct StopSignal {
    CancelFlag task;
    CancelFlag abandoned;
    bool is_set() const { return task.is_set() || abandoned.is_set(); }
};

// The few points where formats differ in how the walk is taken and reported.
struct WalkRules {
    bool walk_folder_without_name = false;    // a source without a final name is walked from itself
    bool follow_source_folder_links = false;  // a source that is a link to a folder is walked
    bool report_directories = false;
    bool report_bytes = false;
    bool count_directories = false;  // TaskStats::dirs
    bool cancel_before_each_source = false;
};

// What a format offers the driver. encode() runs on any thread (`slot` names
// per-thread state); everything else runs on the task's thread, in order.
class PackFormat {
public:
    virtual ~PackFormat() = default;
    virtual WalkRules rules() const = 0;
    // The archive file being written, left out of the walk.
    virtual std::optional<FileIdentity> output_identity() const = 0;
    virtual void set_slots(unsigned n) = 0;
    // Files bigger than this are encoded in parts of this size.
    virtual std::uint64_t part_size() const = 0;
    // A big file that must stay in one piece, known by its first bytes.
    virtual bool keep_whole(const unsigned char* /*head*/, std::size_t /*n*/) const {
        return false;
    }
    virtual void encode(unsigned slot, const PieceJob& job, EncodedPiece& out,
                        const StopSignal& stop) = 0;

    virtual Status add_directory(const WalkEntry& entry) = 0;
    // A symbolic link, stored with its target as data.
    virtual Status add_link(const WalkEntry& entry, const std::string& target) = 0;
    // Starts a file's entry; false when the entry takes no data (a tar's
    // hard link to a file stored before): its pieces are then dropped.
    virtual Result<bool> begin_file(const WalkEntry& entry, EncodedPiece& first) = 0;
    virtual Status write_piece(const WalkEntry& entry, const EncodedPiece& piece) = 0;
    virtual Status end_file(const WalkEntry& entry, std::uint32_t crc, std::uint64_t size,
                            bool x86) = 0;
    // Completes the archive.
    virtual Status finish() = 0;
};

// Per-thread encoders, made on first use by the thread that owns the slot.
template <class Encoder>
class SlotEncoders {
public:
    void resize(unsigned n) { slots_.resize(n); }
    template <class Make>
    Encoder& get(unsigned slot, Make make) {
        auto& p = slots_[slot];
        if (!p) p = make();
        return *p;
    }

private:
    std::vector<std::unique_ptr<Encoder>> slots_;
};

// Threads that encode: the setting, else SORVIK_COMPRESS_THREADS, else the
// machine's hardware threads.
unsigned encode_threads(unsigned setting);

// A writer's failure while storing `entry`: its code when it has one, else
// ArchiveWriteFailed naming the entry with the writer's words as detail.
Error writer_failure(Error error, const std::string& entry);

// Packs `sources` into the archive `format` writes, on `threads` threads (0:
// encode_threads' choice). `output` is what the stats report as the output.
// Files in `keep_out` (and the archive being written) are left out of the
// walk. `entries`, when given, receives the number of entries written.
TaskOutcome drive_pack(const std::vector<std::string>& sources, const std::string& output,
                       PackFormat& format, unsigned threads, const ProgressReporter& reporter,
                       const CancelFlag& cancel, const std::vector<FileIdentity>& keep_out = {},
                       std::uint64_t* entries = nullptr);

}  // namespace sorvik
