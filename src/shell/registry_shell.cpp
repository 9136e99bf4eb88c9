/*
 * Turns the two ShellSwitches into writes under HKEY_CURRENT_USER through a RegistryStore, and
 * undoes them. The association registers sorvik.Archive with its icon and verbs and points each
 * associated extension's default at it. For each extension it first records, under the backup key,
 * either the default it replaces or an Absent marker; association_off reads these to put the
 * extension back. The context menu writes the compress verbs under three shell keys. apply_locked
 * runs both halves, then either writes the state key or removes it, and get and refresh read that
 * state back.
 */
#include "shell/registry_shell.h"

#include <optional>

#include "engine/formats/format_table.h"

namespace sorvik {

namespace {

constexpr const char* kClasses = "Software\\Classes";
constexpr const char* kSorvikKey = "Software\\sorvik";
constexpr const char* kArchiveClassName = "sorvik 压缩包";
constexpr const char* kWriteFailed = "写入注册表失败:";

// One shell verb: its subkey name, menu text, the switch put into its command line, and whether
// MultiSelectModel is written.
struct Verb {
    const char* key;
    const char* text;
    const char* launch_switch;  // "" for none
    bool multi_select;          // MultiSelectModel = "Player"
};

// "open" has no switch and no MultiSelectModel, so its command is just "\"exe\" \"%1\"".
constexpr Verb kArchiveVerbs[] = {
    {"open", "用 sorvik 打开", "", false},
    {"sorvik.here", "sorvik 解压到当前文件夹", "--extract-here", true},
    {"sorvik.smart", "sorvik 智能解压", "--extract", true},
};

constexpr Verb kCompressVerbs[] = {
    {"sorvik.compress", "用 sorvik 压缩…", "--compress", true},
    {"sorvik.compresszip", "sorvik 压缩为 ZIP", "--compress-zip", true},
    {"sorvik.compress7z", "sorvik 压缩为 7Z", "--compress-7z", true},
};

struct MenuPlace {
    const char* shell_key;
    const char* target;
};

// The shell fills in %1 with the clicked item; the folder-background menu uses %V, the folder
// being shown.
constexpr MenuPlace kCompressPlaces[] = {
    {"*\\shell\\", "%1"},
    {"Directory\\shell\\", "%1"},
    {"Directory\\Background\\shell\\", "%V"},
};

Error write_failed(const Error& e) {
    return Error{kWriteFailed + e.message};
}

bool ascii_iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Adding 32 maps 'A'..'Z' onto 'a'..'z'; other bytes, including non-ASCII ones, must match
        // exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The default of `path` under `parent`; none when the key or value is missing
// or unreadable.
std::optional<std::string> read_default(RegistryStore& store, RegKeyHandle parent,
                                        const std::string& path) {
    auto key = open_reg_key(store, parent, path, RegAccess::Read);
    if (!key) return std::nullopt;
    // The empty name selects the key's default value.
    auto text = store.read_text(key->handle(), "");
    if (!text) return std::nullopt;
    return std::move(text).value();
}

std::uint32_t read_number_or_zero(RegistryStore& store, RegKeyHandle key, const char* name) {
    // A missing value or one of another type reads as 0, so callers treat only an explicit 1 as
    // on.
    auto n = store.read_number(key, name);
    return n ? *n : 0;
}

// Writes one verb key: MUIVerb, Icon, MultiSelectModel where marked, and the
// command line under `command`.
Status write_verb(RegistryStore& store, RegKeyHandle classes, const std::string& path,
                  const Verb& verb, const std::string& exe, const std::string& target) {
    // create_reg_key also creates missing parents, so a multi-part path such as "X\shell\open"
    // works on a fresh registry.
    auto key = create_reg_key(store, classes, path);
    if (!key) return std::move(key).error();
    if (auto s = store.write_text(key->handle(), "MUIVerb", verb.text); !s) return s;
    if (auto s = store.write_text(key->handle(), "Icon", registry_icon_reference(exe)); !s)
        return s;
    if (verb.multi_select) {
        if (auto s = store.write_text(key->handle(), "MultiSelectModel", "Player"); !s) return s;
    }
    // The command subkey's default holds the command line. With exe C:\p\s.exe and the smart verb,
    // it is "\"C:\p\s.exe\" --extract \"%1\"".
    auto command = create_reg_key(store, key->handle(), "command");
    if (!command) return std::move(command).error();
    return store.write_text(command->handle(), "",
                            registry_command_line(exe, verb.launch_switch, target));
}

// Stops at the first failed write and returns that store error unchanged. Writes made before the
// failure remain in the registry.
Status association_on(RegistryStore& store, const std::string& exe) {
    auto classes = create_reg_key(store, kCurrentUser, kClasses);
    if (!classes) return std::move(classes).error();
    const RegKeyHandle c = classes->handle();
    {
        auto cls = create_reg_key(store, c, kArchiveClass);
        if (!cls) return std::move(cls).error();
        if (auto s = store.write_text(cls->handle(), "", kArchiveClassName); !s) return s;
    }
    {
        auto icon = create_reg_key(store, c, std::string(kArchiveClass) + "\\DefaultIcon");
        if (!icon) return std::move(icon).error();
        if (auto s = store.write_text(icon->handle(), "", registry_icon_reference(exe)); !s)
            return s;
    }
    for (const Verb& verb : kArchiveVerbs) {
        std::string path = std::string(kArchiveClass) + "\\shell\\" + verb.key;
        if (auto s = write_verb(store, c, path, verb, exe, "%1"); !s) return s;
    }
    // The backup is skipped when the extension already names sorvik.Archive, so applying a second
    // time does not overwrite the saved default with Sorvik's own class.
    for (const std::string& ext : associated_extensions()) {
        const std::string ext_key = std::string(".") + ext;
        auto previous = read_default(store, c, ext_key);
        if (!previous || *previous != kArchiveClass) {
            auto backup =
                create_reg_key(store, kCurrentUser, std::string(kShellBackupKey) + "\\" + ext_key);
            if (!backup) return std::move(backup).error();
            // When there was no default, any default text left in the backup is cleared, and
            // Absent = 1 records that none existed.
            if (!previous) {
                // The default may well be missing already.
                (void)store.delete_value(backup->handle(), "");
                if (auto s = store.write_number(backup->handle(), "Absent", 1); !s) return s;
            } else {
                if (auto s = store.write_text(backup->handle(), "", *previous); !s) return s;
                // A marker left from an earlier claim would hide this default
                // when the association is switched off.
                (void)store.delete_value(backup->handle(), "Absent");
            }
        }
        {
            auto key = create_reg_key(store, c, ext_key);
            if (!key) return std::move(key).error();
            if (auto s = store.write_text(key->handle(), "", kArchiveClass); !s) return s;
        }
        // Sorvik's class is listed as a value named after the class, with empty text.
        auto progids = create_reg_key(store, c, ext_key + "\\OpenWithProgids");
        if (!progids) return std::move(progids).error();
        if (auto s = store.write_text(progids->handle(), kArchiveClass, ""); !s) return s;
    }
    return {};
}

// Puts back the default an extension had before it was claimed.
void restore_extension_default(RegistryStore& store, RegKeyHandle classes,
                               const std::string& ext_key) {
    // Without the extension key there is nothing to restore.
    auto key = open_reg_key(store, classes, ext_key, RegAccess::ReadWrite);
    if (!key) return;
    auto backup = open_reg_key(store, kCurrentUser, std::string(kShellBackupKey) + "\\" + ext_key,
                               RegAccess::Read);
    // If there is no backup key, or Absent is 1, or the backup has no default text, the
    // extension's default is deleted; otherwise the saved default is written back.
    if (!backup) {
        (void)store.delete_value(key->handle(), "");
        return;
    }
    auto absent = store.read_number(backup->handle(), "Absent");
    if (absent && *absent == 1) {
        (void)store.delete_value(key->handle(), "");
        return;
    }
    auto previous = store.read_text(backup->handle(), "");
    if (previous)
        (void)store.write_text(key->handle(), "", *previous);
    else
        (void)store.delete_value(key->handle(), "");
}

// Deletes the key when it holds no value and no subkey.
void delete_key_if_empty(RegistryStore& store, RegKeyHandle classes, const std::string& path) {
    auto key = open_reg_key(store, classes, path, RegAccess::ReadWrite);
    if (!key) return;
    auto value = store.first_value_name(key->handle());
    auto subkey = store.first_subkey_name(key->handle());
    // The key counts as empty only when both enumerations succeed and report nothing; if either
    // fails, the key is kept.
    const bool empty = value && !*value && subkey && !*subkey;
    key->close();
    if (empty) (void)store.delete_key(classes, path);
}

// Removes Sorvik's class from an extension's OpenWithProgids, then that key
// and the extension's key when nothing else is left in them (an extension
// no other program knew).
void remove_open_with(RegistryStore& store, RegKeyHandle classes, const std::string& ext_key) {
    const std::string path = ext_key + "\\OpenWithProgids";
    if (auto key = open_reg_key(store, classes, path, RegAccess::ReadWrite))
        (void)store.delete_value(key->handle(), kArchiveClass);
    // OpenWithProgids goes first, because the extension key can be empty only once that child key
    // has been deleted.
    delete_key_if_empty(store, classes, path);
    delete_key_if_empty(store, classes, ext_key);
}

// An extension is restored only while its default still names sorvik.Archive, so a default another
// program has set since is left alone. The backup tree is removed even when Classes cannot be
// opened. Errors are ignored throughout.
void association_off(RegistryStore& store) {
    if (auto classes = open_reg_key(store, kCurrentUser, kClasses, RegAccess::ReadWrite)) {
        const RegKeyHandle c = classes->handle();
        for (const std::string& ext : associated_extensions()) {
            const std::string ext_key = std::string(".") + ext;
            auto current = read_default(store, c, ext_key);
            if (current && *current == kArchiveClass) restore_extension_default(store, c, ext_key);
            remove_open_with(store, c, ext_key);
        }
        (void)store.delete_tree(c, kArchiveClass);
    }
    (void)store.delete_tree(kCurrentUser, kShellBackupKey);
}

// Writes 3 places × 3 verbs = 9 verb keys, stopping at the first failure.
Status context_menu_on(RegistryStore& store, const std::string& exe) {
    auto classes = create_reg_key(store, kCurrentUser, kClasses);
    if (!classes) return std::move(classes).error();
    for (const MenuPlace& place : kCompressPlaces) {
        for (const Verb& verb : kCompressVerbs) {
            std::string path = std::string(place.shell_key) + verb.key;
            if (auto s = write_verb(store, classes->handle(), path, verb, exe, place.target); !s)
                return s;
        }
    }
    return {};
}

void context_menu_off(RegistryStore& store) {
    auto classes = open_reg_key(store, kCurrentUser, kClasses, RegAccess::ReadWrite);
    if (!classes) return;
    for (const MenuPlace& place : kCompressPlaces)
        for (const Verb& verb : kCompressVerbs)
            (void)store.delete_tree(classes->handle(), std::string(place.shell_key) + verb.key);
}

// Deletes Software\sorvik when it holds no value and no subkey any more.
void remove_sorvik_key_if_empty(RegistryStore& store) {
    {
        // The scope closes the key before delete_key runs. The function returns early if an
        // enumeration fails or anything is still in the key, such as the Shell subkey.
        auto key = open_reg_key(store, kCurrentUser, kSorvikKey, RegAccess::Read);
        if (!key) return;
        auto value = store.first_value_name(key->handle());
        auto subkey = store.first_subkey_name(key->handle());
        if (!value || *value || !subkey || *subkey) return;
    }
    (void)store.delete_key(kCurrentUser, kSorvikKey);
}

// Records the program path, both switches as 1 or 0, and the layout number that refresh compares
// against.
Status write_state(RegistryStore& store, const std::string& exe, ShellSwitches switches) {
    auto state = create_reg_key(store, kCurrentUser, kShellStateKey);
    if (!state) return std::move(state).error();
    const RegKeyHandle k = state->handle();
    if (auto s = store.write_text(k, "Exe", exe); !s) return s;
    if (auto s = store.write_number(k, "Association", switches.association ? 1 : 0); !s) return s;
    if (auto s = store.write_number(k, "ContextMenu", switches.context_menu ? 1 : 0); !s) return s;
    return store.write_number(k, "Layout", kRegistryLayout);
}

// The whole apply; the caller holds the shell lock.
Status apply_locked(RegistryStore& store, const std::string& exe, ShellSwitches switches) {
    // Only the "on" halves can fail; the "off" halves ignore errors and always go on.
    if (switches.association) {
        if (auto s = association_on(store, exe); !s) return write_failed(s.error());
    } else {
        association_off(store);
    }
    if (switches.context_menu) {
        if (auto s = context_menu_on(store, exe); !s) return write_failed(s.error());
    } else {
        context_menu_off(store);
    }
    // With both switches off, the state key is removed and Software\sorvik goes too if it is now
    // empty. The shell is notified on both paths.
    if (!switches.association && !switches.context_menu) {
        (void)store.delete_tree(kCurrentUser, kShellStateKey);
        remove_sorvik_key_if_empty(store);
        store.notify_associations_changed();
        return {};
    }
    // The state is written only after both halves have succeeded, so a failed apply leaves the
    // previous state in place.
    if (auto s = write_state(store, exe, switches); !s) return write_failed(s.error());
    store.notify_associations_changed();
    return {};
}

}  // namespace

const std::vector<std::string>& associated_extensions() {
    // Built once, on the first call, by a function-local static that is initialised safely across
    // threads. The extensions are gathered from each kFormats row's associated list, in table
    // order.
    static const std::vector<std::string> exts = [] {
        std::vector<std::string> out;
        for (const auto& row : kFormats)
            for (auto ext : row.associated) out.emplace_back(ext);
        return out;
    }();
    return exts;
}

std::string registry_icon_reference(const std::string& exe) {
    // The ",0" picks the first icon resource of the executable.
    return "\"" + exe + "\",0";
}

std::string registry_command_line(const std::string& exe, const std::string& launch_switch,
                                  const std::string& target) {
    // The exe and target are quoted so paths with spaces reach the program as single arguments.
    std::string line = "\"" + exe + "\" ";
    if (!launch_switch.empty()) line += launch_switch + " ";
    return line + "\"" + target + "\"";
}

ShellSwitches registry_shell_get(RegistryStore& store) {
    ShellSwitches on;
    {
        auto state = open_reg_key(store, kCurrentUser, kShellStateKey, RegAccess::Read);
        // With no state key, both switches are reported as off.
        if (!state) return on;
        on.association = read_number_or_zero(store, state->handle(), "Association") == 1;
        on.context_menu = read_number_or_zero(store, state->handle(), "ContextMenu") == 1;
    }
    // The association reads as on only while .zip's default still names sorvik.Archive; if another
    // program has taken .zip, get reports it as off.
    if (on.association) {
        auto zip = read_default(store, kCurrentUser, std::string(kClasses) + "\\.zip");
        on.association = zip && *zip == kArchiveClass;
    }
    return on;
}

Status registry_shell_apply(RegistryStore& store, const std::string& exe, ShellSwitches switches) {
    std::lock_guard lock(shell_integration_mutex());
    return apply_locked(store, exe, switches);
}

void registry_shell_refresh(RegistryStore& store, const std::string& exe) {
    std::lock_guard lock(shell_integration_mutex());
    ShellSwitches stored;
    bool moved = false;
    std::uint32_t layout = 0;
    {
        auto state = open_reg_key(store, kCurrentUser, kShellStateKey, RegAccess::Read);
        // The state key is read inside a scope so it is closed before apply_locked reopens keys.
        // With no state key there is nothing to refresh.
        if (!state) return;
        const RegKeyHandle k = state->handle();
        stored.association = read_number_or_zero(store, k, "Association") == 1;
        stored.context_menu = read_number_or_zero(store, k, "ContextMenu") == 1;
        if (!stored.association && !stored.context_menu) return;
        auto written_for = store.read_text(k, "Exe");
        // A missing Exe value counts as not moved. Paths are compared with ASCII case ignored.
        moved = written_for && !ascii_iequals(*written_for, exe);
        layout = read_number_or_zero(store, k, "Layout");
    }
    // For example, state written with layout 2 differs from 3 and triggers a reapply of the stored
    // switches. Any error from that reapply is ignored.
    if (moved || layout != kRegistryLayout) (void)apply_locked(store, exe, stored);
}

}  // namespace sorvik
