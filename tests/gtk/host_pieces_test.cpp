// The host's pieces that need no display: the built-in page files, the
// desktop hand-off of links and folders, dropped URIs, and command lines.
#include <gtest/gtest.h>

#include <glib.h>

#include <fstream>
#include <sstream>

#include "core/launch/launch.h"
#include "host/gtk/desktop_gio.h"
#include "host/gtk/page_resources.h"

namespace sorvik::gtkhost {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string bytes_text(GBytes* bytes) {
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return std::string(data, size);
}

TEST(PageFiles, ServesTheBuiltInFilesAndNothingElse) {
    for (const char* name : {"index.html", "app.js", "style.css"}) {
        auto file = lookup_page_file(std::string("/") + name);
        ASSERT_TRUE(file) << name;
        EXPECT_EQ(bytes_text(file->data), slurp(std::string(SORVIK_PAGE_DIR) + "/" + name));
        g_bytes_unref(file->data);
    }
    auto root = lookup_page_file("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->mime, "text/html");
    g_bytes_unref(root->data);

    for (const char* path : {"/missing.html", "/../page/index.html", "/..\\index.html",
                             "/host/bridge.js", "/page/index.html"})
        EXPECT_FALSE(lookup_page_file(path)) << path;

    std::string bridge = bridge_script();
    EXPECT_NE(bridge.find("window.webkit.messageHandlers.sorvik"), std::string::npos);
}

TEST(PageFiles, ContentTypes) {
    EXPECT_EQ(mime_for("index.html"), "text/html");
    EXPECT_EQ(mime_for("app.js"), "text/javascript");
    EXPECT_EQ(mime_for("style.css"), "text/css");
    EXPECT_EQ(mime_for("icon.svg"), "image/svg+xml");
    EXPECT_EQ(mime_for("blob"), "application/octet-stream");
}

TEST(DesktopHandOff, LinksStayLinksAndPathsBecomeFileUris) {
    EXPECT_EQ(launch_uri("https://sorvik.app/?q=a b"), "https://sorvik.app/?q=a b");
    EXPECT_EQ(launch_uri("http://x"), "http://x");
    EXPECT_EQ(launch_uri("/tmp/相册 #1"), "file:///tmp/%E7%9B%B8%E5%86%8C%20%231");
    // Only the two exact prefixes are links; anything else is a path.
    EXPECT_EQ(launch_uri("/tmp/x?y"), "file:///tmp/x%3Fy");
    char* cwd = g_get_current_dir();
    char* expected_path = g_build_filename(cwd, "out dir", nullptr);
    char* expected = g_filename_to_uri(expected_path, nullptr, nullptr);
    EXPECT_EQ(launch_uri("out dir"), expected);
    g_free(expected);
    g_free(expected_path);
    g_free(cwd);
}

TEST(DroppedUris, LocalFilesBecomeAbsolutePaths) {
    auto paths = paths_from_uris({"file:///home/u/%E7%9B%B8%E5%86%8C.zip", "https://example.org/a",
                                  "file:///tmp/a%20b/", "file://remotehost/x", "not a uri",
                                  "file:///tmp/bad%FF.zip"});
    EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/相册.zip", "/tmp/a b/",
                                               "/tmp/bad\xEF\xBF\xBD.zip"}));
}

// Command lines as a later start hands them over: raw bytes, switches
// anywhere, empty and odd arguments. The host parses what it receives.
TEST(CommandLine, OddArgumentsAreParsedNeverRejected) {
    auto r = parse_command_line({"", "-x", "a\xff.zip", "--extract", "", "-", "b.7z"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->to_json(), Json::parse(R"({"type":"extract","paths":["a\ufffd.zip","b.7z"]})"));

    EXPECT_FALSE(parse_command_line({"--compress"}));
    EXPECT_FALSE(parse_command_line({"", "-", "--open", "--extract"}));

    std::vector<std::string> many(200000, "f");
    many.insert(many.begin(), "--compress-7z");
    auto big = parse_command_line(many);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->paths.size(), 200000u);
    EXPECT_EQ(big->to_json()["type"], "compress-7z");
}

}  // namespace
}  // namespace sorvik::gtkhost
