// JSON parsing that remembers repeated object members. A plain parse keeps
// the last of two members with the same key and forgets the first; records
// must refuse such input, so the parser marks the object instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/tasks/json.h"
#include "engine/common/result.h"

namespace sorvik {

// Member added to an object that repeated a key: an array of those keys.
inline constexpr const char* kDuplicateKeysMember =
    "\x01"
    "duplicates";

// The most a request may hold: a longer line or message is refused unread,
// deeper nesting is refused before any of it is built.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxJsonDepth = 128;

// The answer to a request line or message longer than kMaxRequestBytes.
inline constexpr const char* kRequestTooLong = "request longer than 16 MiB";

// Parses one JSON text; the error is the parser's reason. Objects and arrays
// nested more than kMaxJsonDepth deep are an error (the values built from a
// parse are copied and printed recursively, so depth must stay small).
Result<Json> parse_json_strict(std::string_view text);

// The value without any duplicate markers (for echoing input back).
Json strip_duplicate_markers(Json value);

}  // namespace sorvik
