// The command-line parser on arbitrary argument lists (NUL-separated in the
// input): it answers nothing or a request with at least one path, each path
// valid UTF-8, and the request serialises to JSON.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/launch/launch.h"
#include "engine/common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    while (!in.empty()) {
        const std::size_t end = in.find('\0');
        args.emplace_back(in.substr(0, end));
        if (end == std::string_view::npos) break;
        in.remove_prefix(end + 1);
    }
    auto request = sorvik::parse_command_line(args);
    if (!request) return 0;
    if (request->paths.empty()) std::abort();
    for (const auto& p : request->paths)
        if (!sorvik::is_valid_utf8(p)) std::abort();
    (void)request->to_json().dump();  // throws on invalid UTF-8
    return 0;
}
