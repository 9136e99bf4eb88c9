/*
 * Chooses the platform's ShellIntegration (the registry-backed one on Windows, the freedesktop one
 * elsewhere), finds the running program's own path, and runs the start-up refresh on a detached
 * thread. registry_shell_apply and registry_shell_refresh both lock the mutex returned here, so on
 * Windows an apply and the background refresh cannot interleave.
 */
#include "shell/shell_integration.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include "shell/registry_shell.h"
#include "shell/windows/win_registry_store.h"
#else
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "engine/common/fs.h"
#include "shell/freedesktop.h"
#endif

namespace sorvik {

std::mutex& shell_integration_mutex() {
    // A function-local static, built on the first call and then shared by every caller.
    static std::mutex mutex;
    return mutex;
}

#ifdef _WIN32

std::unique_ptr<ShellIntegration> platform_shell_integration() {
    return std::make_unique<RegistryShellIntegration>(std::make_unique<WinRegistryStore>());
}

Result<std::string> own_program_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // When the buffer is too small, the call fills it completely and returns its size. So n ==
        // size means the path may be truncated, and the buffer doubles (for example 260 to 520)
        // and the call is repeated.
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return Error{win32_error_text(GetLastError())};
        if (n < path.size()) {
            path.resize(n);
            return wide_to_utf8(path);
        }
        path.resize(path.size() * 2);
    }
}

#else

std::unique_ptr<ShellIntegration> platform_shell_integration() {
    return std::make_unique<FreedesktopShellIntegration>(freedesktop_dirs_from_env());
}

Result<std::string> own_program_path() {
    std::vector<char> buffer(4096);
    for (;;) {
        // readlink writes no terminator and truncates silently, so a result that fills the buffer
        // is treated as possibly cut and the buffer is doubled.
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return Error{system_error_text(errno)};
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(n));
            // The window is started through the `sorvik` launcher beside it:
            // that is the program menus and file managers must start.
            constexpr std::string_view kWindow = "/sorvik-window";
            // The launcher is returned only when the path ends in "/sorvik-window" and an
            // executable "sorvik" sits in the same directory; otherwise the program's own path is
            // used.
            if (path.size() > kWindow.size() &&
                path.compare(path.size() - kWindow.size(), kWindow.size(), kWindow) == 0) {
                std::string launcher = path.substr(0, path.size() - kWindow.size()) + "/sorvik";
                if (::access(launcher.c_str(), X_OK) == 0) return launcher;
            }
            return path;
        }
        buffer.resize(buffer.size() * 2);
    }
}

#endif

void start_shell_refresh(const std::string& program_path) {
    // An empty path means the refresh is skipped.
    if (program_path.empty()) return;
    try {
        // The lambda owns its own copy of the path, and the thread is detached so start-up does
        // not wait for registry or file work. If the thread cannot be created, the
        // std::system_error is caught, reported on stderr, and the process aborts.
        std::thread([program_path] {
            auto shell = platform_shell_integration();
            shell->refresh(program_path);
        }).detach();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sorvik: cannot start the shell-integration refresh: %s\n", e.what());
        std::abort();
    }
}

}  // namespace sorvik
