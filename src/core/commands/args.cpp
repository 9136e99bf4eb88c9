/*
 * Reads typed members from a command's JSON arguments and words every failure in the protocol's
 * fixed English messages. Each ArgDecoder getter finds its key in the argument object and returns
 * either the value or an Error that names the key and the command. Required getters report a
 * missing key; optional ones treat absent and null alike as empty. record also checks the
 * duplicate-key marker left by the strict parser and the presence of required members, and
 * record_text and record_text_list then read members of the object it returns.
 */
#include "core/commands/args.h"

#include "core/commands/strict_json.h"

namespace sorvik {

// Example wording: boolean `true`, integer `-3`, string "a\"b". A float dump such as "5" gains
// ".0" to read "5.0".
std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: {
            std::string s = v.dump();
            if (s.find_first_of(".eE") == std::string::npos) s += ".0";
            return "floating point `" + s + "`";
        }
        case Json::value_t::string:
            return "string " + to_json_text(v);
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// Example: invalid type: integer `5`, expected a string.
std::string type_mismatch(const Json& value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

const Json* ArgDecoder::find(std::string_view key) const {
    // Arguments that are not an object make every key look missing.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
}

Error ArgDecoder::missing(std::string_view key) const {
    return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

// The protocol's own English words (see not_found in dispatcher.cpp).
Error ArgDecoder::invalid(std::string_view key, const std::string& reason) const {
    // Example: invalid args `path` for command `open_archive`: followed by the reason.
    return Error{"invalid args `" + std::string(key) + "` for command `" + command_ +
                 "`: " + reason};
}

Result<std::string> ArgDecoder::text(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_string()) return invalid(key, type_mismatch(*v, "a string"));
    return v->get<std::string>();
}

Result<bool> ArgDecoder::flag(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_boolean()) return invalid(key, type_mismatch(*v, "a boolean"));
    return v->get<bool>();
}

// Only non-negative integers up to 4294967295 pass. 4294967296 and -1 get "invalid value", while
// 1.0 or "1" get a type mismatch.
Result<std::uint32_t> ArgDecoder::number(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n > 0xFFFFFFFFull)
            return invalid(key, "invalid value: " + describe_json_value(*v) + ", expected u32");
        return static_cast<std::uint32_t>(n);
    }
    if (v->is_number_integer())  // negative
        return invalid(key, "invalid value: " + describe_json_value(*v) + ", expected u32");
    return invalid(key, type_mismatch(*v, "u32"));
}

Result<std::optional<std::string>> ArgDecoder::optional_text(std::string_view key) const {
    const Json* v = find(key);
    // A null member is treated as absent, not as a wrong type.
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return invalid(key, type_mismatch(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> ArgDecoder::optional_flag(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<bool>();
    if (!v->is_boolean()) return invalid(key, type_mismatch(*v, "a boolean"));
    return std::optional<bool>(v->get<bool>());
}

namespace {

std::string expected_variants(std::initializer_list<std::string_view> variants) {
    std::string text;
    for (auto v : variants) {
        if (!text.empty()) text += ", ";
        text += "`" + std::string(v) + "`";
    }
    // One variant reads `a`; more read "one of `a`, `b`"; the match against them is exact and
    // case-sensitive.
    return variants.size() == 1 ? text : "one of " + text;
}

}  // namespace

Result<std::optional<std::string>> ArgDecoder::optional_choice(
    std::string_view key, std::initializer_list<std::string_view> variants) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return invalid(key, type_mismatch(*v, "a string"));
    const auto& given = v->get_ref<const std::string&>();
    for (auto variant : variants)
        if (given == variant) return std::optional<std::string>(given);
    return invalid(key, "unknown variant `" + given + "`, expected " + expected_variants(variants));
}

Result<std::string> ArgDecoder::choice(std::string_view key,
                                       std::initializer_list<std::string_view> variants) const {
    // Absence is checked first so it reads as a missing key; a member that is present but null
    // passes the check and is reported as null where a string was expected.
    if (!find(key)) return missing(key);
    auto got = optional_choice(key, variants);
    if (!got) return std::move(got).error();
    if (!got->has_value()) return invalid(key, type_mismatch(Json(nullptr), "a string"));
    return std::move(**got);
}

Result<std::optional<std::vector<std::string>>> ArgDecoder::optional_text_list(
    std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::vector<std::string>>();
    if (!v->is_array()) return invalid(key, type_mismatch(*v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v->size());
    // The first non-string item fails the whole list; an empty array is returned as an empty list,
    // not as absent.
    for (const auto& item : *v) {
        if (!item.is_string()) return invalid(key, type_mismatch(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(out));
}

// Only duplicates among the listed members are reported, and only when the marker holds an array.
// Members not listed are kept in the returned copy.
Result<Json> ArgDecoder::record(std::string_view key, std::string_view type_name,
                                std::initializer_list<std::string_view> members) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_object()) return invalid(key, type_mismatch(*v, "struct " + std::string(type_name)));
    // The marker's key can also arrive in the input itself, holding anything.
    auto dups = v->find(kDuplicateKeysMember);
    if (dups != v->end() && dups->is_array()) {
        for (const auto& d : *dups)
            for (auto m : members)
                if (d.is_string() && d.get_ref<const std::string&>() == m)
                    return invalid(key, "duplicate field `" + std::string(m) + "`");
    }
    for (auto m : members)
        if (!v->contains(std::string(m)))
            return invalid(key, "missing field `" + std::string(m) + "`");
    return *v;
}

// Errors here carry no key or command prefix, unlike ArgDecoder's.
Result<std::string> record_text(const Json& record, std::string_view member) {
    auto it = record.find(std::string(member));
    if (it == record.end()) return fail("missing field `" + std::string(member) + "`");
    if (!it->is_string()) return fail(type_mismatch(*it, "a string"));
    return it->get<std::string>();
}

// Fails on the first non-string item, naming its type.
Result<std::vector<std::string>> record_text_list(const Json& record, std::string_view member) {
    auto it = record.find(std::string(member));
    if (it == record.end()) return fail("missing field `" + std::string(member) + "`");
    if (!it->is_array()) return fail(type_mismatch(*it, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : *it) {
        if (!item.is_string()) return fail(type_mismatch(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace sorvik
