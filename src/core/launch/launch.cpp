/*
 * Turns command-line arguments into a LaunchRequest and a LaunchRequest into the JSON sent to the
 * page. parse_command_line takes the first argument starting with "--" as the switch, drops every
 * other argument starting with '-', and keeps the rest as paths; resolve_relative_args joins
 * relative paths to a working folder.
 */
#include "core/launch/launch.h"

#include "engine/common/utf8.h"

namespace sorvik {

std::string_view launch_type_text(LaunchKind kind) {
    switch (kind) {
        case LaunchKind::Open:
            return "open";
        case LaunchKind::Extract:
            return "extract";
        case LaunchKind::ExtractHere:
            return "extract-here";
        case LaunchKind::Compress:
            return "compress";
        case LaunchKind::CompressZip:
            return "compress-zip";
        case LaunchKind::Compress7z:
            return "compress-7z";
    }
    // Reached only for a value outside the listed kinds.
    return "open";
}

Json LaunchRequest::to_json() const {
    Json j;
    j["type"] = launch_type_text(kind);
    j["paths"] = paths;
    return j;
}

std::vector<std::string> resolve_relative_args(const std::vector<std::string>& args,
                                               const std::string& cwd) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const std::string& arg : args) {
        // Empty arguments, switches, absolute paths, and everything when no working folder is
        // known, pass through unchanged.
        if (arg.empty() || arg.front() == '-' || arg.front() == '/' || cwd.empty()) {
            out.push_back(arg);
            continue;
        }
        std::string base = cwd;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        std::string rel = arg;
        while (rel.starts_with("./")) rel.erase(0, 2);
        out.push_back(base == "/" ? "/" + rel : base + "/" + rel);
    }
    return out;
}

std::optional<LaunchRequest> parse_command_line(const std::vector<std::string>& args) {
    std::optional<std::string> switch_arg;
    std::vector<std::string> paths;
    for (const auto& raw : args) {
        std::string arg = is_valid_utf8(raw) ? raw : to_valid_utf8(raw);
        // Only the first "--" argument is the switch; later ones are dropped by the next check. An
        // unknown switch leaves the kind Open.
        if (!switch_arg && arg.starts_with("--")) {
            switch_arg = arg;
            continue;
        }
        if (arg.empty() || arg.front() == '-') continue;
        paths.push_back(std::move(arg));
    }
    // Without paths there is no request, whatever the switch.
    if (paths.empty()) return std::nullopt;
    LaunchRequest request;
    request.paths = std::move(paths);
    if (switch_arg) {
        const std::string& s = *switch_arg;
        if (s == "--extract")
            request.kind = LaunchKind::Extract;
        else if (s == "--extract-here")
            request.kind = LaunchKind::ExtractHere;
        else if (s == "--compress")
            request.kind = LaunchKind::Compress;
        else if (s == "--compress-zip")
            request.kind = LaunchKind::CompressZip;
        else if (s == "--compress-7z")
            request.kind = LaunchKind::Compress7z;
    }
    return request;
}

}  // namespace sorvik
