// Launch requests: what a command line asks the app to do, and the start-up
// request kept for the page.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tasks/json.h"

namespace sorvik {

enum class LaunchKind { Open, Extract, ExtractHere, Compress, CompressZip, Compress7z };

inline constexpr const char* kLaunchActionEvent = "launch-action";

std::string_view launch_type_text(LaunchKind kind);

struct LaunchRequest {
    LaunchKind kind = LaunchKind::Open;
    std::vector<std::string> paths;  // at least one

    Json to_json() const;  // {"type", "paths"}
};

// Parses the arguments after the program's own path. Arguments that are not
// valid UTF-8 are repaired with U+FFFD first.
std::optional<LaunchRequest> parse_command_line(const std::vector<std::string>& args);

// The arguments with every relative path made absolute against `cwd` (the
// working folder of the process that was started with them). Switches
// (anything starting with '-') and empty arguments stay as they are.
std::vector<std::string> resolve_relative_args(const std::vector<std::string>& args,
                                               const std::string& cwd);

// The start-up request, set once and read under a lock.
class PendingLaunch {
public:
    explicit PendingLaunch(std::optional<LaunchRequest> request = std::nullopt)
        : request_(std::move(request)) {}
    std::optional<LaunchRequest> get() const {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<LaunchRequest> request_;
};

}  // namespace sorvik
