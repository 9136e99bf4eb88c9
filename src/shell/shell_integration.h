// Shell integration: making Sorvik the default program for archives and
// adding "compress" entries to the file manager's context menu, per user.
// Windows keeps it in the registry under HKEY_CURRENT_USER; Linux in the
// freedesktop.org places (desktop entries, mimeapps.list, file-manager menus).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/common/result.h"

namespace sorvik {

struct ShellSwitches {
    bool association = false;
    bool context_menu = false;
};

class ShellIntegration {
public:
    virtual ~ShellIntegration() = default;
    // "windows" or "linux".
    virtual const char* platform() const = 0;
    // What is on now; anything missing or unreadable counts as off.
    virtual ShellSwitches get() = 0;
    // Writes or removes the entries for the running program at
    // `program_path`. Turning on stops at the first failure, whose message is
    // the one the user sees; turning off is best effort.
    virtual Status apply(const std::string& program_path, ShellSwitches switches) = 0;
    // Start-up check: rewrites the entries when the program moved or the
    // layout of the entries changed. Reports nothing.
    virtual void refresh(const std::string& program_path) = 0;
};

// One lock for every change, so the start-up refresh and a change from the
// settings never interleave their writes.
std::mutex& shell_integration_mutex();

// The integration of the platform this build runs on, for the current user.
std::unique_ptr<ShellIntegration> platform_shell_integration();

// The running program's own full path, or the system's reason why not.
Result<std::string> own_program_path();

// Start-up step: runs the refresh for `program_path` on one background thread
// and returns without waiting. An empty path skips the step. If the thread
// cannot be started the process ends with a fatal error.
void start_shell_refresh(const std::string& program_path);

}  // namespace sorvik
