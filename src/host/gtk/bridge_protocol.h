// The wire form between the script injected into the page and the desktop
// host: messages the page posts, and the script snippets the host runs in the
// page to answer them and to deliver events. Pure text and JSON: no GTK here,
// so that another platform's host can reuse it and tests need no display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/dispatcher.h"
#include "core/tasks/json.h"
#include "engine/common/result.h"

namespace sorvik::gtkhost {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" matches any name
};

// Options of the native open and save dialogs.
struct DialogOptions {
    std::string title;
    bool multiple = false;   // open: several files may be picked
    bool directory = false;  // open: pick folders instead of files
    std::vector<FileFilter> filters;
    std::optional<std::string> default_path;  // open: a folder; save: the full suggested path
};

enum class MessageKind { Invoke, OpenDialog, SaveDialog, DragWindow, Invalid };

// One message from the page. `serial` is there for the kinds that expect an
// answer; an Invalid message with a serial is answered with `error`.
struct BridgeMessage {
    MessageKind kind = MessageKind::Invalid;
    std::optional<std::uint64_t> serial;
    std::string cmd;  // Invoke
    Json args;        // Invoke: always an object
    DialogOptions dialog;
    std::string error;  // Invalid
};

BridgeMessage parse_bridge_message(std::string_view text);

// Decodes dialog options; members that are absent or null take their defaults.
Result<DialogOptions> parse_dialog_options(const Json& options);

// JSON as a JavaScript expression (JSON text, with U+2028 and U+2029 escaped).
std::string js_literal(const Json& value);

// Settles the page's pending request `serial`: fulfilled with `value` when ok,
// otherwise rejected with `value` (the message string).
std::string resolve_script(std::uint64_t serial, bool ok, const Json& value);

// Rejects the page's pending request `serial` with a command's failure: its
// words from the catalogue and its kind (error_kind_name) as a fourth
// argument, which the injected script hands on as {message, kind}.
std::string reject_script(std::uint64_t serial, const Error& error);

// The same for an answer given as JSON text in pieces (the listing of a large
// archive): the script is written straight from the pieces, so the text is
// held once and never parsed into a tree on its way to the page.
std::string resolve_script_text(std::uint64_t serial, const JsonWriter& value);

struct PageEvent {
    std::string name;
    Json payload;
};

// Delivers the events in order to the page's listeners (one script per batch).
std::string emit_script(const std::vector<PageEvent>& events);

// A case-insensitive file-name pattern for an extension: "zip" -> "*.[zZ][iI][pP]".
// Empty when the extension cannot be used as one ("", or glob characters).
std::string extension_pattern(std::string_view extension);

}  // namespace sorvik::gtkhost
