// Links and paths handed to the desktop: what open_url lets through, the URI
// an opener receives, and reveal_path through a stand-in file manager on a
// private session bus and a stand-in xdg-open.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/commands/desktop_launcher.h"
#include "core/texts/error_texts.h"
#include "rpc_lines.h"
#include "test_support.h"

namespace sorvik {
namespace {

// Only lowercase http or https URLs with a host and no space or control character pass, and they
// are handed back unchanged.
TEST(DesktopLauncher, WebUrlsAreCheckedAndPathsBecomeFileUris) {
    struct Case {
        const char* url;
        const char* result;  // the URL handed over, or the error
        bool ok;
    } cases[] = {
        {"https://sorvik.app/help?q=a%20b#top", "https://sorvik.app/help?q=a%20b#top", true},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/", true},
        {"https://sorvik.app/a b", "链接格式无效", false},
        {"https://sorvik.app/\nx", "链接格式无效", false},
        {"https://sorvik.app/\tx", "链接格式无效", false},
        {"https://sorvik.app/\x7f", "链接格式无效", false},
        {"https://", "链接格式无效", false},
        {"https:///path", "链接格式无效", false},
        {"HTTPS://x", "仅允许 http(s) 链接", false},
        {"--help", "仅允许 http(s) 链接", false},
        {"file:///etc/passwd", "仅允许 http(s) 链接", false},
        {"javascript:alert(1)", "仅允许 http(s) 链接", false},
        {"", "仅允许 http(s) 链接", false},
    };
    for (const Case& c : cases) {
        auto r = checked_web_url(c.url);
        EXPECT_EQ(r.ok(), c.ok) << c.url;
        // On failure the error is compared through its Chinese text.
        EXPECT_EQ(r ? *r : error_text(r.error(), Language::Chinese), c.result) << c.url;
    }

    // An absolute path becomes a file URI with UTF-8, space, '#' and '?' percent-encoded.
    EXPECT_EQ(uri_for_target("/tmp/相册 #1"), "file:///tmp/%E7%9B%B8%E5%86%8C%20%231");
    EXPECT_EQ(uri_for_target("/tmp/x?y"), "file:///tmp/x%3Fy");
    // An http(s) URL passes through, while relative text, option-like words and the empty string
    // give an empty result.
    EXPECT_EQ(uri_for_target("https://x"), "https://x");
    for (const char* relative : {"--help", "-x", "out dir", ""})
        EXPECT_EQ(uri_for_target(relative), "") << relative;
}

// A stand-in for the desktop's file manager: owns org.freedesktop.FileManager1
// on the bus at `address` and records the URIs of each ShowItems call.
class FakeFileManager {
public:
    // Blocks until serve reports whether the bus name was taken; ready lives on this stack but is
    // set before the get() below returns.
    explicit FakeFileManager(const std::string& address) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address, &ready] { serve(address, ready); });
        ok_ = started.get();
    }
    ~FakeFileManager() {
        // loop_ is set before ready.set_value, so the future's handoff makes it visible here; when
        // setup failed the loop never ran and join just waits for cleanup.
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool ok() const { return ok_; }
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    // Runs on its own thread with its own main context as thread default, so the connection's
    // method calls are dispatched by this loop alone.
    void serve(const std::string& address, std::promise<bool>& ready) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        // Connects as a message-bus client, so the connection registers on the bus and can own
        // names.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // Describes ShowItems(as uris, s startup id), the one method the launcher calls.
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/>"
            "<arg type='s' direction='in'/></method></interface></node>",
            nullptr);
        // The unary + turns the capture-free lambda into the plain function pointer GDBus needs;
        // self is the this passed at registration.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const char*, const char*, const char*, const char*,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                auto* fm = static_cast<FakeFileManager*>(self);
                GVariantIter* uris = nullptr;
                const char* startup = nullptr;
                // &s borrows the startup id from parameters, while the array iterator must be
                // freed after use.
                g_variant_get(parameters, "(as&s)", &uris, &startup);
                const char* uri = nullptr;
                {
                    std::lock_guard lock(fm->mutex_);
                    while (g_variant_iter_next(uris, "&s", &uri)) fm->shown_.emplace_back(uri);
                }
                g_variant_iter_free(uris);
                // Sends an empty reply so the caller's call completes.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        // Ready only if the object is registered and RequestName got a reply; either failure skips
        // the loop and goes straight to cleanup.
        bool ok = bus && g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                           node->interfaces[0], &vtable, this,
                                                           nullptr, nullptr) > 0;
        if (ok) {
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            ok = owned != nullptr;
            if (owned) g_variant_unref(owned);
        }
        loop_ = g_main_loop_new(context, FALSE);
        // Reports before the loop runs, so the constructor returns while serving begins.
        ready.set_value(ok);
        if (ok) g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    bool ok_ = false;
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for the stand-in opener, which runs detached, to leave its record.
std::string wait_for_file(const std::string& path) {
    for (int i = 0; i < 100; ++i) {
        std::string text = slurp(path);
        if (!text.empty()) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

TEST(DesktopLauncher, RevealShowsTheItemInItsFolderAndNeverOpensIt) {
    test::TempDir tmp;
    const std::string dir = tmp.path();
    // A private session bus for this process only.
    std::string address_file = dir + "/bus", pid_file = dir + "/bus.pid";
    // Both printed values go to one file: the bus address on the first line and the daemon's pid
    // on the second.
    std::string start =
        "dbus-daemon --session --fork --print-address=1 --print-pid=1 > '" + address_file + "'";
    // Without dbus-daemon the test is skipped rather than failed.
    if (std::system(start.c_str()) != 0) GTEST_SKIP() << "no dbus-daemon";
    std::string address, pid;
    {
        std::ifstream in(address_file);
        std::getline(in, address);
        std::getline(in, pid);
    }
    ASSERT_FALSE(address.empty());
    // Points every session-bus lookup in this process at the private bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // The stand-in opener records its arguments, one per line.
    const std::string record = dir + "/opened";
    const std::string bin = dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    {
        std::ofstream script(bin + "/xdg-open");
        // The script writes to a .tmp file then renames it, so wait_for_file never reads a
        // half-written record.
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record << ".tmp'\nmv '" << record
               << ".tmp' '" << record << "'\n";
    }
    chmod((bin + "/xdg-open").c_str(), 0755);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Putting the folder first makes this xdg-open the one found on PATH.
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);

    // Space, '#' and CJK characters in the name exercise the URI encoding end to end.
    const std::string item = dir + "/相册 #1.zip";
    std::ofstream(item) << "x";
    const std::string item_uri = uri_for_target(item);
    auto reveal = [](const std::string& path) {
        // Sends one request line through the rpc transport and keeps its first reply; dump quotes
        // and escapes the path into JSON.
        return rpc(R"({"id":1,"cmd":"reveal_path","args":{"path":)" + Json(path).dump() + "}}\n")
            .at(0);
    };

    // Relative paths (an option among them) are refused before anything runs.
    for (const char* relative : {"--help", "-", "相册.zip", "./x"})
        EXPECT_EQ(reveal(relative)["error"], "路径必须是绝对路径") << relative;
    EXPECT_EQ(reveal(dir + "/missing")["error"], "路径不存在");

    // No file manager on the bus: the parent folder is opened, as a URI.
    EXPECT_EQ(reveal(item), Json::parse(R"({"id":1,"ok":null})"));
    // With no file manager owning the name, the parent folder's file URI goes to xdg-open.
    EXPECT_EQ(wait_for_file(record), uri_for_target(dir) + "\n");
    // Removed so the next wait cannot read this record again.
    std::remove(record.c_str());

    {
        // The fake owns the name only within this block; its destructor stops the serving thread.
        FakeFileManager fm(address);
        ASSERT_TRUE(fm.ok());
        EXPECT_EQ(reveal(item), Json::parse(R"({"id":1,"ok":null})"));
        // ShowItems receives the item's own URI, not its folder, by the time the reply arrives.
        EXPECT_EQ(fm.shown(), std::vector<std::string>{item_uri});
        auto url = rpc(R"({"id":2,"cmd":"open_url","args":{"url":"https://sorvik.app/x"}})"
                       "\n")
                       .at(0);
        EXPECT_EQ(url["ok"], nullptr) << url.dump();
        // open_url hands the checked URL to xdg-open as a single argument.
        EXPECT_EQ(wait_for_file(record), "https://sorvik.app/x\n");
    }

    setenv("PATH", old_path.c_str(), 1);
    // Ends the private bus daemon through the pid it printed.
    if (!pid.empty()) kill(std::atoi(pid.c_str()), SIGTERM);
}

}  // namespace
}  // namespace sorvik
