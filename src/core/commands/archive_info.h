// The answer of open_archive: the listing with the smart-extract decision,
// written out as JSON text entry by entry (a listing of a million entries is
// never built as a JSON tree).
#pragma once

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
    std::vector<ArchiveEntry> entries;
};

// Opens the archive and lists it; the reader is closed again. The password
// opens an archive whose names are encrypted.
Result<ArchiveListing> list_archive(const std::string& path, const Password& password = {});

// One entry of the listing: name, size, compressed_size, is_dir, modified,
// kind ("file", "dir", "symlink", "hardlink", "other"), target (links only),
// mode (permission bits or null) and encrypted.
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
