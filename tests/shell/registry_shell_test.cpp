/*
 * Drives registry_shell_apply, registry_shell_get and registry_shell_refresh against a
 * MemoryRegistry, then reads the results back through the store's direct helpers. Most tests seed
 * a typical user registry, switch association and context menu on or off, and compare single
 * values or whole dump snapshots. They also check that every handle was closed and how many change
 * notifications were sent. fail_writes_at is used to check how an apply stops partway and how
 * turning off skips keys it cannot change. The last test holds shell_integration_mutex while a
 * refresh runs on another thread.
 */
#include "shell/registry_shell.h"

#include <gtest/gtest.h>

#include <thread>

#include "memory_registry.h"

namespace sorvik {
namespace {

// The path contains spaces, so the expected commands check that the program path is quoted.
const std::string kExe = "C:\\Program Files\\Sorvik 索维克\\sorvik.exe";
// Both prefixes end in a backslash so that key names can be appended directly.
const std::string kClasses = "Software\\Classes\\";
const std::string kBackup = "Software\\sorvik\\Shell\\Backup\\";

// The first field is association, the second context menu, as the state checks in the tests
// confirm: kAssocOnly stores Association 1 and ContextMenu 0.
constexpr ShellSwitches kBothOn{true, true};
constexpr ShellSwitches kAssocOnly{true, false};
constexpr ShellSwitches kMenuOnly{false, true};
constexpr ShellSwitches kBothOff{false, false};

// Builds the expected command: quoted exe, then the switch and a space if there is one, then the
// quoted target. For example, exe C:\a.exe, switch --extract and target %1 give "C:\a.exe"
// --extract "%1".
std::string cmd(const std::string& exe, const std::string& sw, const std::string& target) {
    return "\"" + exe + "\" " + (sw.empty() ? "" : sw + " ") + "\"" + target + "\"";
}

// A user's registry before Sorvik: .zip owned by another program, .tar with
// another class in its OpenWithProgids, .7z with a key but no default, the
// other extensions absent.
void seed_user_registry(MemoryRegistry& reg) {
    reg.set(kClasses + ".zip", "", std::string("WinRAR.ZIP"));
    reg.set(kClasses + ".zip", "Content Type", std::string("application/zip"));
    reg.set(kClasses + ".tar", "", std::string("7-Zip.tar"));
    reg.set(kClasses + ".tar\\OpenWithProgids", "7-Zip.tar", std::string());
    reg.set(kClasses + ".7z", "PerceivedType", std::string("compressed"));
    // A foreign verb under the all-files shell key that turning the menu off must leave in place,
    // as ContextMenuOnAndOff checks.
    reg.set(kClasses + "*\\shell\\otheredit\\command", "", std::string("edit.exe \"%1\""));
}

TEST(RegistryShell, CommandTexts) {
    // The icon reference is the quoted program path followed by ,0.
    EXPECT_EQ(registry_icon_reference("C:\\Tools\\sorvik.exe"), "\"C:\\Tools\\sorvik.exe\",0");
    EXPECT_EQ(registry_command_line("C:\\Tools\\sorvik.exe", "--extract", "%1"),
              "\"C:\\Tools\\sorvik.exe\" --extract \"%1\"");
    EXPECT_EQ(registry_command_line("C:\\Tools\\sorvik.exe", "", "%1"),
              "\"C:\\Tools\\sorvik.exe\" \"%1\"");
}

TEST(RegistryShell, AssociationOnWritesClassVerbsExtensionsBackupsAndState) {
    MemoryRegistry reg;
    seed_user_registry(reg);
    ASSERT_TRUE(registry_shell_apply(reg, kExe, kAssocOnly).ok());

    const std::string cls = kClasses + "sorvik.Archive";
    EXPECT_EQ(reg.text(cls), "sorvik 压缩包");
    EXPECT_EQ(reg.text(cls + "\\DefaultIcon"), "\"" + kExe + "\",0");
    struct Verb {
        const char* key;
        const char* text;
        const char* sw;
        bool player;
    } verbs[] = {{"open", "用 sorvik 打开", "", false},
                 {"sorvik.here", "sorvik 解压到当前文件夹", "--extract-here", true},
                 {"sorvik.smart", "sorvik 智能解压", "--extract", true}};
    for (const auto& v : verbs) {
        const std::string key = cls + "\\shell\\" + v.key;
        EXPECT_EQ(reg.text(key, "MUIVerb"), v.text) << v.key;
        EXPECT_EQ(reg.text(key, "Icon"), "\"" + kExe + "\",0") << v.key;
        // Only the two extract verbs carry MultiSelectModel Player; open has none.
        EXPECT_EQ(reg.text(key, "MultiSelectModel"),
                  v.player ? std::optional<std::string>("Player") : std::nullopt)
            << v.key;
        EXPECT_EQ(reg.text(key + "\\command"), cmd(kExe, v.sw, "%1")) << v.key;
    }
    for (const std::string& ext : associated_extensions()) {
        const std::string key = kClasses + "." + ext;
        EXPECT_EQ(reg.text(key), "sorvik.Archive") << ext;
        // Sorvik's class is listed under OpenWithProgids with an empty text value.
        EXPECT_EQ(reg.text(key + "\\OpenWithProgids", "sorvik.Archive"), "") << ext;
    }
    // Backups: the class .zip and .tar pointed to; Absent for the others.
    EXPECT_EQ(reg.text(kBackup + ".zip"), "WinRAR.ZIP");
    // .zip had a default, so its backup holds that default and no Absent marker.
    EXPECT_EQ(reg.number(kBackup + ".zip", "Absent"), std::nullopt);
    EXPECT_EQ(reg.text(kBackup + ".tar"), "7-Zip.tar");
    // Extensions with no key, or a key without a default (.7z), are backed up as Absent 1 with no
    // default.
    for (const char* ext : {"7z", "rar", "tgz", "gz", "bz2", "tbz2", "xz", "txz"}) {
        EXPECT_EQ(reg.number(kBackup + "." + ext, "Absent"), 1u) << ext;
        EXPECT_EQ(reg.text(kBackup + "." + ext), std::nullopt) << ext;
    }
    const std::string state = "Software\\sorvik\\Shell";
    EXPECT_EQ(reg.text(state, "Exe"), kExe);
    EXPECT_EQ(reg.number(state, "Association"), 1u);
    EXPECT_EQ(reg.number(state, "ContextMenu"), 0u);
    EXPECT_EQ(reg.number(state, "Layout"), kRegistryLayout);
    EXPECT_FALSE(reg.key_exists(kClasses + "*\\shell\\sorvik.compress"));
    // Every handle opened by the apply was closed, and one apply sent one notification.
    EXPECT_EQ(reg.open_handles(), 0);
    EXPECT_EQ(reg.notifications(), 1);
}

TEST(RegistryShell, OnThenOffPutsTheUserRegistryBackExactly) {
    MemoryRegistry reg;
    seed_user_registry(reg);
    // Keys the association would create anyway, so that the picture before
    // and after can be compared whole.
    for (const char* ext : {"rar", "tgz", "gz", "bz2", "tbz2", "tbz", "xz", "txz", "zst", "tzst"})
        reg.set(kClasses + "." + ext, "PerceivedType", std::string("compressed"));
    // The menu's parent keys are made through create_key and closed at once, so they are part of
    // the before picture and no handle stays open.
    for (const char* shell : {"Directory\\shell", "Directory\\Background\\shell"}) {
        auto key = reg.create_key(kCurrentUser, kClasses + shell);
        ASSERT_TRUE(key.ok());
        reg.close_key(*key);
    }
    const auto before = reg.dump();

    ASSERT_TRUE(registry_shell_apply(reg, kExe, kBothOn).ok());
    ASSERT_TRUE(registry_shell_apply(reg, kExe, kBothOn).ok());  // again: keeps first backups
    EXPECT_EQ(reg.text(kBackup + ".zip"), "WinRAR.ZIP");
    ASSERT_TRUE(registry_shell_apply(reg, kExe, kBothOff).ok());

    // Equal snapshots mean every key and value the apply created is gone and the .zip and .tar
    // defaults were restored.
    EXPECT_EQ(reg.dump(), before);
    EXPECT_FALSE(reg.key_exists("Software\\sorvik"));
    EXPECT_EQ(reg.open_handles(), 0);
    // One notification per apply: two on, one off.
    EXPECT_EQ(reg.notifications(), 3);
}

TEST(RegistryShell, OffLeavesAnExtensionTheUserGaveToAnotherProgram) {
    MemoryRegistry reg;
    seed_user_registry(reg);
    ASSERT_TRUE(registry_shell_apply(reg, kExe, kAssocOnly).ok());
    // The user moves .zip to another program after Sorvik claimed it; turning off must not take it
    // back.
    reg.set(kClasses + ".zip", "", std::string("Bandizip.zip"));
    reg.set(kClasses + ".zip\\OpenWithProgids", "Bandizip.zip", std::string());

    ASSERT_TRUE(registry_shell_apply(reg, kExe, kBothOff).ok());
    EXPECT_EQ(reg.text(kClasses + ".zip"), "Bandizip.zip");
    // Sorvik leaves the list; the list still names another class and stays.
    EXPECT_EQ(reg.value(kClasses + ".zip\\OpenWithProgids", "sorvik.Archive"), std::nullopt);
    EXPECT_EQ(reg.text(kClasses + ".zip\\OpenWithProgids", "Bandizip.zip"), "");
    // .tar's list keeps its other class; .gz's list only had Sorvik and goes.
    EXPECT_TRUE(reg.key_exists(kClasses + ".tar\\OpenWithProgids"));
    EXPECT_FALSE(reg.key_exists(kClasses + ".gz\\OpenWithProgids"));
    // .7z had no default and loses it again.
    EXPECT_EQ(reg.value(kClasses + ".7z", ""), std::nullopt);
    EXPECT_FALSE(reg.key_exists(kClasses + "sorvik.Archive"));
    EXPECT_FALSE(reg.key_exists("Software\\sorvik"));
}

TEST(RegistryShell, ReclaimAfterTheUserMovedAwayBacksUpTheNewDefault) {
    MemoryRegistry reg;  // .zip had no default when first claimed
    ASSERT_TRUE(registry_shell_apply(reg, kExe, kAssocOnly).ok());
    EXPECT_EQ(reg.number(kBackup + ".zip", "Absent"), 1u);
    // A second apply finds a default that is not Sorvik's and replaces the Absent backup with it.
    reg.set(kClasses + ".zip", "", std::string("Bandizip.zip"));
    ASSERT_TRUE(registry_shell_apply(reg, kExe, kAssocOnly).ok());
    EXPECT_EQ(reg.text(kBackup + ".zip"), "Bandizip.zip");

    ASSERT_TRUE(registry_shell_apply(reg, kExe, kBothOff).ok());
    EXPECT_EQ(reg.text(kClasses + ".zip"), "Bandizip.zip");
}

TEST(RegistryShell, OffWithoutBackupsDeletesSorviksDefaults) {
    MemoryRegistry reg;
    ASSERT_TRUE(registry_shell_apply(reg, kExe, kBothOn).ok());
    // A damaged backup: .rar's has a default beside Absent, .zip's Absent is
    // no number, .7z's is gone.
    reg.set(kBackup + ".rar", "Absent", std::uint32_t{0});
    reg.set(kBackup + ".rar", "", std::string("WinRAR"));
    reg.set(kBackup + ".zip", "Absent", std::string("not a number"));
    ASSERT_TRUE(reg.delete_tree(kCurrentUser, kBackup + ".7z").ok());
    // Switching association off while keeping the menu restores from the damaged backups.
    ASSERT_TRUE(registry_shell_apply(reg, kExe, kMenuOnly).ok());
    // The backup's default wins over its Absent value of 0.
    EXPECT_EQ(reg.text(kClasses + ".rar"), "WinRAR");
    // Unreadable Absent and no default in the backup: the default goes.
    EXPECT_EQ(reg.value(kClasses + ".zip", ""), std::nullopt);
    EXPECT_EQ(reg.value(kClasses + ".7z", ""), std::nullopt);
    EXPECT_FALSE(reg.key_exists("Software\\sorvik\\Shell\\Backup"));
    EXPECT_EQ(reg.number("Software\\sorvik\\Shell", "Association"), 0u);
    EXPECT_EQ(reg.number("Software\\sorvik\\Shell", "ContextMenu"), 1u);
}

TEST(RegistryShell, ContextMenuOnAndOff) {
    MemoryRegistry reg;
    seed_user_registry(reg);
    ASSERT_TRUE(registry_shell_apply(reg, kExe, kMenuOnly).ok());
    struct Place {
        const char* key;
        const char* target;
    } places[] = {{"*\\shell\\", "%1"},
                  {"Directory\\shell\\", "%1"},
                  {"Directory\\Background\\shell\\", "%V"}};
    struct Verb {
        const char* key;
        const char* text;
        const char* sw;
    } verbs[] = {{"sorvik.compress", "用 sorvik 压缩…", "--compress"},
                 {"sorvik.compresszip", "sorvik 压缩为 ZIP", "--compress-zip"},
                 {"sorvik.compress7z", "sorvik 压缩为 7Z", "--compress-7z"}};
    for (const auto& p : places) {
        for (const auto& v : verbs) {
            const std::string key = kClasses + p.key + v.key;
            EXPECT_EQ(reg.text(key, "MUIVerb"), v.text) << key;
            EXPECT_EQ(reg.text(key, "MultiSelectModel"), "Player") << key;
            EXPECT_EQ(reg.text(key + "\\command"), cmd(kExe, v.sw, p.target)) << key;
        }
    }
    EXPECT_FALSE(reg.key_exists(kClasses + "sorvik.Archive"));
    EXPECT_EQ(reg.text(kClasses + ".zip"), "WinRAR.ZIP");

    ASSERT_TRUE(registry_shell_apply(reg, kExe, kBothOff).ok());
    for (const auto& p : places)
        for (const auto& v : verbs) EXPECT_FALSE(reg.key_exists(kClasses + p.key + v.key));
    EXPECT_TRUE(reg.key_exists(kClasses + "*\\shell\\otheredit\\command"));
    EXPECT_FALSE(reg.key_exists("Software\\sorvik"));
}

TEST(RegistryShell, BothOffKeepsSoftwareSorvikWhenSomethingElseIsInIt) {
    struct Case {
        const char* name;
        const char* subkey;
        const char* value;
        bool kept;
    } cases[] = {{"empty", nullptr, nullptr, false},
                 {"other subkey", "Software\\sorvik\\Other", nullptr, true},
                 {"a value", nullptr, "InstallDir", true}};
    // Each case starts from a fresh registry; only the subkey or value added beside Shell decides
    // whether Software\sorvik survives.
    for (const auto& c : cases) {
        MemoryRegistry reg;
        ASSERT_TRUE(registry_shell_apply(reg, kExe, kBothOn).ok());
        if (c.subkey) reg.set(c.subkey, "x", std::uint32_t{1});
        if (c.value) reg.set("Software\\sorvik", c.value, std::string("C:\\x"));
        ASSERT_TRUE(registry_shell_apply(reg, kExe, kBothOff).ok());
        EXPECT_FALSE(reg.key_exists("Software\\sorvik\\Shell")) << c.name;
        EXPECT_EQ(reg.key_exists("Software\\sorvik"), c.kept) << c.name;
    }
}

TEST(RegistryShell, GetReadsStateAndZipOwner) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> association, context_menu;
        const char* zip_default;
        // Association counts as on only when it is stored as 1 and .zip's default is
        // sorvik.Archive; the context menu only needs a stored 1.
        bool want_association, want_context_menu;
    } cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, "sorvik.Archive", false, false},
        {"both on", 1, 1, "sorvik.Archive", true, true},
        {".zip taken over", 1, 0, "WinRAR.ZIP", false, false},
        {".zip without default", 1, 1, nullptr, false, true},
        {"association 0", 0, 1, "sorvik.Archive", false, true},
        {"value 2 is not on", 2, 2, "sorvik.Archive", false, false},
    };
    for (const auto& c : cases) {
        MemoryRegistry reg;
        if (c.association) reg.set("Software\\sorvik\\Shell", "Association", *c.association);
        if (c.context_menu) reg.set("Software\\sorvik\\Shell", "ContextMenu", *c.context_menu);
        if (c.zip_default)
            reg.set(kClasses + ".zip", "", std::string(c.zip_default));
        else
            reg.set(kClasses + ".zip", "Content Type", std::string("application/zip"));
        ShellSwitches got = registry_shell_get(reg);
        EXPECT_EQ(got.association, c.want_association) << c.name;
        EXPECT_EQ(got.context_menu, c.want_context_menu) << c.name;
        EXPECT_EQ(reg.open_handles(), 0) << c.name;
    }
    // A DWORD read as text or the reverse counts as missing.
    MemoryRegistry reg;
    reg.set("Software\\sorvik\\Shell", "ContextMenu", std::string("1"));
    EXPECT_FALSE(registry_shell_get(reg).context_menu);
}

