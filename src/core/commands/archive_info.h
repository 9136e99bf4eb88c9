// The answer of open_archive: the listing with the smart-extract decision.
#pragma once

#include <string>

#include "core/tasks/json.h"
#include "engine/common/archive_model.h"
#include "engine/common/result.h"

namespace sorvik {

Json archive_entry_json(const ArchiveEntry& entry);

// Opens the archive, lists it and builds the seven-member listing object.
Result<Json> open_archive_info(const std::string& path);

}  // namespace sorvik
