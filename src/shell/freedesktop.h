// Shell integration on Linux desktops, following freedesktop.org:
//
// - Association: the desktop entry "org.sorvik.Sorvik.desktop" in the user's applications
//   folder, listing the archive MIME types, with actions for smart extract and
//   extract here, made the default for those types in the user's
//   mimeapps.list. The defaults it replaces are kept and put back when it is
//   switched off. Dolphin service menus and Nemo actions add the two extract
//   entries to archives' context menus.
// - Context menu: compress, compress as ZIP and compress as 7Z for GNOME Files
//   and Caja (scripts), Dolphin (a service menu) and Nemo (actions), on files,
//   folders and a folder's background.
// - State: $XDG_CONFIG_HOME/sorvik/shell.json holds the switches, the program
//   the entries start, the layout version and the backed-up defaults.
//
// Every entry starts the desktop app "sorvik" that sits beside the program
// applying the switches. Nothing is written outside $XDG_DATA_HOME and
// $XDG_CONFIG_HOME.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_integration.h"

namespace sorvik {

// Named after the desktop app's application id, so that desktops match its
// window to this entry.
inline constexpr const char* kDesktopId = "org.sorvik.Sorvik.desktop";
// 2: the Zstandard types joined the association.
inline constexpr int kFreedesktopLayout = 2;

struct FreedesktopDirs {
    std::string data_home;    // $XDG_DATA_HOME, default ~/.local/share
    std::string config_home;  // $XDG_CONFIG_HOME, default ~/.config
};

// The user's folders from HOME, XDG_DATA_HOME and XDG_CONFIG_HOME (relative
// values are ignored, as the base-directory rules say).
Result<FreedesktopDirs> freedesktop_dirs_from_env();

// The MIME types of the associated extensions, canonical names and common
// aliases, in the order of the extensions.
const std::vector<std::string>& archive_mime_types();

// The desktop app beside `program_path`: its folder joined with "sorvik".
std::string desktop_app_path(const std::string& program_path);

// One Exec argument quoted by the desktop entry rules (double quotes,
// backslash before " ` $ and \, "%%" for "%"), before key-file escaping.
std::string desktop_exec_quote(std::string_view arg);
// A POSIX shell word in single quotes.
std::string shell_quote(std::string_view arg);

class FreedesktopShellIntegration : public ShellIntegration {
public:
    using Notifier = std::function<void(const FreedesktopDirs&)>;

    // `notify` runs after every apply (by default it refreshes the desktop
    // database of the applications folder when update-desktop-database exists).
    explicit FreedesktopShellIntegration(Result<FreedesktopDirs> dirs,
                                         Notifier notify = default_notifier());

    const char* platform() const override { return "linux"; }
    ShellSwitches get() override;
    Status apply(const std::string& program_path, ShellSwitches switches) override;
    void refresh(const std::string& program_path) override;

    static Notifier default_notifier();

    // Where things go, for tests.
    std::string desktop_entry_path() const;
    std::string mimeapps_path() const;
    std::string state_path() const;

private:
    Status apply_locked(const std::string& app, ShellSwitches switches);

    Result<FreedesktopDirs> dirs_;
    Notifier notify_;
};

}  // namespace sorvik
