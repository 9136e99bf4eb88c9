// The archive model every reader shares: the formats read, one listed entry,
// and the reader interface (list, and the entries the extraction driver reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"
#include "engine/common/task_context.h"

namespace sorvik {

enum class ArchiveFormat {
    Zip,
    SevenZ,
    Rar,
    Tar,
    Gzip,
    Bzip2,
    Xz,
    Zstd,
    // Read through libarchive's readers and filters.
    Iso,
    Cab,
    Cpio,
    Ar,
    Deb,
    Rpm,
    Xar,
    Lha,
    Compress,  // .Z
    Lz4,
    Lzip,
};

// The text sent to the page as `format` ("ZIP", "7Z", ...).
std::string_view display_name(ArchiveFormat format);

enum class EntryKind { File, Dir, Symlink, Hardlink, Other };

struct ArchiveEntry {
    std::string name;  // decoded, NFC in a listing; as stored (UTF-8) from an EntryStream
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    bool is_dir = false;                    // kept equal to kind == EntryKind::Dir
    std::optional<std::uint64_t> modified;  // seconds since 1970 UTC
    std::uint32_t modified_nsec = 0;        // sub-second part of `modified`, when stored
    EntryKind kind = EntryKind::File;
    std::string target;                 // links: the target as stored ("/" separators)
    std::optional<std::uint32_t> mode;  // permission bits (07777 at most), when stored
    bool encrypted = false;
    bool sparse = false;  // the data has holes (tar sparse members): never preallocated
};

using Selection = std::optional<std::vector<std::string>>;
using Password = std::optional<std::string>;

// One block of an entry's data. `offset` is where it belongs in the entry
// (blocks come in increasing offsets; a gap between two blocks, or between
// the last block and the entry's size, is a hole of zeros). An empty block
// ends the entry's data.
struct DataBlock {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::uint64_t offset = 0;
};

// The entries of an archive, one after another, with their data. A reader
// knows nothing of destinations: the extraction driver (engine/extract)
// decides what is written where.
class EntryStream {
public:
    virtual ~EntryStream() = default;
    // Moves to the next entry: true with `entry` filled, false at the end.
    // Data of the previous entry that was not read is skipped. After a failed
    // read_block the driver may call next() again: a reader that can go on
    // (the format lets the next entry be found) does, otherwise it returns
    // the failure again.
    virtual Result<bool> next(ArchiveEntry& entry) = 0;
    // The next block of the current file entry's data; valid until the next
    // call. Check failures (CRC, authentication) come as Damaged errors at
    // the end of the entry, a wrong password as WrongPassword/NeedsPassword.
    virtual Result<DataBlock> read_block() = 0;
    // The number of bytes of the archive file consumed so far, when the
    // reader can tell (progress for streams whose totals are unknown).
    virtual std::optional<std::uint64_t> position() const { return std::nullopt; }
    // The format's wording for a failure the driver meets while placing an
    // entry (an unsafe name, a folder or file that cannot be made or
    // written): the reason itself, or the reason behind the format's prefix.
    virtual std::string failure_text(std::string reason) const { return reason; }
    // True for a stream that is one file (a compressed single file): its
    // one entry is written whatever the selection says.
    virtual bool ignores_selection() const { return false; }
};

// Tells a reader which entries the driver will take, so that it can avoid
// decoding data nobody reads (a 7z folder none of whose files is wanted).
// A reader may ignore it; the driver applies its own rules regardless.
using EntryWanted = std::function<bool(const ArchiveEntry&)>;

// Sees one listed entry at a time; the entry is valid during the call only.
using EntryVisitor = std::function<void(const ArchiveEntry&)>;

class ArchiveReader {
public:
    virtual ~ArchiveReader() = default;
    virtual ArchiveFormat format() const = 0;
    virtual Result<std::vector<ArchiveEntry>> list() = 0;
    // What list() answers, one entry at a time. A reader that walks_listing()
    // does it without holding a list (a listing of a million entries costs
    // its directory, not a second copy) and may be walked again; any other
    // goes through list().
    virtual bool walks_listing() const { return false; }
    virtual Status visit_listing(const EntryVisitor& visit) {
        auto entries = list();
        if (!entries) return std::move(entries).error();
        for (const auto& e : *entries) visit(e);
        return {};
    }
    // The entries with their data, for the extraction driver.
    virtual Result<std::unique_ptr<EntryStream>> entries(const Password& password,
                                                         const EntryWanted& wanted,
                                                         const CancelFlag& cancel) = 0;
    // The files the archive is read from (the archive itself and any other
    // volumes): the driver never writes over one of them.
    virtual std::vector<std::string> source_files() const = 0;
    // True when list() is cheap next to extraction (the names and sizes are
    // at hand or read from headers alone): the driver then takes its totals
    // from it. Otherwise progress starts with unknown totals.
    virtual bool lists_quickly() const { return false; }
};

using ReaderPtr = std::unique_ptr<ArchiveReader>;

}  // namespace sorvik
