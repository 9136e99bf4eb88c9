/*
 * Writes and removes the user-level desktop integration files that follow freedesktop.org
 * conventions. The association adds a desktop entry, an icon and extract menus; the context menu
 * adds compress scripts, a service menu and action files; all of these are rendered from the two
 * action tables. apply takes the lock from shell_integration_mutex() and calls apply_locked, which
 * writes or removes the files and edits mimeapps.list. Turning the association on makes the entry
 * the default for every archive MIME type and keeps the replaced defaults in a JSON state file;
 * turning it off puts them back. get reads the switches back and checks them against
 * mimeapps.list, and refresh reapplies the stored switches when the program has moved or the
 * layout number has changed. Every write goes through write_file_atomic.
 */
#include "shell/freedesktop.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"
#include "engine/formats/format_table.h"
#include "shell/app_icon.h"
#include "shell/keyfile.h"

// Declared here so posix_spawnp can pass the current environment on to the child it starts.
extern char** environ;

namespace sorvik {

namespace {

using StateJson = nlohmann::ordered_json;

constexpr const char* kWriteFailed = "写入注册表失败:";
constexpr const char* kDefaultsGroup = "Default Applications";
constexpr const char* kAddedGroup = "Added Associations";
constexpr const char* kRemovedGroup = "Removed Associations";
constexpr const char* kIcon = kAppIconName;

// `id` names the action groups and files, `text` is the menu label (and the script's file name),
// and `launch_switch` is the command-line switch passed to the app.
struct Action {
    const char* id;
    const char* text;
    const char* launch_switch;
};

constexpr Action kExtractActions[] = {
    {"extract-here", "sorvik 解压到当前文件夹", "--extract-here"},
    {"extract-smart", "sorvik 智能解压", "--extract"},
};

constexpr Action kCompressActions[] = {
    {"compress", "用 sorvik 压缩…", "--compress"},
    {"compresszip", "sorvik 压缩为 ZIP", "--compress-zip"},
    {"compress7z", "sorvik 压缩为 7Z", "--compress-7z"},
};

// Scripts and service menus are written 0755 by their callers. Other files use 0644.
struct EntryFile {
    std::string path;
    std::string content;
    mode_t mode = 0644;
};

// Every message starts with the path it concerns, e.g. "/x/y: <reason>".
Error failure(const std::string& path, const std::string& reason) {
    return Error{path + ": " + reason};
}

Error errno_failure(const std::string& path) {
    return failure(path, system_error_text(errno));
}

// Reads 16 KiB blocks until read returns 0. Any open or read error becomes a failure naming the
// path.
Result<std::string> read_whole_file(const std::string& path) {
    auto file = File::open_read(path);
    if (!file) return failure(path, file.message());
    std::string text;
    char buffer[16384];
    for (;;) {
        auto n = file->read(buffer, sizeof buffer);
        if (!n) return failure(path, n.message());
        if (*n == 0) break;
        text.append(buffer, *n);
    }
    return text;
}

// Replaces the file in one step: a reader sees the old or the new content,
// never half of it. A symbolic link at `path` is replaced, not followed.
Status write_file_atomic(const std::string& path, const std::string& content, mode_t mode) {
    // The folder is created first because mkostemp needs it to exist. The temp file sits in the
    // same folder so that rename replaces the target within one filesystem.
    const std::string dir = parent_path(path);
    if (auto made = create_directories(dir); !made) return failure(dir, made.message());
    // mkostemp overwrites the XXXXXX in place, which is why temp.data() is passed and not a copy.
    // The leading dot hides the temp file from plain listings.
    std::string temp = dir + "/." + file_name(path) + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno_failure(path);
    File file(fd);
    Status done;
    // fchmod is needed because mkostemp creates the file with mode 0600.
    if (auto w = file.write_all(content.data(), content.size()); !w)
        done = failure(path, w.message());
    else if (::fchmod(file.fd(), mode) != 0)
        done = errno_failure(path);
    // The descriptor is closed before the rename or unlink, whether or not the write succeeded.
    file.close();
    if (done && ::rename(temp.c_str(), path.c_str()) != 0) done = errno_failure(path);
    // On any failure the temp file is deleted and the target keeps its old content.
    if (!done) ::unlink(temp.c_str());
    return done;
}

// Errors are ignored, so removing a file that does not exist is not a failure.
void remove_file(const std::string& path) {
    ::unlink(path.c_str());
}

// Each type is followed by ";" as key-file lists require, e.g. "a/b;c/d;".
std::string mime_list() {
    std::string out;
    for (const auto& type : archive_mime_types()) out += type + ";";
    return out;
}

// "Exec=" value starting the app with a switch and a field code.
std::string exec_value(const std::string& app, std::string_view args) {
    // The argument is quoted by the desktop entry rules first and key-file escaped last. For
    // example, /opt/a$b/sorvik becomes "/opt/a\$b/sorvik" before the escaping.
    std::string line = desktop_exec_quote(app);
    if (!args.empty()) line += " " + std::string(args);
    return keyfile_escape(line);
}

// The main Exec takes one file (%f), while each action takes the whole selection (%F). The layout
// number lets refresh spot entries written by an older layout.
std::string desktop_entry(const std::string& app) {
    std::string s =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.5\n"
        "Name=Sorvik 索维克\n"
        "GenericName=压缩包管理器\n"
        "Comment=查看、解压与创建压缩包\n"
        "Icon=" +
        std::string(kIcon) +
        "\n"
        "Exec=" +
        exec_value(app, "%f") +
        "\n"
        "Terminal=false\n"
        "StartupNotify=true\n"
        "Categories=Utility;Archiving;Compression;\n"
        "MimeType=" +
        mime_list() +
        "\n"
        "Actions=extract-here;extract-smart;\n"
        "X-Sorvik-Layout=" +
        std::to_string(kFreedesktopLayout) + "\n";
    // Each group name "Desktop Action <id>" must match an id listed in the Actions key above.
    for (const Action& a : kExtractActions) {
        s += "\n[Desktop Action " + std::string(a.id) + "]\n";
        s += "Name=" + std::string(a.text) + "\n";
        s += "Exec=" + exec_value(app, std::string(a.launch_switch) + " %F") + "\n";
    }
    return s;
}

// A KDE service menu (Dolphin, Konqueror) with the given actions.
template <std::size_t N>
std::string service_menu(const std::string& app, const std::string& mime_types,
                         const Action (&actions)[N]) {
    // The "sorvik-" prefix appears in both the Actions list and the group headers, so the two must
    // stay in step.
    std::string ids;
    for (const Action& a : actions) ids += "sorvik-" + std::string(a.id) + ";";
    std::string s =
        "[Desktop Entry]\n"
        "Type=Service\n"
        "MimeType=" +
        mime_types +
        "\n"
        "Actions=" +
        ids +
        "\n"
        "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
        "X-KDE-Priority=TopLevel\n"
        "X-Sorvik-Layout=" +
        std::to_string(kFreedesktopLayout) + "\n";
    for (const Action& a : actions) {
        s += "\n[Desktop Action sorvik-" + std::string(a.id) + "]\n";
        s += "Name=" + std::string(a.text) + "\n";
        s += "Icon=" + std::string(kIcon) + "\n";
        s += "Exec=" + exec_value(app, std::string(a.launch_switch) + " %F") + "\n";
    }
    return s;
}

// A Nemo action. Nemo splits its Exec line like a shell, so the program is
// a single-quoted shell word; "Quote=double" puts each selected path in
// double quotes.
std::string nemo_action(const std::string& app, const Action& a, std::string_view selection,
                        std::string_view match, std::string_view field) {
    // `selection` and `match` vary by caller: "notnone" with %F for selected items, and "none"
    // with %P for a folder's background. `match` is written as a whole line after Selection.
    return "[Nemo Action]\n"
           "Name=" +
           std::string(a.text) +
           "\n"
           "Comment=" +
           std::string(a.text) +
           "\n"
           "Exec=" +
           keyfile_escape(shell_quote(app) + " " + a.launch_switch + " " + std::string(field)) +
           "\n"
           "Icon-Name=" +
           std::string(kIcon) +
           "\n"
           "Selection=" +
           std::string(selection) + "\n" + std::string(match) +
           "\n"
           "Quote=double\n";
}

// A GNOME Files / Caja script: the file managers pass the selected items as
// arguments with the working directory set to the folder shown; with nothing
// selected the folder itself is the target.
std::string file_manager_script(const std::string& app, const Action& a) {
    // The loop rebuilds "$@" in place: it appends each converted path and shifts off the original,
    // so after n rounds only converted paths remain, in order. With arguments "a" and "/b" in /x,
    // the app gets "/x/a" "/b".
    return "#!/bin/sh\n"
           "# " +
           std::string(a.text) +
           " (Sorvik; switching its context menu off removes this file)\n"
           "if [ \"$#\" -eq 0 ]; then\n"
           "    set -- \"$(pwd)\"\n"
           "fi\n"
           "for f do\n"
           "    case $f in\n"
           "        /*) ;;\n"
           "        *) f=\"$(pwd)/$f\" ;;\n"
           "    esac\n"
           "    set -- \"$@\" \"$f\"\n"
           "    shift\n"
           "done\n"
           "exec " +
           shell_quote(app) + " " + a.launch_switch + " \"$@\"\n";
}

// Everything lives under data_home. The service menu is written 0755, and each extract action gets
// its own action file limited to the archive MIME types.
std::vector<EntryFile> association_files(const FreedesktopDirs& d, const std::string& app) {
    std::vector<EntryFile> files;
    files.push_back({d.data_home + "/applications/" + kDesktopId, desktop_entry(app), 0644});
    files.push_back({d.data_home + "/icons/hicolor/scalable/apps/" + kAppIconName + ".svg",
                     std::string(kAppIconSvg), 0644});
    files.push_back({d.data_home + "/kio/servicemenus/sorvik-extract.desktop",
                     service_menu(app, mime_list(), kExtractActions), 0755});
    for (const Action& a : kExtractActions)
        files.push_back({d.data_home + "/nemo/actions/sorvik-" + a.id + ".nemo_action",
                         nemo_action(app, a, "notnone", "Mimetypes=" + mime_list(), "%F"), 0644});
    return files;
}

// Scripts are named by the action's text, once under data_home and once under config_home. Every
// compress action also gets a background action file with selection "none" and field %P.
std::vector<EntryFile> context_menu_files(const FreedesktopDirs& d, const std::string& app) {
    std::vector<EntryFile> files;
    for (const Action& a : kCompressActions) {
        files.push_back(
            {d.data_home + "/nautilus/scripts/" + a.text, file_manager_script(app, a), 0755});
        files.push_back(
            {d.config_home + "/caja/scripts/" + a.text, file_manager_script(app, a), 0755});
    }
    files.push_back({d.data_home + "/kio/servicemenus/sorvik-compress.desktop",
                     service_menu(app, "all/all;", kCompressActions), 0755});
    for (const Action& a : kCompressActions) {
        const std::string base = d.data_home + "/nemo/actions/sorvik-" + a.id;
        files.push_back(
            {base + ".nemo_action", nemo_action(app, a, "notnone", "Extensions=any;", "%F"), 0644});
        files.push_back({base + "-background.nemo_action",
                         nemo_action(app, a, "none", "Extensions=any;", "%P"), 0644});
    }
    return files;
}

// Stops at the first failure. Files already written stay in place, and the caller reports the
// error.
Status write_files(const std::vector<EntryFile>& files) {
    for (const auto& f : files)
        if (auto s = write_file_atomic(f.path, f.content, f.mode); !s) return s;
    return {};
}

// Errors are ignored, so it can run whether or not the files exist.
void remove_files(const std::vector<EntryFile>& files) {
    for (const auto& f : files) remove_file(f.path);
}

// Sorvik counts as the default only when it comes first. For example,
// "org.sorvik.Sorvik.desktop;other.desktop;" is true, and the reverse order is false.
bool first_is_sorvik(const std::optional<std::string>& value) {
    if (!value) return false;
    auto items = split_list(*value);
    return !items.empty() && items.front() == kDesktopId;
}

// Removes Sorvik from one list entry; an entry left empty goes.
void remove_from_list(KeyFile& file, std::string_view group, const std::string& key) {
    // A missing key, or a list without Sorvik, leaves the file untouched, so no change is recorded
    // for it.
    auto value = file.get(group, key);
    if (!value) return;
    auto items = split_list(*value);
    auto kept = items;
    std::erase(kept, std::string(kDesktopId));
    if (kept.size() == items.size()) return;
    if (kept.empty())
        file.erase(group, key);
    else
        file.set(group, key, join_list(kept));
}

// The stored state; a missing or damaged file reads as empty.
StateJson load_state(const std::string& path) {
    // parse runs with exceptions off, so bad JSON comes back as a discarded value and is treated
    // like a missing file.
    auto text = read_whole_file(path);
    if (!text) return StateJson::object();
    StateJson state = StateJson::parse(*text, nullptr, false);
    if (state.is_discarded() || !state.is_object()) return StateJson::object();
    return state;
}

std::uint32_t state_number(const StateJson& state, const char* name) {
    auto it = state.find(name);
    // A missing value, or one that is not an unsigned number (a string, a negative number), reads
    // as 0, which every caller treats as off.
    if (it == state.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint32_t>();
}

// Pretty-printed with a two-space indent and a trailing newline.
Status save_state(const std::string& path, const StateJson& state) {
    return write_file_atomic(path, state.dump(2) + "\n", 0644);
}

// mimeapps.list as it stands: missing reads as empty; other read failures
// are errors.
Result<KeyFile> load_mimeapps(const std::string& path) {
    // Only a missing file reads as empty. An existing file that cannot be read is an error, so
    // apply never overwrites it with an empty list.
    if (!path_exists(path)) return KeyFile::parse("");
    auto text = read_whole_file(path);
    if (!text) return std::move(text).error();
    return KeyFile::parse(*text);
}

// Keeps the permission bits of an existing regular file when mimeapps.list is rewritten. stat
// follows a symbolic link to read its target's mode.
mode_t existing_mode_or(const std::string& path, mode_t fallback) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return fallback;
}

}  // namespace

Result<FreedesktopDirs> freedesktop_dirs_from_env() {
    // Unset or relative values become empty and count as missing.
    auto absolute = [](const char* value) -> std::string {
        return value && value[0] == '/' ? std::string(value) : std::string();
    };
    std::string home = absolute(std::getenv("HOME"));
    // The password database is asked only when HOME is unset or relative.
    if (home.empty()) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
            home = absolute(found->pw_dir);
    }
    FreedesktopDirs dirs;
    dirs.data_home = absolute(std::getenv("XDG_DATA_HOME"));
    dirs.config_home = absolute(std::getenv("XDG_CONFIG_HOME"));
    // HOME is needed only when at least one XDG variable is missing.
    if ((dirs.data_home.empty() || dirs.config_home.empty()) && home.empty())
        return fail("无法确定用户主目录(HOME 未设置)");
    if (dirs.data_home.empty()) dirs.data_home = join_path(home, ".local/share");
    if (dirs.config_home.empty()) dirs.config_home = join_path(home, ".config");
    return dirs;
}

