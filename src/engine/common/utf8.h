// UTF-8 checks and repair.
#pragma once

#include <string>
#include <string_view>

namespace sorvik {

bool is_valid_utf8(std::string_view bytes);

// The bytes as text, each maximal invalid subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace sorvik
