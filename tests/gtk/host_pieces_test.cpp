// The host's pieces that need no display: the built-in page files, the
// dropped URIs, command lines handed over, and the saved window state.
#include <gtest/gtest.h>

#include <glib.h>

#include <fstream>
#include <sstream>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include "core/launch/launch.h"
#include "host/gtk/desktop_gio.h"
#include "host/gtk/page_resources.h"
#include "host/gtk/window_state.h"
#include "shell/app_icon.h"
#include "test_support.h"

namespace sorvik::gtkhost {
namespace {

// Reads the whole file as raw bytes; a missing file yields an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Copies exactly size bytes, so embedded NULs survive and the GBytes stays owned by the caller.
std::string bytes_text(GBytes* bytes) {
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return std::string(data, size);
}

TEST(PageFiles, ServesTheBuiltInFilesAndNothingElse) {
    for (const char* name : {"index.html", "app.js", "style.css"}) {
        auto file = lookup_page_file(std::string("/") + name);
        // Each lookup returns a GBytes reference the caller must release, hence the unref after
        // every check.
        ASSERT_TRUE(file) << name;
        // The built-in copy must match the source file in SORVIK_PAGE_DIR byte for byte.
        EXPECT_EQ(bytes_text(file->data), slurp(std::string(SORVIK_PAGE_DIR) + "/" + name));
        g_bytes_unref(file->data);
    }
    // The root path serves the page itself as text/html.
    auto root = lookup_page_file("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->mime, "text/html");
    g_bytes_unref(root->data);

    // Only flat names of built-in files are served: parent steps, backslashes, the bridge script
    // and a prefixed page path are all refused.
    for (const char* path : {"/missing.html", "/../page/index.html", "/..\\index.html",
                             "/host/bridge.js", "/page/index.html"})
        EXPECT_FALSE(lookup_page_file(path)) << path;

    // The bridge script is handed out apart from the page files and must post through the "sorvik"
    // WebKit message handler.
    std::string bridge = bridge_script();
    EXPECT_NE(bridge.find("window.webkit.messageHandlers.sorvik"), std::string::npos);
}

TEST(PageFiles, ContentTypes) {
    EXPECT_EQ(mime_for("index.html"), "text/html");
    EXPECT_EQ(mime_for("app.js"), "text/javascript");
    EXPECT_EQ(mime_for("style.css"), "text/css");
    EXPECT_EQ(mime_for("icon.svg"), "image/svg+xml");
    // A name with no known extension gets the generic binary type.
    EXPECT_EQ(mime_for("blob"), "application/octet-stream");
}

TEST(DroppedUris, LocalFilesBecomeAbsolutePaths) {
    // Only file URIs without a host are kept, percent-decoded; web links, a remote host and text
    // that is not a URI are dropped.
    auto paths = paths_from_uris({"file:///home/u/%E7%9B%B8%E5%86%8C.zip", "https://example.org/a",
                                  "file:///tmp/a%20b/", "file://remotehost/x", "not a uri",
                                  "file:///tmp/bad%FF.zip"});
    // A trailing slash is kept, and the undecodable byte %FF becomes the replacement character.
    EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/相册.zip", "/tmp/a b/",
                                               "/tmp/bad\xEF\xBF\xBD.zip"}));
}

// Command lines as a later start hands them over: raw bytes, switches
// anywhere, empty and odd arguments. The host parses what it receives.
TEST(CommandLine, OddArgumentsAreParsedNeverRejected) {
    // Empty strings, "-" and the unknown "-x" are skipped, the --extract switch counts wherever it
    // appears, and the 0xFF byte becomes U+FFFD.
    auto r = parse_command_line({"", "-x", "a\xff.zip", "--extract", "", "-", "b.7z"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->to_json(), Json::parse(R"({"type":"extract","paths":["a\ufffd.zip","b.7z"]})"));

    // A switch with no paths gives no command, and so does a line made only of switches and
    // skipped arguments.
    EXPECT_FALSE(parse_command_line({"--compress"}));
    EXPECT_FALSE(parse_command_line({"", "-", "--open", "--extract"}));

    // 200000 paths after one switch are all kept.
    std::vector<std::string> many(200000, "f");
    many.insert(many.begin(), "--compress-7z");
    auto big = parse_command_line(many);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->paths.size(), 200000u);
    EXPECT_EQ(big->to_json()["type"], "compress-7z");
}

// A later start's relative paths are made absolute against its own working
// folder before the running copy sees them.
TEST(CommandLine, RelativePathsResolveAgainstTheStartingFolder) {
    const std::vector<std::string> args = {"--open", "a.zip", "./b c.7z",  "/abs/x.zip",
                                           "",       "-v",    "../up.tar", "相册.zip"};
    // Empty, absolute and dash-led arguments stay as given; others are joined to the folder with a
    // leading "./" removed and ".." left in place.
    EXPECT_EQ(resolve_relative_args(args, "/home/u/下载"),
              (std::vector<std::string>{"--open", "/home/u/下载/a.zip", "/home/u/下载/b c.7z",
                                        "/abs/x.zip", "", "-v", "/home/u/下载/../up.tar",
                                        "/home/u/下载/相册.zip"}));
    // A root or slash-ended folder is not given a second slash.
    EXPECT_EQ(resolve_relative_args({"a.zip"}, "/"), std::vector<std::string>{"/a.zip"});
    EXPECT_EQ(resolve_relative_args({"a.zip"}, "/srv/"), std::vector<std::string>{"/srv/a.zip"});
    // Unknown folder: left as given.
    EXPECT_EQ(resolve_relative_args({"a.zip"}, ""), std::vector<std::string>{"a.zip"});
}

