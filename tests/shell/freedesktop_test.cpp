/*
 * Exercises the Linux desktop integration against a throwaway home directory. `apply` turns file
 * associations and context menus on or off. In doing so it writes a desktop entry, edits
 * mimeapps.list, installs file-manager scripts and menus, and keeps a JSON state with the user's
 * previous defaults. `get` reads the switches back, and `refresh` rewrites the entries when the
 * program has moved. Some tests run the generated scripts, and GLib's gio where installed, to see
 * which arguments really reach the program. The KeyFile editor and its list escaping are tested at
 * the end.
 */
#include "shell/freedesktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "shell/keyfile.h"
#include "test_support.h"

namespace sorvik {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// A user file with a comment, other apps' defaults and a Removed Associations line that names
// Sorvik. Each test starts from these contents to check what is kept.
const char* kUserMimeapps =
    "# my own defaults\n"
    "[Default Applications]\n"
    "application/zip=org.gnome.FileRoller.desktop;\n"
    "text/plain=org.gnome.TextEditor.desktop;\n"
    "\n"
    "[Added Associations]\n"
    "application/zip=org.gnome.FileRoller.desktop;\n"
    "application/x-tar=org.kde.ark.desktop;\n"
    "\n"
    "[Removed Associations]\n"
    "application/x-7z-compressed=org.sorvik.Sorvik.desktop;org.kde.ark.desktop;\n";

// Data and config homes under one temp root, plus a counter of change notifications. Members are
// built in declaration order: `shell` uses `dirs`, and its callback uses `notified`, so both must
// stay declared above it.
struct Home {
    TempDir root;
    FreedesktopDirs dirs{root / "data", root / "config"};
    int notified = 0;
    FreedesktopShellIntegration shell{dirs, [this](const FreedesktopDirs&) { ++notified; }};

