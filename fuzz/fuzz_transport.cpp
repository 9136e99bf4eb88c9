// The two request transports on hostile input: the JSON-lines reader and
// request decoder of `sorvik-cli rpc`, and the window bridge's message
// parser. Small inputs grow into huge and deep lines: the first byte picks a
// way to repeat a piece of the input (so that a few bytes stand for a line
// nested thousands deep, or one past the reader's limit), the rest is read
// as request lines. Every line must be answered by a request or a non-empty
// "invalid request: ..." message, and nothing may crash or throw.
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "core/commands/strict_json.h"
#include "host/gtk/bridge_protocol.h"
#include "host/rpc/rpc_lines.h"

namespace {

using namespace sorvik;

// The reader's limit here is small so that the refusing path runs often; the
// real limit is the same code with a larger number.
constexpr std::size_t kLimit = 4096;

void check(bool condition) {
    if (!condition) std::abort();
}

// byte 0: low 2 bits pick the shape, the rest a repeat count.
std::string grow(std::string_view data) {
    if (data.size() < 2) return std::string(data);
    const unsigned mode = static_cast<unsigned char>(data[0]) & 3u;
    const std::size_t count = (static_cast<unsigned char>(data[0]) >> 2) * 1024u + 1u;
    const std::size_t split = static_cast<unsigned char>(data[1]) % (data.size() - 1) + 2;
    std::string_view unit = data.substr(2, split > data.size() ? 0 : split - 2);
    std::string_view tail = data.substr(std::min(split, data.size()));
    if (mode == 0 || unit.empty()) return std::string(data.substr(2));
    std::string out;
    if (mode == 3) out = R"({"id":1,"cmd":"x","args":{"x":)";
    for (std::size_t i = 0; i < count && out.size() < (std::size_t{1} << 20); ++i) out += unit;
    const std::size_t opened = out.size();
    out += tail;
    if (mode == 2)  // then close what the repeats opened, in reverse
        for (std::size_t i = opened; i-- > 0;)
            if (out[i] == '[' || out[i] == '{') out += out[i] == '[' ? ']' : '}';
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string input = grow(std::string_view(reinterpret_cast<const char*>(bytes), size));

    // The lines as `sorvik-cli rpc` reads them, in small pieces.
    std::istringstream in(input);
    LineReader reader(in, kLimit, 61);
    std::string line;
    std::size_t lines = 0;
    for (;;) {
        const auto status = reader.next(line);
        if (status == LineReader::Status::End) break;
        check(++lines <= input.size() + 1);
        if (status == LineReader::Status::TooLong) {
            check(line.empty());
            continue;
        }
        check(line.size() <= kLimit && line.find('\n') == std::string::npos);
        if (blank_line(line)) continue;
        Json id;
        auto request = parse_rpc_request(line, id);
        if (request) {
            check(request->args.is_object());
            (void)to_json_text(strip_duplicate_markers(request->args));
        } else {
            check(request.message().starts_with("invalid request: "));
            check(request.message().size() > 17);
        }
    }

    // The whole input as one bridge message.
    auto message = gtkhost::parse_bridge_message(input);
    if (message.kind == gtkhost::MessageKind::Invalid) {
        check(message.error.starts_with("invalid request: "));
    } else if (message.kind == gtkhost::MessageKind::Invoke) {
        check(message.args.is_object());
        (void)gtkhost::js_literal(message.args);
    }
    return 0;
}
