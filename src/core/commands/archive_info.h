// The answer of open_archive: the listing with the smart-extract decision,
// written out as JSON text entry by entry (a listing of a million entries is
// never built as a JSON tree).
#pragma once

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

// The listing object as a tree (for callers that want to read it).
Result<Json> open_archive_info(const std::string& path, const Password& password = {});

}  // namespace sorvik