    std::string mimeapps() const { return read_file(shell.mimeapps_path()); }
    KeyFile mime_file() const { return KeyFile::parse(mimeapps()); }
    nlohmann::json state() const { return nlohmann::json::parse(read_file(shell.state_path())); }
    // Every regular file below the root, relative to it.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root.path()))
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root.path()).string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// An executable that writes its arguments, one per line, to `out`.
void write_recorder(const std::string& path, const std::string& out) {
    // The script loops over its arguments, printing one per line, and overwrites `out`. `out` is
    // pasted inside single quotes, so it must not contain one.
    write_file(path, "#!/bin/sh\nfor a do printf '%s\\n' \"$a\"; done > '" + out + "'\n");
    ::chmod(path.c_str(), 0755);
}

// Text after the last newline is dropped: "a\nb" gives {"a"}. Every recorder line ends in a
// newline, so nothing is lost here.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

TEST(Freedesktop, Quoting) {
    // Desktop Exec values are wrapped in double quotes, with quote, backtick, dollar and backslash
    // escaped and % doubled. The key-file layer then escapes again, which is why later checks
    // apply both functions.
    EXPECT_EQ(desktop_exec_quote("/opt/a b/sorvik"), "\"/opt/a b/sorvik\"");
    EXPECT_EQ(desktop_exec_quote("/x\"y`z$w\\v%u'中"), "\"/x\\\"y\\`z\\$w\\\\v%%u'中\"");
    // A single quote inside a shell-quoted string becomes '\'' : close, escaped quote, reopen.
    EXPECT_EQ(shell_quote("/a b/it's"), "'/a b/it'\\''s'");
    EXPECT_EQ(keyfile_escape(" a\\b\nc\t"), "\\sa\\\\b\\nc\\t");
    // The app path is the sibling named "sorvik" of the CLI binary.
    EXPECT_EQ(desktop_app_path("/usr/lib/sorvik/sorvik-cli"), "/usr/lib/sorvik/sorvik");
}

// Association on, context menu off. The program path holds spaces, CJK text, a double quote and
// $x, to check quoting end to end.
TEST(Freedesktop, AssociationOnMakesSorvikTheDefaultAndKeepsThePreviousOnes) {
    Home h;
    write_file(h.shell.mimeapps_path(), kUserMimeapps);
    const std::string program = h.root / "opt/Sorvik 索维克 \"q\" $x/sorvik-cli";
    const std::string app = h.root / "opt/Sorvik 索维克 \"q\" $x/sorvik";
    // apply is given the CLI path. The entries must start the GUI binary next to it.
    ASSERT_TRUE(h.shell.apply(program, {true, false}).ok());

    const std::string entry = read_file(h.shell.desktop_entry_path());
    const std::string quoted = keyfile_escape(desktop_exec_quote(app));
    EXPECT_NE(entry.find("\nExec=" + quoted + " %f\n"), std::string::npos) << entry;
    // Three Exec lines: plain open with one file, extract with many, extract here with many.
    EXPECT_NE(entry.find("\nExec=" + quoted + " --extract %F\n"), std::string::npos);
    EXPECT_NE(entry.find("\nExec=" + quoted + " --extract-here %F\n"), std::string::npos);
    EXPECT_NE(entry.find("\nMimeType=application/zip;application/x-7z-compressed;"),
              std::string::npos);

    KeyFile m = h.mime_file();
    for (const auto& type : archive_mime_types())
        EXPECT_EQ(m.get("Default Applications", type), "org.sorvik.Sorvik.desktop;") << type;
    EXPECT_EQ(m.get("Default Applications", "text/plain"), "org.gnome.TextEditor.desktop;");
    // Sorvik goes first in the existing list, and the earlier apps stay after it.
    EXPECT_EQ(m.get("Added Associations", "application/zip"),
              "org.sorvik.Sorvik.desktop;org.gnome.FileRoller.desktop;");
    EXPECT_EQ(m.get("Added Associations", "application/x-tar"),
              "org.sorvik.Sorvik.desktop;org.kde.ark.desktop;");
    // Sorvik is taken out of Removed Associations, otherwise the association would be suppressed,
    // while the other app listed there stays.
    EXPECT_EQ(m.get("Removed Associations", "application/x-7z-compressed"), "org.kde.ark.desktop;");
    EXPECT_TRUE(h.mimeapps().starts_with("# my own defaults\n[Default Applications]\n"));

    auto state = h.state();
    EXPECT_EQ(state["Exe"], app);
    EXPECT_EQ(state["Association"], 1);
    EXPECT_EQ(state["ContextMenu"], 0);
    EXPECT_EQ(state["Layout"], kFreedesktopLayout);
    // Only types that had a default before are backed up. x-tar had only an Added Association, so
    // it has no backup.
    EXPECT_EQ(state["Backup"]["application/zip"], "org.gnome.FileRoller.desktop;");
    EXPECT_TRUE(state["Backup"]["application/x-tar"].is_null());

    EXPECT_FALSE(test::exists(h.dirs.data_home + "/kio/servicemenus/sorvik-compress.desktop"));
    // The extract menu exists while the compress menu does not. With the context menu switch off,
    // only the compress entries are left out.
    EXPECT_TRUE(test::exists(h.dirs.data_home + "/kio/servicemenus/sorvik-extract.desktop"));
    ShellSwitches on = h.shell.get();
    EXPECT_TRUE(on.association);
    EXPECT_FALSE(on.context_menu);
    // One apply sends one notification.
    EXPECT_EQ(h.notified, 1);
}

// A full on, on, off cycle must restore the user's files and their permission bits.
TEST(Freedesktop, OnThenOffLeavesTheUserFilesAsTheyWere) {
    Home h;
    write_file(h.shell.mimeapps_path(), kUserMimeapps);
    ::chmod(h.shell.mimeapps_path().c_str(), 0600);
    const auto before = h.files();
    ASSERT_TRUE(h.shell.apply("/opt/sorvik/sorvik", {true, true}).ok());
    // The second apply must not overwrite the backups with Sorvik's own entries. If it did,
    // turning off would restore Sorvik.
    ASSERT_TRUE(h.shell.apply("/opt/sorvik/sorvik", {true, true}).ok());  // keeps first backups
    EXPECT_GT(h.files().size(), before.size() + 10);
    ASSERT_TRUE(h.shell.apply("/opt/sorvik/sorvik", {false, false}).ok());

    // The Removed Associations entry lost Sorvik on the way; everything else is
    // byte for byte what the user had.
    std::string expected = kUserMimeapps;
    // 26 is the length of "org.sorvik.Sorvik.desktop;". Removing it gives the one line that is
    // expected to differ.
    expected.replace(expected.find("org.sorvik.Sorvik.desktop;org.kde"), 26, "");
    EXPECT_EQ(h.mimeapps(), expected);
    EXPECT_EQ(h.files(), before);
    // The program's own config folder is removed when everything is off.
    EXPECT_FALSE(fs::exists(h.dirs.config_home + "/sorvik"));
    struct stat st {};
    ASSERT_EQ(::stat(h.shell.mimeapps_path().c_str(), &st), 0);
    // The rewritten mimeapps.list keeps the mode 0600 the user set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ShellSwitches off = h.shell.get();
    EXPECT_FALSE(off.association || off.context_menu);
}

// After on, the user points .zip elsewhere and adds other lists. Off must respect those choices
// and remove only Sorvik's names.
TEST(Freedesktop, OffLeavesADefaultTheUserChangedAndDropsSorvikEverywhere) {
    Home h;
    ASSERT_TRUE(h.shell.apply("/opt/sorvik/sorvik", {true, true}).ok());
    KeyFile m = h.mime_file();
    m.set("Default Applications", "application/zip", "org.kde.ark.desktop;");
    m.set("Added Associations", "application/zip",
          "org.kde.ark.desktop;org.sorvik.Sorvik.desktop;");
    m.set("Default Applications", "application/x-rar", "unrar.desktop;org.sorvik.Sorvik.desktop;");
    write_file(h.shell.mimeapps_path(), m.text());
    // The association switch is read from the live zip default, so it shows off once .zip belongs
    // to another app.
    EXPECT_FALSE(h.shell.get().association);  // .zip went elsewhere
    EXPECT_TRUE(h.shell.get().context_menu);

    ASSERT_TRUE(h.shell.apply("/opt/sorvik/sorvik", {false, true}).ok());
    m = h.mime_file();
    EXPECT_EQ(m.get("Default Applications", "application/zip"), "org.kde.ark.desktop;");
    EXPECT_EQ(m.get("Added Associations", "application/zip"), "org.kde.ark.desktop;");
    // Sorvik is cut from a list that starts with another app, and the rest stays.
    EXPECT_EQ(m.get("Default Applications", "application/x-rar"), "unrar.desktop;");
    // Types that had no default lose Sorvik's and have no line left.
    EXPECT_EQ(m.get("Default Applications", "application/x-xz"), std::nullopt);
    EXPECT_EQ(m.get("Added Associations", "application/x-xz"), std::nullopt);
    // With association off, the desktop entry and the backups go. The context menu switch stays
    // on, so its menu files stay.
    EXPECT_FALSE(test::exists(h.shell.desktop_entry_path()));
    EXPECT_FALSE(h.state().contains("Backup"));
    EXPECT_TRUE(test::exists(h.dirs.data_home + "/kio/servicemenus/sorvik-compress.desktop"));
}

// Each case turns everything on at an old location, forces a state layout value and leaves a
// marker in a menu file, then calls refresh with the new CLI path. If the marker survives, nothing
// was rewritten.
TEST(Freedesktop, RefreshRewritesEntriesForAMovedProgram) {
    struct Case {
        const char* name;
        std::string old_app;
        int layout;
        bool rewritten;
    } cases[] = {
        {"moved", "/old/place/sorvik", kFreedesktopLayout, true},
        {"same place", "/new/place/sorvik", kFreedesktopLayout, false},
        {"case differs", "/NEW/place/sorvik", kFreedesktopLayout, true},
        {"older layout", "/new/place/sorvik", 0, true},
    };
    // A fresh Home per case keeps the cases independent.
    for (const auto& c : cases) {
        Home h;
        ASSERT_TRUE(h.shell.apply(c.old_app, {true, true}).ok());
        auto state = h.state();
        state["Layout"] = c.layout;
        write_file(h.shell.state_path(), state.dump());
        const std::string menu = h.dirs.data_home + "/kio/servicemenus/sorvik-compress.desktop";
        write_file(menu, "marker");

        h.shell.refresh("/new/place/sorvik-cli");
        // A path equal to the recorded one, with the current layout, leaves files untouched. A
        // different case in the path counts as a move.
        if (!c.rewritten) {
            EXPECT_EQ(read_file(menu), "marker") << c.name;
            continue;
        }
        EXPECT_EQ(h.state()["Exe"], "/new/place/sorvik") << c.name;
        EXPECT_EQ(h.state()["Layout"], kFreedesktopLayout) << c.name;
        for (const auto& f : h.files()) {
            const std::string text = read_file(h.root / f);
            // These files hold MIME defaults, state or icons rather than the program path, so they
            // are skipped.
            if (f.ends_with("mimeapps.list") || f.ends_with("shell.json") || f.ends_with(".svg"))
                continue;
            EXPECT_NE(text.find("/new/place/sorvik"), std::string::npos) << c.name << " " << f;
            if (c.old_app != "/new/place/sorvik") {
                EXPECT_EQ(text.find(c.old_app), std::string::npos) << c.name << " " << f;
            }
        }
        EXPECT_EQ(h.mime_file().get("Default Applications", "application/zip"),
                  "org.sorvik.Sorvik.desktop;");
    }

    // With nothing switched on there is no state, and refresh must not create files.
    Home off;  // nothing on: the refresh writes nothing
    off.shell.refresh("/new/place/sorvik");
    EXPECT_TRUE(off.files().empty());
}

// Installs under a folder name full of shell and desktop-quoting hazards, with a recorder as the
// app. It then runs each generated entry to see the exact arguments that arrive.
TEST(Freedesktop, EveryEntryStartsTheAppWithItsSwitchAndThePaths) {
    Home h;
    const std::string dir = h.root / "bin/Sorvik 索维克 'q' \"d\" $HOME \\ `x`";
    const std::string out = h.root / "args.txt";
    write_recorder(dir + "/sorvik", out);
    ASSERT_TRUE(h.shell.apply(dir + "/sorvik-cli", {true, true}).ok());

    // GNOME Files and Caja scripts: selected items (relative to the folder
    // shown, or absolute), or the folder itself when nothing is selected.
    const std::string work = h.root / "work dir";
    fs::create_directories(work);
    struct Case {
        std::string script;
        std::vector<std::string> args;
        std::vector<std::string> want;
    } cases[] = {
        {h.dirs.data_home + "/nautilus/scripts/sorvik 压缩为 ZIP",
         {"a b.txt", "/abs/-x", "-dash"},
         {"--compress-zip", work + "/a b.txt", "/abs/-x", work + "/-dash"}},
        {h.dirs.data_home + "/nautilus/scripts/用 sorvik 压缩…", {}, {"--compress", work}},
        {h.dirs.config_home + "/caja/scripts/sorvik 压缩为 7Z",
         {"x"},
         {"--compress-7z", work + "/x"}},
    };
    for (const auto& c : cases) {
        // sh takes `work` as $0 and the script plus its arguments as $@. The script therefore runs
        // with `work` as its current folder, as a file manager would run it.
        std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", work, c.script};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = test::run(argv);
        ASSERT_EQ(r.exit_code, 0) << c.script << r.out;
        EXPECT_EQ(lines_of(read_file(out)), c.want) << c.script;
    }

    // Dolphin and Nemo entries name the same program and switches.
    const std::string dolphin =
        read_file(h.dirs.data_home + "/kio/servicemenus/sorvik-compress.desktop");
    EXPECT_NE(dolphin.find("Exec=" + keyfile_escape(desktop_exec_quote(dir + "/sorvik")) +
                           " --compress-7z %F\n"),
              std::string::npos);
    // Nemo actions quote the app for a shell and use %P. The background variant runs with no
    // selection.
    const std::string nemo_bg =
        read_file(h.dirs.data_home + "/nemo/actions/sorvik-compresszip-background.nemo_action");
    EXPECT_NE(nemo_bg.find("Exec=" + keyfile_escape(shell_quote(dir + "/sorvik")) +
                           " --compress-zip %P\n"),
              std::string::npos);
    EXPECT_NE(nemo_bg.find("Selection=none\n"), std::string::npos);

    // The desktop entry through GLib's own launcher.
    if (!test::have_tool("gio")) GTEST_SKIP() << "gio not installed";
    ::unlink(out.c_str());
    auto r = test::run({"env", "XDG_DATA_HOME=" + h.dirs.data_home,
                        "XDG_CONFIG_HOME=" + h.dirs.config_home, "gio", "launch",
                        h.shell.desktop_entry_path(), "/tmp/an archive.zip"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // gio launch returns before the app finishes. This polls up to 100 times at 20 ms, about 2 s,
    // for the output file.
    for (int i = 0; i < 100 && !test::exists(out); ++i) ::usleep(20000);
    // The plain entry passes the path alone, with no switch.
    EXPECT_EQ(lines_of(read_file(out)), std::vector<std::string>{"/tmp/an archive.zip"});
}

// The mimeapps.list has a line before any group, a garbage line, invalid UTF-8, an unclosed group
// header and a CRLF ending. The state JSON is truncated.
TEST(Freedesktop, DamagedFilesAreRepaired) {
    Home h;
    write_file(h.shell.mimeapps_path(),
               "stray=line before any group\n"
               "[Default Applications]\n"
               "application/zip=org.kde.ark.desktop;\n"
               "this line is garbage\n"
               "bad\xff\xfe=bytes\n"
               "[broken group\n"
               "text/html=firefox.desktop;\r\n");
    write_file(h.shell.state_path(), "{\"Association\": 1, \"Backup\": [tru");
    // Unreadable state counts as off, and refresh then writes nothing.
    EXPECT_FALSE(h.shell.get().association);
    h.shell.refresh("/opt/sorvik/sorvik");  // unreadable state: nothing to do
    EXPECT_FALSE(test::exists(h.shell.desktop_entry_path()));

    write_recorder(h.root / "app/sorvik", h.root / "args.txt");
    ASSERT_TRUE(h.shell.apply(h.root / "app/sorvik", {true, false}).ok());
    KeyFile m = h.mime_file();
    // After apply the rewritten file parses without needing repair, and the CRLF line still reads
    // as firefox.desktop.
    EXPECT_FALSE(m.repaired());
    EXPECT_EQ(m.get("Default Applications", "text/html"), "firefox.desktop;");
    // Unparsable lines are kept as comments rather than dropped.
    EXPECT_NE(h.mimeapps().find("# this line is garbage\n"), std::string::npos);
    // The zip default read from the damaged file is still backed up and restored on off.
    EXPECT_EQ(h.state()["Backup"]["application/zip"], "org.kde.ark.desktop;");
    EXPECT_TRUE(h.shell.get().association);

    if (test::have_tool("gio")) {
        // GLib reads the repaired file and picks Sorvik.
        auto r =
            test::run({"env", "XDG_DATA_HOME=" + h.dirs.data_home,
                       "XDG_CONFIG_HOME=" + h.dirs.config_home, "gio", "mime", "application/zip"});
        EXPECT_NE(
            r.out.find("Default application for “application/zip”: org.sorvik.Sorvik.desktop"),
            std::string::npos)
            << r.out;
    }
    ASSERT_TRUE(h.shell.apply(h.root / "app/sorvik", {false, false}).ok());
    EXPECT_EQ(h.mime_file().get("Default Applications", "application/zip"), "org.kde.ark.desktop;");
}

// The messages start with one fixed prefix and then give the concrete reason: the blocked path,
// bad UTF-8 or the missing home.
TEST(Freedesktop, FailuresAreReportedWithTheSystemReason) {
    Home h;
    // A file where the config folder belongs makes every write under it fail.
    write_file(h.dirs.config_home, "a file where the folder should be");
    auto applied = h.shell.apply("/opt/sorvik/sorvik", {true, false});
    ASSERT_FALSE(applied.ok());
    EXPECT_TRUE(applied.message().starts_with("写入注册表失败:" + h.dirs.config_home))
        << applied.message();
    // Off reports success even when there is nothing it can remove.
    EXPECT_TRUE(h.shell.apply("/opt/sorvik/sorvik", {false, false}).ok());  // best effort

    auto bad = h.shell.apply("/opt/\xff/sorvik", {false, true});
    EXPECT_EQ(bad.message(), "写入注册表失败:程序路径不是有效的 UTF-8 文本");

    // Built from a failed home lookup: get reports off, and apply returns the stored reason.
    FreedesktopShellIntegration homeless(fail("无法确定用户主目录(HOME 未设置)"));
    EXPECT_FALSE(homeless.get().association);
    EXPECT_EQ(homeless.apply("/opt/sorvik", {true, true}).message(),
              "写入注册表失败:无法确定用户主目录(HOME 未设置)");
}

// An unset, empty or relative XDG variable falls back to the HOME defaults. Absolute values are
// used as given.
TEST(Freedesktop, DirsFromEnvironment) {
    struct Case {
        const char* home;
        const char* data;
        const char* config;
        std::string want_data, want_config;
    } cases[] = {
        {"/h", nullptr, nullptr, "/h/.local/share", "/h/.config"},
        {"/h", "/d", "/c", "/d", "/c"},
        {"/h", "relative/data", "", "/h/.local/share", "/h/.config"},
    };
    const char* saved[3] = {std::getenv("HOME"), std::getenv("XDG_DATA_HOME"),
                            std::getenv("XDG_CONFIG_HOME")};
    // The values are copied because a pointer from getenv may not stay valid after the setenv
    // calls below.
    std::string keep[3];
    for (int i = 0; i < 3; ++i) keep[i] = saved[i] ? saved[i] : "";
    auto put = [](const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    for (const auto& c : cases) {
        put("HOME", c.home);
        put("XDG_DATA_HOME", c.data);
        put("XDG_CONFIG_HOME", c.config);
        auto dirs = freedesktop_dirs_from_env();
        ASSERT_TRUE(dirs.ok());
        EXPECT_EQ(dirs->data_home, c.want_data);
        EXPECT_EQ(dirs->config_home, c.want_config);
    }
    const char* names[3] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
    // Restores the original environment so later tests see the real homes.
    for (int i = 0; i < 3; ++i) put(names[i], saved[i] ? keep[i].c_str() : nullptr);
}

// Duplicate groups and keys, a comment and a spaced key. Edits must keep every line they do not
// touch.
TEST(KeyFile, EditsKeepOtherLines) {
    KeyFile f = KeyFile::parse(
        "[A]\n"
        "k=1\n"
        "# note\n"
        "k = 2\n"
        "\n"
        "[B]\n"
        "x=y\n"
        "[A]\n"
        "k=3\n");
    EXPECT_FALSE(f.repaired());
    // get looks across all duplicate groups and returns the last value found.
    EXPECT_EQ(f.get("A", "k"), "3");  // the last entry wins
    f.set("A", "k", "new");
    f.set("B", "added", "v");
    f.set("C", "c", "w");
    // set rewrites the first matching line and drops the other duplicates of that key. A new key
    // goes after the group's last entry, and a new group is appended after a blank line.
    EXPECT_EQ(f.text(),
              "[A]\n"
              "k=new\n"
              "# note\n"
              "\n"
              "[B]\n"
              "x=y\n"
              "added=v\n"
              "[A]\n"
              "\n"
              "[C]\n"
              "c=w\n");
    f.erase("B", "x");
    EXPECT_EQ(f.keys("B"), std::vector<std::string>{"added"});
    // Spaces around items are trimmed, empty items are skipped, and "\;" is a literal semicolon.
    EXPECT_EQ(split_list(" a.desktop; ;b\\;c.desktop"),
              (std::vector<std::string>{"a.desktop", "b;c.desktop"}));
    // Every item is followed by ";", and semicolons inside an item are escaped.
    EXPECT_EQ(join_list({"a.desktop", "b;c"}), "a.desktop;b\\;c;");
}

}  // namespace
}  // namespace sorvik
