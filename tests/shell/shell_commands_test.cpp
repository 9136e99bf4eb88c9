/*
 * Exercises the shell-integration commands in two ways. In process, it builds a Core with a silent
 * event sink and a launcher that does nothing, then calls `shell_integration_get` and
 * `shell_integration_set` through make_dispatcher. Out of process, it runs sorvik-cli rpc with
 * JSON-lines on its stdin. TempHome points HOME and XDG_CONFIG_HOME into a temporary folder for as
 * long as a test runs, so every desktop file, mimeapps.list and service menu the commands write
 * lands there and is checked by path.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/commands/core.h"
#include "shell/freedesktop.h"
#include "test_support.h"

namespace sorvik {
namespace {

using test::TempDir;

class NoEvents : public EventSink {
public:
    void emit(const std::string&, const Json&) override {}
};

class NoLauncher : public DesktopLauncher {
public:
    Status open(const std::string&) override { return {}; }
};

// Points HOME and the XDG folders at a temporary folder while it lives.
class TempHome {
public:
    // Saves the current values in kNames order before changing any of them, so the destructor can
    // restore each by index. A nullopt marks a variable that was unset, so it is unset again
    // rather than set to an empty value.
    TempHome() {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("HOME", dir.path().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
    }
    // The member dir is destroyed after this body runs, so the variables point back to their old
    // values before the folder is removed.
    ~TempHome() {
        for (std::size_t i = 0; i < 3; ++i) {
            if (saved_[i])
                ::setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(kNames[i]);
        }
    }
    TempDir dir;

private:
    static constexpr const char* kNames[3] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
    std::vector<std::optional<std::string>> saved_;
};

// d.call hands its answer to the callback. If the callback has not run by the time call returns,
// the test is marked failed and a failure Answer with the message no answer is returned, so later
// checks still run.
Answer call(const Dispatcher& d, const std::string& name, const Json& args) {
    std::optional<Answer> got;
    d.call(name, args, [&](Answer a) { got = std::move(a); });
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : Answer(fail("no answer"));
}

TEST(ShellCommands, GetAndSetThroughTheDispatcher) {
    TempHome home;
    Core core(std::make_shared<NoEvents>(), std::nullopt, std::make_shared<NoLauncher>());
    core.program_path = home.dir / "opt/sorvik app/sorvik";
    Dispatcher d = make_dispatcher(core);

    auto got = call(d, "shell_integration_get", Json::object());
    ASSERT_TRUE(got.ok());
    // With nothing installed under the temporary home, both flags read false.
    EXPECT_EQ(got->dump(), R"({"association":false,"contextMenu":false,"platform":"linux"})");

    // An argument error changes nothing.
    auto bad = call(d, "shell_integration_set", Json{{"association", true}});
    // A set without contextMenu is refused before anything is written: the message names the
    // missing key, and the desktop file is still absent.
    EXPECT_EQ(bad.message(),
              "invalid args `contextMenu` for command `shell_integration_set`: command "
              "shell_integration_set missing required key contextMenu");
    EXPECT_FALSE(test::exists(home.dir / ".local/share/applications/org.sorvik.Sorvik.desktop"));

    // The page sends back what it read with one flag flipped.
    Json flipped = *got;
    // Sending the get result back with association flipped shows that set accepts the same keys
    // that get returns, platform included.
    flipped["association"] = true;
    auto set = call(d, "shell_integration_set", flipped);
    ASSERT_TRUE(set.ok()) << set.message();
    EXPECT_TRUE(set->is_null());
    EXPECT_TRUE(test::exists(home.dir / ".local/share/applications/org.sorvik.Sorvik.desktop"));
    EXPECT_TRUE(test::exists(home.dir / "cfg/mimeapps.list"));
    auto now = call(d, "shell_integration_get", Json::object());
    EXPECT_EQ(now->dump(), R"({"association":true,"contextMenu":false,"platform":"linux"})");

    // Clearing both flags removes the desktop file again and leaves no cfg/sorvik folder.
    ASSERT_TRUE(
        call(d, "shell_integration_set", Json{{"association", false}, {"contextMenu", false}})
            .ok());
    EXPECT_FALSE(test::exists(home.dir / ".local/share/applications/org.sorvik.Sorvik.desktop"));
    EXPECT_FALSE(test::exists(home.dir / "cfg/sorvik"));
}

TEST(ShellCommands, RpcHostUsesTheAppBesideItself) {
    TempHome home;
    const std::string cli = test::binary_dir() + "/sorvik-cli";
    if (!test::exists(cli)) GTEST_SKIP() << "sorvik-cli is not built";
    // HOME and XDG_CONFIG_HOME are passed to the child explicitly through env. The two requests
    // run in order, so id 2 reads what id 1 set.
    auto r = test::run(
        {"env", "HOME=" + home.dir.path(), "XDG_CONFIG_HOME=" + (home.dir / "cfg"), cli, "rpc"},
        R"({"id":1,"cmd":"shell_integration_set","args":{"association":false,"contextMenu":true}})"
        "\n"
        R"({"id":2,"cmd":"shell_integration_get"})"
        "\n");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(R"({"id":1,"ok":null})"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find(R"({"id":2,"ok":{"association":false,"contextMenu":true,"platform":"linux"}})"),
        std::string::npos)
        << r.out;
    const std::string menu =
        test::read_file(home.dir / ".local/share/kio/servicemenus/sorvik-compress.desktop");
    // The Exec line must quote the path that desktop_app_path derives from the cli binary, then
    // pass --compress with %F for the selected files.
    const std::string app = desktop_app_path(cli);
    EXPECT_NE(menu.find("Exec=\"" + app + "\" --compress %F"), std::string::npos) << menu;
}

}  // namespace
}  // namespace sorvik
