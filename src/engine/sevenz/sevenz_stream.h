// The entries of a 7z archive with their data, for the extraction driver.
#pragma once

#include <memory>

#include "engine/common/archive_model.h"
#include "engine/common/fs.h"
#include "engine/sevenz/sevenz_archive.h"

namespace sorvik::sevenz {

// The entry as listed (its name as stored; no link target, which needs the
// data).
ArchiveEntry entry_of(const Archive& archive, const FileItem& item);

// Folders are decoded only when an entry in them is read; the entries that
// `wanted` refuses are not decoded unless a later entry of the same folder
// is read.
std::unique_ptr<EntryStream> make_entry_stream(File file, Archive archive, const Password& password,
                                               std::shared_ptr<KeyCache> keys,
                                               const EntryWanted& wanted, const CancelFlag& cancel);

}  // namespace sorvik::sevenz