const std::vector<std::string>& archive_mime_types() {
    // The associated MIME types of the format table, ZIP's first.
    static const std::vector<std::string> types = [] {
        std::vector<std::string> out;
        for (const auto& row : kFormats)
            for (auto type : row.mime) out.emplace_back(type);
        return out;
    }();
    return types;
}

std::string desktop_app_path(const std::string& program_path) {
    return join_path(parent_path(program_path), "sorvik");
}

// For example, a%b$ becomes "a%%b\$".
std::string desktop_exec_quote(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// A single quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// `dirs` may hold an error. Every public method checks it first and does nothing, or fails, when
// it is not set.
FreedesktopShellIntegration::FreedesktopShellIntegration(Result<FreedesktopDirs> dirs,
                                                         Notifier notify)
    : dirs_(std::move(dirs)), notify_(std::move(notify)) {}

// An empty string stands for "unknown" when the folders could not be found.
std::string FreedesktopShellIntegration::desktop_entry_path() const {
    return dirs_ ? dirs_->data_home + "/applications/" + kDesktopId : "";
}
std::string FreedesktopShellIntegration::mimeapps_path() const {
    return dirs_ ? dirs_->config_home + "/mimeapps.list" : "";
}
std::string FreedesktopShellIntegration::state_path() const {
    return dirs_ ? dirs_->config_home + "/sorvik/shell.json" : "";
}

// The context menu is read from state alone. The association also needs the desktop entry to exist
// and to stay first for the first MIME type, so a default changed elsewhere shows as off.
ShellSwitches FreedesktopShellIntegration::get() {
    ShellSwitches on;
    if (!dirs_) return on;
    StateJson state = load_state(state_path());
    on.context_menu = state_number(state, "ContextMenu") == 1;
    if (state_number(state, "Association") == 1 && path_exists(desktop_entry_path())) {
        auto mimeapps = load_mimeapps(mimeapps_path());
        on.association =
            mimeapps && first_is_sorvik(mimeapps->get(kDefaultsGroup, archive_mime_types()[0]));
    }
    return on;
}

Status FreedesktopShellIntegration::apply(const std::string& program_path, ShellSwitches switches) {
    // The message includes why the folders could not be found.
    if (!dirs_) return Error{kWriteFailed + dirs_.message()};
    const std::string app = desktop_app_path(program_path);
    // The path goes into key files, so it must be valid UTF-8. The check is skipped when
    // everything is being switched off.
    if ((switches.association || switches.context_menu) && !is_valid_utf8(app))
        return Error{std::string(kWriteFailed) + "程序路径不是有效的 UTF-8 文本"};
    // The lock covers the whole read-modify-write of the state file and mimeapps.list.
    std::lock_guard lock(shell_integration_mutex());
    return apply_locked(app, switches);
}

// Runs quietly: it returns nothing, and does nothing when both switches are stored off.
void FreedesktopShellIntegration::refresh(const std::string& program_path) {
    if (!dirs_) return;
    const std::string app = desktop_app_path(program_path);
    std::lock_guard lock(shell_integration_mutex());
    StateJson state = load_state(state_path());
    ShellSwitches stored;
    stored.association = state_number(state, "Association") == 1;
    stored.context_menu = state_number(state, "ContextMenu") == 1;
    if (!stored.association && !stored.context_menu) return;
    // Linux file names are case-sensitive: any difference is a move.
    auto exe = state.find("Exe");
    // A missing or non-string Exe does not count as a move.
    const bool moved = exe != state.end() && exe->is_string() && exe->get<std::string>() != app;
    const bool same_layout = state_number(state, "Layout") == kFreedesktopLayout;
    // Failures are ignored, so a failed refresh leaves the old files in place.
    if ((moved || !same_layout) && is_valid_utf8(app)) (void)apply_locked(app, stored);
}

Status FreedesktopShellIntegration::apply_locked(const std::string& app, ShellSwitches switches) {
    // Callers have already checked dirs_.
    const FreedesktopDirs& d = *dirs_;
    auto failed = [](const Status& s) { return Error{kWriteFailed + s.message()}; };
    // The state is loaded so the Backup from earlier calls carries over.
    StateJson state = load_state(state_path());
    const auto& types = archive_mime_types();

    if (switches.association) {
        if (auto s = write_files(association_files(d, app)); !s) return failed(s);
        auto mimeapps = load_mimeapps(mimeapps_path());
        if (!mimeapps) return failed(std::move(mimeapps).error());
        // A missing or damaged Backup is replaced by an empty object before entries are added.
        if (!state["Backup"].is_object()) state["Backup"] = StateJson::object();
        StateJson& backup = state["Backup"];
        for (const auto& type : types) {
            auto previous = mimeapps->get(kDefaultsGroup, type);
            // A default that is already Sorvik is not saved, so reapplying never overwrites the
            // user's original default with Sorvik's own entry. A type with no default is saved as
            // null.
            if (!first_is_sorvik(previous))
                backup[type] = previous ? StateJson(*previous) : StateJson(nullptr);
            mimeapps->set(kDefaultsGroup, type, std::string(kDesktopId) + ";");
            // Moves Sorvik to the front of the added list without a duplicate. For example, [a,
            // org.sorvik.Sorvik.desktop] becomes [org.sorvik.Sorvik.desktop, a].
            auto added = split_list(mimeapps->get(kAddedGroup, type).value_or(""));
            std::erase(added, std::string(kDesktopId));
            added.insert(added.begin(), kDesktopId);
            mimeapps->set(kAddedGroup, type, join_list(added));
            // Taking Sorvik out of Removed Associations keeps it from being hidden for that type.
            remove_from_list(*mimeapps, kRemovedGroup, type);
        }
        // The backups are safe on disk before any default is replaced.
        if (auto s = save_state(state_path(), state); !s) return failed(s);
        if (auto s = write_file_atomic(mimeapps_path(), mimeapps->text(),
                                       existing_mode_or(mimeapps_path(), 0644));
            !s)
            return failed(s);
    } else {
        // If mimeapps.list cannot be read, the restore is skipped instead of failing, so switching
        // off still removes the files.
        if (auto mimeapps = load_mimeapps(mimeapps_path())) {
            const std::string before = mimeapps->text();
            const StateJson backup = state.contains("Backup") && state["Backup"].is_object()
                                         ? state["Backup"]
                                         : StateJson::object();
            for (const auto& type : types) {
                // Only types where Sorvik is still first are restored, so defaults changed since
                // are left alone.
                if (!first_is_sorvik(mimeapps->get(kDefaultsGroup, type))) continue;
                auto saved = backup.find(type);
                // A backup that is null, empty or missing erases the key, leaving the type without
                // a default.
                if (saved != backup.end() && saved->is_string() &&
                    !saved->get<std::string>().empty())
                    mimeapps->set(kDefaultsGroup, type, saved->get<std::string>());
                else
                    mimeapps->erase(kDefaultsGroup, type);
            }
            // Any remaining mention of Sorvik is then removed from every key in both groups.
            for (const char* group : {kDefaultsGroup, kAddedGroup})
                for (const auto& key : mimeapps->keys(group))
                    remove_from_list(*mimeapps, group, key);
            // The file is rewritten only when its text changed or repaired() reports true. A
            // failed write is ignored.
            if (mimeapps->text() != before || mimeapps->repaired())
                (void)write_file_atomic(mimeapps_path(), mimeapps->text(),
                                        existing_mode_or(mimeapps_path(), 0644));
        }
        remove_files(association_files(d, app));
        // The Backup is dropped once the defaults have been restored.
        state.erase("Backup");
    }

    if (switches.context_menu) {
        if (auto s = write_files(context_menu_files(d, app)); !s) return failed(s);
    } else {
        remove_files(context_menu_files(d, app));
    }

    // With both switches off, the state file goes and then its folder. rmdir leaves a folder that
    // is not empty.
    if (!switches.association && !switches.context_menu) {
        remove_file(state_path());
        ::rmdir(parent_path(state_path()).c_str());
        if (notify_) notify_(d);
        return {};
    }
    // The state is written fresh, so only these keys and the Backup survive.
    StateJson written = StateJson::object();
    written["Exe"] = app;
    written["Association"] = switches.association ? 1 : 0;
    written["ContextMenu"] = switches.context_menu ? 1 : 0;
    written["Layout"] = kFreedesktopLayout;
    if (state.contains("Backup")) written["Backup"] = state["Backup"];
    if (auto s = save_state(state_path(), written); !s) return failed(s);
    if (notify_) notify_(d);
    return {};
}

// A detached thread waits for the child, which reaps it without holding up apply.
FreedesktopShellIntegration::Notifier FreedesktopShellIntegration::default_notifier() {
    return [](const FreedesktopDirs& d) {
        // Refreshes mimeinfo.cache for desktops that still read it; the
        // program is optional and its absence is no error.
        std::string program = "update-desktop-database";
        std::string quiet = "-q";
        std::string folder = d.data_home + "/applications";
        // Does nothing when there is no applications folder.
        if (!path_exists(folder)) return;
        char* argv[] = {program.data(), quiet.data(), folder.data(), nullptr};
        pid_t pid = 0;
        // A failed spawn returns without any error.
        if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
        std::thread([pid] {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }).detach();
    };
}

}  // namespace sorvik