TEST(RegistryShell, FailureStopsTheApplyAndKeepsWhatWasWritten) {
    MemoryRegistry reg;
    seed_user_registry(reg);
    // .rar comes after zip and 7z in the apply order, so the failure lands partway through the
    // association.
    reg.fail_writes_at(kClasses + ".rar");
    auto applied = registry_shell_apply(reg, kExe, kBothOn);
    ASSERT_FALSE(applied.ok());
    // The store's message comes back after a fixed prefix.
    EXPECT_EQ(applied.message(), "写入注册表失败:拒绝访问。");
    // zip and 7z were claimed before .rar failed; nothing after it ran.
    EXPECT_EQ(reg.text(kClasses + ".zip"), "sorvik.Archive");
    EXPECT_EQ(reg.text(kClasses + ".7z"), "sorvik.Archive");
    // The .rar backup sits outside the failing path and is written before the .rar key itself is
    // refused.
    EXPECT_EQ(reg.number(kBackup + ".rar", "Absent"), 1u);
    EXPECT_EQ(reg.text(kClasses + ".tar"), "7-Zip.tar");
    EXPECT_FALSE(reg.key_exists(kClasses + "*\\shell\\sorvik.compress"));
    EXPECT_EQ(reg.value("Software\\sorvik\\Shell", "Exe"), std::nullopt);
    // No notification is sent when an apply fails, and its handles are still closed.
    EXPECT_EQ(reg.notifications(), 0);
    EXPECT_EQ(reg.open_handles(), 0);

    // The context menu fails the same way; the state is not written either.
    MemoryRegistry menu;
    // Failing only the background key lets the all-files and Directory menus be written first, as
    // the next check shows.
    menu.fail_writes_at(kClasses + "Directory\\Background", "存储空间不足,无法处理此命令。");
    auto failed = registry_shell_apply(menu, kExe, kMenuOnly);
    EXPECT_EQ(failed.message(), "写入注册表失败:存储空间不足,无法处理此命令。");
    EXPECT_TRUE(menu.key_exists(kClasses + "Directory\\shell\\sorvik.compress7z"));
    EXPECT_FALSE(menu.key_exists("Software\\sorvik\\Shell"));

    // Turning off is best effort: a key that cannot be changed is skipped.
    MemoryRegistry off;
    ASSERT_TRUE(registry_shell_apply(off, kExe, kBothOn).ok());
    // .zip cannot change, yet turning off still succeeds and finishes every other key.
    off.fail_writes_at(kClasses + ".zip");
    ASSERT_TRUE(registry_shell_apply(off, kExe, kBothOff).ok());
    EXPECT_EQ(off.text(kClasses + ".zip"), "sorvik.Archive");
    EXPECT_EQ(off.value(kClasses + ".7z", ""), std::nullopt);
    EXPECT_FALSE(off.key_exists(kClasses + "sorvik.Archive"));
    EXPECT_FALSE(off.key_exists("Software\\sorvik"));
    EXPECT_EQ(off.open_handles(), 0);
}

