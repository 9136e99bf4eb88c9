/*
 * Turns the text messages the page posts into BridgeMessage values, and builds the JavaScript
 * snippets that answer them or deliver events. parse_bridge_message caps the size, parses strict
 * JSON and then branches on "kind", using the small member readers for optional strings, flags and
 * filters. Every failure becomes an Invalid message, and it carries the serial whenever one could
 * be read, so the host can reject that request. The script builders pass JSON through js_literal
 * or escape the whole script, so U+2028 and U+2029 never reach the page raw.
 */
#include "host/gtk/bridge_protocol.h"

#include "core/commands/strict_json.h"
#include "core/texts/error_texts.h"

namespace sorvik::gtkhost {

namespace {

// Serials are positive integers the page script counts up; JSON numbers reach
// us as integers or, past 2^63, as doubles, which are refused.
std::optional<std::uint64_t> read_serial(const Json& message) {
    auto it = message.find("serial");
    if (it == message.end()) return std::nullopt;
    // An unsigned value is taken as it is, and a signed one only when it is not negative, so -1 or
    // a non-integer gives no serial.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

BridgeMessage invalid(std::optional<std::uint64_t> serial, std::string reason) {
    BridgeMessage m;
    m.kind = MessageKind::Invalid;
    m.serial = serial;
    // For example, invalid(7, "missing serial") carries serial 7 and the error "invalid request:
    // missing serial".
    m.error = "invalid request: " + std::move(reason);
    return m;
}

Result<std::string> text_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    // Absent and null both read as the empty string, so a caller cannot tell them apart from an
    // explicit "".
    if (it == obj.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(std::string("\"") + key + "\" must be a string");
    return it->get<std::string>();
}

Result<bool> flag_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    // Absent or null means false, and a string such as "true" is refused rather than converted.
    if (it == obj.end() || it->is_null()) return false;
    if (!it->is_boolean()) return fail(std::string("\"") + key + "\" must be true or false");
    return it->get<bool>();
}

Result<std::vector<FileFilter>> filters_member(const Json& obj) {
    std::vector<FileFilter> filters;
    auto it = obj.find("filters");
    if (it == obj.end() || it->is_null()) return filters;
    if (!it->is_array()) return fail("\"filters\" must be an array");
    for (const Json& f : *it) {
        // One bad filter fails the whole list, so no partial list is ever returned.
        if (!f.is_object()) return fail("a filter must be an object");
        FileFilter filter;
        auto name = text_member(f, "name");
        if (!name) return std::move(name).error();
        filter.name = *name;
        auto exts = f.find("extensions");
        if (exts != f.end() && !exts->is_null()) {
            if (!exts->is_array()) return fail("\"extensions\" must be an array of strings");
            for (const Json& e : *exts) {
                if (!e.is_string()) return fail("\"extensions\" must be an array of strings");
                std::string ext = e.get<std::string>();
                // Only one leading dot is removed, so ".zip" and "zip" both become "zip". A "." or
                // "" leaves nothing and is skipped, so [".zip", "", "tar"] gives ["zip", "tar"].
                if (ext.starts_with(".")) ext.erase(0, 1);
                if (!ext.empty()) filter.extensions.push_back(std::move(ext));
            }
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

// The serial of a message too long to parse: the bridge script writes it as
// the first member, `{"serial":N,...`, so it can be read without a parse.
std::optional<std::uint64_t> leading_serial(std::string_view text) {
    constexpr std::string_view prefix = "{\"serial\":";
    if (!text.starts_with(prefix)) return std::nullopt;
    std::uint64_t serial = 0;
    std::size_t i = prefix.size();
    const std::size_t start = i;
    // At most 16 digits are read, which keeps serial * 10 well inside 64 bits. A 17th digit then
    // fails the ',' or '}' check below.
    for (; i < text.size() && i - start < 16 && text[i] >= '0' && text[i] <= '9'; ++i)
        serial = serial * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Any of these gives no serial: no digits, text that ends right after the digits, or another
    // character after them. For example, {"serial":42,"kind"... gives 42.
    if (i == start || i >= text.size() || (text[i] != ',' && text[i] != '}')) return std::nullopt;
    return serial;
}

}  // namespace

Result<DialogOptions> parse_dialog_options(const Json& options) {
    DialogOptions out;
    if (options.is_null()) return out;
    if (!options.is_object()) return fail("dialog options must be an object");
    auto title = text_member(options, "title");
    if (!title) return std::move(title).error();
    out.title = *title;
    auto multiple = flag_member(options, "multiple");
    if (!multiple) return std::move(multiple).error();
    out.multiple = *multiple;
    auto directory = flag_member(options, "directory");
    if (!directory) return std::move(directory).error();
    out.directory = *directory;
    auto filters = filters_member(options);
    if (!filters) return std::move(filters).error();
    out.filters = std::move(*filters);
    auto def = text_member(options, "defaultPath");
    if (!def) return std::move(def).error();
    // An empty defaultPath leaves default_path unset, the same as an absent one.
    if (!def->empty()) out.default_path = *def;
    return out;
}

BridgeMessage parse_bridge_message(std::string_view text) {
    // Oversized text is never parsed, but a serial at its start still lets the page's request be
    // rejected.
    if (text.size() > kMaxRequestBytes) return invalid(leading_serial(text), kRequestTooLong);
    auto parsed = parse_json_strict(text);
    // Up to the serial check, failures carry no serial, so the host sends them no answer. An
    // absent "kind" reads as empty and ends in the unknown-kind error once a serial is found.
    if (!parsed) return invalid(std::nullopt, parsed.message());
    const Json& message = *parsed;
    if (!message.is_object()) return invalid(std::nullopt, "expected a JSON object");
    auto kind = text_member(message, "kind");
    if (!kind) return invalid(std::nullopt, kind.message());
    // drag-window needs no answer, so it is accepted without a serial.
    if (*kind == "drag-window") {
        BridgeMessage m;
        m.kind = MessageKind::DragWindow;
        return m;
    }
    auto serial = read_serial(message);
    if (!serial) return invalid(std::nullopt, "missing serial");

    if (*kind == "invoke") {
        auto cmd = message.find("cmd");
        if (cmd == message.end() || !cmd->is_string())
            return invalid(serial, "missing string member \"cmd\"");
        BridgeMessage m;
        m.kind = MessageKind::Invoke;
        m.serial = serial;
        m.cmd = cmd->get<std::string>();
        // args defaults to an empty object, so an Invoke message always carries an object.
        m.args = Json::object();
        auto args = message.find("args");
        if (args != message.end() && !args->is_null()) {
            if (!args->is_object()) return invalid(serial, "\"args\" must be an object");
            m.args = *args;
        }
        return m;
    }
    if (*kind == "dialog") {
        auto type = text_member(message, "type");
        // A type that is not a string fails text_member and gets the same message as an unknown
        // type.
        if (!type || (*type != "open" && *type != "save"))
            return invalid(serial, "dialog type must be \"open\" or \"save\"");
        auto opts = message.find("options");
        // A missing options member is passed as null, which parse_dialog_options turns into the
        // defaults.
        auto options = parse_dialog_options(opts == message.end() ? Json() : *opts);
        if (!options) return invalid(serial, options.message());
        BridgeMessage m;
        m.kind = *type == "open" ? MessageKind::OpenDialog : MessageKind::SaveDialog;
        m.serial = serial;
        m.dialog = std::move(*options);
        return m;
    }
    return invalid(serial, "unknown kind \"" + *kind + "\"");
}

namespace {

// JSON allows the two line separators raw inside strings; older script
// parsers do not, so they travel escaped. Text without them (nearly all) is
// given back as it is.
std::string escape_line_separators(std::string text) {
    if (text.find("\xE2\x80\xA8") == std::string::npos &&
        text.find("\xE2\x80\xA9") == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size() + 64);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace

std::string js_literal(const Json& value) {
    return escape_line_separators(to_json_text(strip_duplicate_markers(value)));
}

std::string resolve_script(std::uint64_t serial, bool ok, const Json& value) {
    // The leading window.__sorvikResolve&& makes the script do nothing when the page has no
    // resolver. For example, resolve_script(5, true, Json(1)) gives
    // window.__sorvikResolve&&window.__sorvikResolve(5,true,1);
    return "window.__sorvikResolve&&window.__sorvikResolve(" + std::to_string(serial) + "," +
           (ok ? "true" : "false") + "," + js_literal(value) + ");";
}

std::string reject_script(std::uint64_t serial, const Error& error) {
    return "window.__sorvikResolve&&window.__sorvikResolve(" + std::to_string(serial) + ",false," +
           js_literal(Json(error_text(error))) + "," +
           js_literal(Json(error_kind_name(error.kind))) + ");";
}

std::string resolve_script_text(std::uint64_t serial, const JsonWriter& value) {
    std::string script =
        "window.__sorvikResolve&&window.__sorvikResolve(" + std::to_string(serial) + ",true,";
    // The writer hands over its text in pieces, which are appended in order. The separators are
    // escaped afterwards over the whole script; the fixed parts of the script contain none.
    value([&script](std::string_view piece) { script.append(piece); });
    script += ");";
    return escape_line_separators(std::move(script));
}

std::string emit_script(const std::vector<PageEvent>& events) {
    // One guard covers the whole batch, so no event runs when the page has no emitter. An empty
    // list yields if(window.__sorvikEmit){}.
    std::string script = "if(window.__sorvikEmit){";
    for (const PageEvent& e : events)
        script +=
            "window.__sorvikEmit(" + js_literal(Json(e.name)) + "," + js_literal(e.payload) + ");";
    script += "}";
    return script;
}

std::string extension_pattern(std::string_view extension) {
    if (extension == "*") return "*";
    if (extension.empty()) return {};
    std::string pattern = "*.";
    for (char c : extension) {
        // Glob characters or a slash would change what the pattern matches, so the whole extension
        // is refused.
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || c == '/') return {};
        if (c >= 'a' && c <= 'z') {
            pattern += '[';
            pattern += c;
            pattern += static_cast<char>(c - 'a' + 'A');
            pattern += ']';
        } else if (c >= 'A' && c <= 'Z') {
            pattern += '[';
            pattern += static_cast<char>(c - 'A' + 'a');
            pattern += c;
            pattern += ']';
        } else {
            // Only ASCII letters are folded, and digits, dots and other bytes are kept as they
            // are. "7z" gives "*.7[zZ]", and "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]".
            pattern += c;
        }
    }
    return pattern;
}

}  // namespace sorvik::gtkhost
