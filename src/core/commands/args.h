// Decoding of command arguments, one key at a time, with the bridge's exact
// error forms:
//   "command {cmd} missing required key {key}"
//   "invalid args `{key}` for command `{cmd}`: {reason}"
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tasks/json.h"
#include "engine/common/result.h"

namespace sorvik {

class ArgDecoder {
public:
    ArgDecoder(std::string_view command, const Json& args) : command_(command), args_(args) {}

    Result<std::string> text(std::string_view key) const;
    Result<bool> flag(std::string_view key) const;
    Result<std::uint32_t> number(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<std::optional<bool>> optional_flag(std::string_view key) const;
    // A required or optional string that must be one of `variants`:
    // "unknown variant `x`, expected one of `a`, `b`" otherwise.
    Result<std::string> choice(std::string_view key,
                               std::initializer_list<std::string_view> variants) const;
    Result<std::optional<std::string>> optional_choice(
        std::string_view key, std::initializer_list<std::string_view> variants) const;
    Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
    // A required object with exactly these members present once each (others
    // are ignored); `type_name` names the record in type-mismatch reasons.
    Result<Json> record(std::string_view key, std::string_view type_name,
                        std::initializer_list<std::string_view> members) const;

    // "invalid args `{key}` for command `{cmd}`: {reason}"
    Error invalid(std::string_view key, const std::string& reason) const;

private:
    const Json* find(std::string_view key) const;
    Error missing(std::string_view key) const;

    std::string command_;
    const Json& args_;
};

// serde-style description of an unexpected JSON value: `integer `5``, `a string`.
std::string describe_json_value(const Json& value);
std::string type_mismatch(const Json& value, std::string_view expected);

// Record members decoded with the same reasons ("missing field `x`", ...).
Result<std::string> record_text(const Json& record, std::string_view member);
Result<std::vector<std::string>> record_text_list(const Json& record, std::string_view member);

}  // namespace sorvik