TEST(WindowState, SavedAndReadBackWithUnusableFilesIgnored) {
    EXPECT_EQ(window_state_path("/state", "/home/u"), "/state/sorvik/window.ini");
    // An empty or relative first argument falls back to .local/state under the home folder.
    EXPECT_EQ(window_state_path("", "/home/u"), "/home/u/.local/state/sorvik/window.ini");
    EXPECT_EQ(window_state_path("relative", "/home/u"), "/home/u/.local/state/sorvik/window.ini");

    test::TempDir tmp;
    const std::string path = tmp / "state/sorvik/window.ini";
    // A state file that does not exist reads as no state.
    EXPECT_FALSE(load_window_state(path, 560, 400));
    WindowState saved{1024, 700, 40, 30, true};
    ASSERT_TRUE(save_window_state(path, saved));
    // Both 560 and 400 are passed as limits; the saved 1024 x 700 must come back unchanged with
    // its position and maximized flag.
    auto back = load_window_state(path, 560, 400);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 1024);
    EXPECT_EQ(back->height, 700);
    EXPECT_EQ(back->x, 40);
    EXPECT_EQ(back->y, 30);
    EXPECT_TRUE(back->maximized);

    struct Case {
        const char* text;
        bool usable;
    } cases[] = {
        {"[window]\nwidth=800\nheight=500\n", true},   // no position: centred
        {"[window]\nwidth=100\nheight=500\n", false},  // below the minimum
        {"[window]\nwidth=99999\nheight=500\n", false},
        {"[window]\nwidth=abc\nheight=500\n", false},
        {"garbage", false},
    };
    for (const Case& c : cases) {
        test::write_file(path, c.text);
        auto state = load_window_state(path, 560, 400);
        EXPECT_EQ(state.has_value(), c.usable) << c.text;
        if (state) {
            // A usable file without x and y gives no position.
            EXPECT_FALSE(state->x.has_value()) << c.text;
        }
    }
}

// A window saved under GDK_SCALE=2 comes back at the same physical size at
// scale 1, not at half of it (and a file without a scale was written at 1).
TEST(WindowState, SizesFollowTheScaleTheyWereSavedAt) {
    test::TempDir tmp;
    const std::string path = tmp / "window.ini";
    WindowState at2{639, 435, 10, 20, false};
    at2.scale = 2;
    ASSERT_TRUE(save_window_state(path, at2));
    auto back = load_window_state(path, 560, 400);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->scale, 2);
    // Saved at scale 2, 639 x 435 at x 10 becomes 1278 x 870 at x 20 at scale 1, the same physical
    // size.
    WindowState at1 = scaled_window_state(*back, 1);
    EXPECT_EQ(at1.width, 1278);
    EXPECT_EQ(at1.height, 870);
    EXPECT_EQ(at1.x, 20);
    // Scaling back to 2 halves 1278 to 639, and asking for the current scale leaves the size
    // alone.
    EXPECT_EQ(scaled_window_state(at1, 2).width, 639);
    EXPECT_EQ(scaled_window_state(at1, 1).width, 1278);

    test::write_file(path, "[window]\nwidth=800\nheight=500\n");
    // A file with no scale entry reads as scale 1.
    EXPECT_EQ(load_window_state(path, 560, 400)->scale, 1);
}

// The icon draws at the sizes desktops ask for; the largest is left in
// test-artifacts/ to be looked at.
TEST(AppIcon, DrawsFromItsSvg) {
    for (int size : {16, 48, 256}) {
        // Needs the gdk-pixbuf SVG loader; set_size makes it render the vector icon at the
        // requested size.
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
        ASSERT_TRUE(loader);
        gdk_pixbuf_loader_set_size(loader, size, size);
        ASSERT_TRUE(gdk_pixbuf_loader_write(loader,
                                            reinterpret_cast<const guchar*>(kAppIconSvg.data()),
                                            kAppIconSvg.size(), nullptr));
        ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        ASSERT_TRUE(pixbuf);
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), size);
        if (size == 256) {
            const std::string dir = std::string(SORVIK_BINARY_DIR) + "/test-artifacts";
            // The result is ignored, since the folder may already exist from an earlier run.
            mkdir(dir.c_str(), 0755);
            EXPECT_TRUE(gdk_pixbuf_save(pixbuf, (dir + "/sorvik-icon.png").c_str(), "png", nullptr,
                                        nullptr));
        }
        // The pixbuf belongs to the loader, so this one unref releases both.
        g_object_unref(loader);
    }
}

}  // namespace
}  // namespace sorvik::gtkhost
