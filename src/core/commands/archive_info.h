// The answer of open_archive: the listing with the smart-extract decision,
// written out as JSON text entry by entry (a listing of a million entries is
// never built as a JSON tree).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/commands/dispatcher.h"
#include "core/tasks/json.h"
#include "engine/common/archive_model.h"
#include "engine/common/result.h"

namespace sorvik {

struct ArchiveListing {
    std::string path;
    ArchiveFormat format = ArchiveFormat::Zip;
    // The entries, when the reader lists only whole (or a caller fills them).
    std::vector<ArchiveEntry> entries;
    // A reader that walks its listing is kept open instead and walked on
    // every pass: the listing then costs the reader's directory alone.
    std::shared_ptr<ArchiveReader> reader;

    // Each entry in order (valid during the call only): from the reader
    // when one is kept, else from `entries`.
    Status for_each(const EntryVisitor& visit) const;
};

// Opens the archive and lists it. The password opens an archive whose
// names are encrypted.
Result<ArchiveListing> list_archive(const std::string& path, const Password& password = {});

// One entry of the listing: name, size, compressed_size, is_dir, modified,
// kind ("file", "dir", "symlink", "hardlink", "other"), target (links only;
// null when the reader did not read it), mode (permission bits or null) and
// encrypted.
Json archive_entry_json(const ArchiveEntry& entry);
// The same object's JSON text appended to `out`.
void append_entry_json(std::string& out, const ArchiveEntry& entry);

// The seven-member listing object (path, format, entries, fileCount,
// totalUnpacked, suggestedDir, singleTopDir), written in pieces of about
// 64 KiB.
void write_listing_json(const ArchiveListing& listing, const TextSink& sink);

// The compact form of the listing: entries as columns, in blocks. A block
// is a JSON object
//   {"count": N,
//    "names": "name\nname\n...",  (or "nameList": [...] when a name holds "\n")
//    "kinds": "fdlho...",            (file, dir, symlink, hardlink, other;
//                                     upper case when encrypted)
//    "size": [...], "packed": [...], "modified": [... or null],
//    "mode": [... or null],
//    "targets": {"i": target or null}}  (links only, by index in the block)
// One big string split by "\n" and arrays of numbers are what a browser's
// JSON.parse reads fastest: a million entries cost a few dozen objects
// instead of a million.
class ColumnBlock {
public:
    void add(const ArchiveEntry& entry);
    std::size_t size() const { return count_; }
    // The block's JSON text; the block is empty again afterwards.
    std::string take();

private:
    std::size_t count_ = 0;
    std::vector<std::string> names_;
    // The other columns as the JSON text of their members, built as they
    // come: a tree of a million numbers would cost more than the listing.
    std::string kinds_, size_, packed_, modified_, mode_, targets_;
};

// The listing object in the compact form: path, format, "columns" (an array
// of blocks), entryCount, fileCount, totalUnpacked, suggestedDir,
// singleTopDir; written a block at a time.
void write_listing_columns(const ArchiveListing& listing, const TextSink& sink,
                           std::size_t block = 65536);

// The listing delivered progressively: each block's text goes to `on_block` with
// the index of its first entry as soon as it is full (blocks grow from
// `first_block` entries to `max_block`, so the first one comes at once);
// answers the listing object without entries (path, format, entryCount,
// fileCount, totalUnpacked, suggestedDir, singleTopDir).
using BlockSink = std::function<void(std::uint64_t first, std::string block)>;
Json stream_listing_columns(const ArchiveListing& listing, const BlockSink& on_block,
                            std::size_t first_block = 1024, std::size_t max_block = 65536);

// The listing object as a tree (for callers that want to read it).
Result<Json> open_archive_info(const std::string& path, const Password& password = {});

}  // namespace sorvik