TEST(RegistryShell, RefreshRewritesOnlyWhenMovedOrLayoutDiffers) {
    const std::string moved = "D:\\Apps\\sorvik.exe";
    const std::string smart = kClasses + "sorvik.Archive\\shell\\sorvik.smart\\command";
    const std::string bg = kClasses + "Directory\\Background\\shell\\sorvik.compresszip\\command";
    struct Case {
        const char* name;
        std::string run_from;
        // The none case stores Layout as text, so reading it as a number fails just as a missing
        // value would.
        std::optional<std::uint32_t> layout;  // none: value deleted
        bool drop_exe;
        bool rewritten;
    } cases[] = {
        {"same path", kExe, kRegistryLayout, false, false},
        {"case differs only", "c:\\PROGRAM FILES\\Sorvik 索维克\\SORVIK.EXE", kRegistryLayout,
         false, false},
        {"moved", moved, kRegistryLayout, false, true},
        {"old layout", kExe, kRegistryLayout - 1, false, true},
        {"layout missing", kExe, std::nullopt, false, true},
        {"exe unreadable", moved, kRegistryLayout, true, false},
    };
    for (const auto& c : cases) {
        MemoryRegistry reg;
        ASSERT_TRUE(registry_shell_apply(reg, kExe, kBothOn).ok());
        // A marker in the smart command shows whether refresh rewrote the verbs.
        reg.set(smart, "", std::string("marker"));
        if (c.layout)
            reg.set("Software\\sorvik\\Shell", "Layout", *c.layout);
        else
            reg.set("Software\\sorvik\\Shell", "Layout", std::string("2"));
        if (c.drop_exe) reg.set("Software\\sorvik\\Shell", "Exe", std::uint32_t{7});
        registry_shell_refresh(reg, c.run_from);
        if (c.rewritten) {
            EXPECT_EQ(reg.text(smart), cmd(c.run_from, "--extract", "%1")) << c.name;
            EXPECT_EQ(reg.text(bg), cmd(c.run_from, "--compress-zip", "%V")) << c.name;
            EXPECT_EQ(reg.text("Software\\sorvik\\Shell", "Exe"), c.run_from) << c.name;
            EXPECT_EQ(reg.number("Software\\sorvik\\Shell", "Layout"), kRegistryLayout) << c.name;
        } else {
            EXPECT_EQ(reg.text(smart), "marker") << c.name;
        }
        EXPECT_EQ(reg.open_handles(), 0) << c.name;
    }
}

