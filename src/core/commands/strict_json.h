// JSON parsing that remembers repeated object members. A plain parse keeps
// the last of two members with the same key and forgets the first; records
// must refuse such input, so the parser marks the object instead.
#pragma once

#include <string>
#include <string_view>

#include "core/tasks/json.h"
#include "engine/common/result.h"

namespace sorvik {

// Member added to an object that repeated a key: an array of those keys.
inline constexpr const char* kDuplicateKeysMember =
    "\x01"
    "duplicates";

// Parses one JSON text; the error is the parser's reason.
Result<Json> parse_json_strict(std::string_view text);

// The value without any duplicate markers (for echoing input back).
Json strip_duplicate_markers(Json value);

}  // namespace sorvik
