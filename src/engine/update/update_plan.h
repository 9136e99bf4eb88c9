// What happens to each entry of an archive being changed: kept, dropped
// (removed, or replaced by an added entry of the same name) or renamed. The
// same rules for every format.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"
#include "engine/update/update.h"

namespace sorvik::update {

// An entry as the archive has it, for planning.
struct ExistingEntry {
    std::string_view name;  // as listed (decoded); a trailing "/" is ignored
    bool is_dir = false;
};

struct EntryFate {
    bool keep = true;
    std::optional<std::string> new_name;  // renamed: the new name (no trailing "/")
};

struct Plan {
    std::vector<EntryFate> fates;  // one per existing entry, in the same order
    // One per added entry: false for a folder the archive already has (its
    // entry stays as it is).
    std::vector<bool> add;
    std::size_t kept = 0;  // entries kept, renamed ones included
};

// The name as the plan compares it: NFC, without leading "./" and trailing "/".
std::string entry_key(std::string_view name);

// Checks the request's names (relative, no "." or ".." parts, not empty):
// UnsafePath / EmptyEntryPath otherwise. A name to remove or rename that
// matches nothing fails with EntryNotFound, a rename onto a name that stays
// in the archive, or an added file where a folder with contents stays (or the
// other way round), with EntryExists.
Result<Plan> make_plan(const std::vector<ExistingEntry>& entries, const UpdateRequest& request);

}  // namespace sorvik::update
