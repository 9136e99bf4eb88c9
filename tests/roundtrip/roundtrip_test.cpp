// Archives written by compress_files, read back by the app's own readers
// (open_archive, extract_archive), through the JSON-lines transport.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "core/tasks/json.h"
#include "rpc_lines.h"
#include "test_support.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;

// Sends the requests through the JSON-lines transport helper and returns every line it answers
// with, in order.
std::vector<Json> rpc(const std::vector<Json>& requests) {
    return test::rpc_lines(requests);
}

// Scans for the first task-done event; if none arrived it returns a null Json, so the caller's
// assertion on its ok field fails instead of reading a missing payload.
Json done_payload(const std::vector<Json>& lines) {
    for (const auto& l : lines)
        if (l.value("event", "") == "task-done") return l["payload"];
    return Json();
}

// Every file and folder under root, relative, with file contents.
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    // Directories map to "<dir>" so that empty folders take part in the comparison, and keys are
    // relative to root, so trees under different roots compare equal.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        out[rel] = e.is_directory() ? "<dir>" : test::read_file(e.path().string());
    }
    return out;
}

TEST(RoundTrip, CompressedArchivesReadBackByOurOwnReaders) {
    test::TempDir dir;
    // Four files in all: readme.txt, the empty file and the 300000-byte file under the non-ASCII
    // folder, plus loose.txt beside it; empty-dir holds no file.
    const std::string src = dir / "资料";
    test::write_file(src + "/readme.txt", "hello\n");
    test::write_file(src + "/empty.txt", "");
    test::write_file(src + "/sub/café.bin", std::string(300000, 'x') + "tail");
    fs::create_directories(src + "/empty-dir");
    test::write_file(dir / "loose.txt", "loose file");

    // The ZIP reader also reads what the writer encrypts (the 7z reader has
    // no AES yet).
    const std::pair<std::string, std::string> runs[] = {
        {"zip", "fast"}, {"zip", "max"}, {"7z", "fast"}, {"7z", "max"}, {"zip", "pw"}};
    for (const auto& [format_text, level_text] : runs) {
        const char* format = format_text.c_str();
        // The "pw" run packs at level normal with a password, while level_text still names its
        // archive and output folder, so no two runs share a path.
        const bool encrypted = level_text == "pw";
        const char* level = encrypted ? "normal" : level_text.c_str();
        {
            SCOPED_TRACE(std::string(format) + " " + level_text);
            const std::string archive = dir / ("out-" + level_text + "." + format);
            Json call = {{"args",
                          {{"sources", Json::array({src, dir / "loose.txt"})},
                           {"dest", archive},
                           {"format", format},
                           {"level", level}}}};
            if (encrypted) call["password"] = "geheim";
            // The request's args hold call itself, so sources, dest, format and level sit one
            // level deeper under its own args key, with password beside them.
            auto packed = rpc({Json{{"id", 1}, {"cmd", "compress_files"}, {"args", call}}});
            Json done = done_payload(packed);
            ASSERT_EQ(done["ok"], true) << done.dump();

            auto opened =
                rpc({Json{{"id", 1}, {"cmd", "open_archive"}, {"args", {{"path", archive}}}}});
            Json info = opened.at(0)["ok"];
            ASSERT_TRUE(info.is_object()) << opened.at(0).dump();
            EXPECT_EQ(info["format"], std::string(format) == "zip" ? "ZIP" : "7Z");
            // The four files counted above; singleTopDir is false because the archive root holds
            // both 资料 and loose.txt.
            EXPECT_EQ(info["fileCount"], 4);
            EXPECT_EQ(info["singleTopDir"], false);

            const std::string out = dir / ("x-" + format_text + "-" + level_text);
            Json xargs = {{"path", archive}, {"dest", out}};
            if (encrypted) xargs["password"] = "geheim";
            auto extracted = rpc({Json{{"id", 1}, {"cmd", "extract_archive"}, {"args", xargs}}});
            Json xdone = done_payload(extracted);
            ASSERT_EQ(xdone["ok"], true) << xdone.dump();
            EXPECT_EQ(xdone["stats"]["files"], 4);

            // Both sources are packed at the archive root, so every entry of src reappears under
            // 资料/, with 资料 itself as a folder and loose.txt at the top.
            auto expected = tree(src);
            std::map<std::string, std::string> want;
            for (auto& [k, v] : expected) want["资料/" + k] = v;
            want["资料"] = "<dir>";
            want["loose.txt"] = "loose file";
            EXPECT_EQ(tree(out), want);
        }
    }
}

}  // namespace
}  // namespace sorvik
