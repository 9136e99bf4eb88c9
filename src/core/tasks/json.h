// The core's JSON type: members keep the order they were written in.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace sorvik {

using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
inline std::string to_json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace sorvik