TEST(RegistryShell, RefreshKeepsTheStoredSwitchesAndSkipsWhenOff) {
    MemoryRegistry reg;
    ASSERT_TRUE(registry_shell_apply(reg, kExe, kMenuOnly).ok());
    // Refresh rewrites the verbs of the stored switches only: the menu gets the new path, the
    // association stays off.
    registry_shell_refresh(reg, "D:\\sorvik.exe");
    EXPECT_EQ(reg.text(kClasses + "*\\shell\\sorvik.compress\\command"),
              cmd("D:\\sorvik.exe", "--compress", "%1"));
    EXPECT_FALSE(reg.key_exists(kClasses + "sorvik.Archive"));

    MemoryRegistry off;  // switches stored as 0: nothing is written
    off.set("Software\\sorvik\\Shell", "Association", std::uint32_t{0});
    off.set("Software\\sorvik\\Shell", "Exe", std::string("C:\\old.exe"));
    const auto before = off.dump();
    registry_shell_refresh(off, "D:\\sorvik.exe");
    EXPECT_EQ(off.dump(), before);

    // With no stored state, refresh writes nothing at all.
    MemoryRegistry empty;
    registry_shell_refresh(empty, "D:\\sorvik.exe");
    EXPECT_TRUE(empty.dump().empty());
}

TEST(RegistryShell, RefreshWaitsForAChangeInProgress) {
    MemoryRegistry reg;
    ASSERT_TRUE(registry_shell_apply(reg, kExe, kMenuOnly).ok());
    std::thread refresh;
    {
        // While the mutex is held, the refresh thread must block; the pause gives it time to try.
        std::lock_guard held(shell_integration_mutex());
        refresh = std::thread([&] { registry_shell_refresh(reg, "D:\\sorvik.exe"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The stored Exe is still the old path while the lock is held.
        EXPECT_EQ(reg.text("Software\\sorvik\\Shell", "Exe"), kExe);
    }
    refresh.join();
    // Once the lock is released and the thread joined, the refresh has written the new path.
    EXPECT_EQ(reg.text("Software\\sorvik\\Shell", "Exe"), "D:\\sorvik.exe");
}

}  // namespace
}  // namespace sorvik
