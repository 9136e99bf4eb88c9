// path_info through the JSON-lines transport: folders summed without
// following links, files, links, and the failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "core/tasks/json.h"
#include "host/rpc/rpc_host.h"
#include "test_support.h"

namespace sorvik {
namespace {

// Asks path_info about each path in one rpc session; answers by position.
std::vector<Json> ask(const std::vector<std::string>& paths) {
    // Each request is sent with its index as its id, so the answers are put back by id and not by
    // the order of the output lines.
    std::string input;
    for (std::size_t i = 0; i < paths.size(); ++i)
        input +=
            Json{{"id", i}, {"cmd", "path_info"}, {"args", {{"path", paths[i]}}}}.dump() + "\n";
    std::istringstream in(input);
    // The host writes to a FILE*, so a temporary file collects its output, which is then rewound
    // and read back one line at a time.
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(run_rpc_host({}, in, out), 0);
    std::rewind(out);
    std::vector<Json> answers(paths.size());
    // fgets reads at most 65535 bytes at a time, so each answer line must fit within that to parse
    // as a whole.
    char buf[65536];
    while (std::fgets(buf, sizeof buf, out)) {
        Json line = Json::parse(buf);
        // Lines without a numeric id are skipped. at() throws if an id is past the number of
        // requests sent.
        if (line.contains("id") && line["id"].is_number())
            answers.at(line["id"].get<std::size_t>()) = line;
    }
    std::fclose(out);
    return answers;
}

// The tree holds a.txt (1000 bytes), b.bin (2345 bytes) and an empty file, so it totals 1000 +
// 2345 + 0 = 3345 bytes in 3 files. The empty folder hollow adds nothing.
TEST(PathInfo, FoldersFilesAndLinks) {
    test::TempDir dir;
    test::write_file(dir / "tree/a.txt", std::string(1000, 'a'));
    test::write_file(dir / "tree/sub/b.bin", std::string(2345, 'b'));
    test::write_file(dir / "tree/sub/deeper/empty", "");
    ::mkdir((dir / "tree/hollow").c_str(), 0755);
    // Links inside are counted as neither: the big file and the outside
    // folder they point to are not read twice.
    test::write_file(dir / "outside/huge", std::string(50000, 'h'));
    // Link creation is asserted because the expected totals rely on the links being there and not
    // followed: the 50000-byte file would otherwise be counted.
    ASSERT_EQ(::symlink((dir / "outside/huge").c_str(), (dir / "tree/link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "tree/link-to-folder").c_str()), 0);
    // top-link points at the tree itself, to check that a link given directly as the path is
    // reported as a link.
    ASSERT_EQ(::symlink((dir / "tree").c_str(), (dir / "top-link").c_str()), 0);
    ::mkdir((dir / "empty").c_str(), 0755);

    // Holds the expected isDir, size and file count for each path.
    struct Case {
        std::string path;
        bool is_dir;
        std::uint64_t size;
        std::uint64_t files;
    } cases[] = {
        {dir / "tree", true, 3345, 3},
        {dir / "tree/sub/b.bin", false, 2345, 1},
        {dir / "tree/sub/deeper/empty", false, 0, 1},
        {dir / "empty", true, 0, 0},
        {dir / "top-link", false, 0, 0},  // packed as a link, not as the folder
        {dir.path() + "/tree/", true, 3345, 3},
    };
    // The last case repeats the tree with a trailing slash and must give the same totals.
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(c.path);
    auto answers = ask(paths);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].path);
        ASSERT_TRUE(answers[i].contains("ok")) << answers[i].dump();
        EXPECT_EQ(answers[i]["ok"]["isDir"], cases[i].is_dir);
        EXPECT_EQ(answers[i]["ok"]["size"], cases[i].size);
        EXPECT_EQ(answers[i]["ok"]["files"], cases[i].files);
    }
}

// chmod 0 makes locked unreadable to an ordinary user, so only a.txt's 5 bytes count. Root is not
// held back by permission bits and also reads secret: 5 + 700 = 705.
TEST(PathInfo, UnreadableFolderIsSkippedAndFailuresNameTheFile) {
    test::TempDir dir;
    test::write_file(dir / "tree/a.txt", "12345");
    test::write_file(dir / "tree/locked/secret", std::string(700, 's'));
    ASSERT_EQ(::chmod((dir / "tree/locked").c_str(), 0), 0);
    const bool root = ::geteuid() == 0;

    auto answers = ask({dir / "tree", dir / "missing.txt", dir / "tree/a.txt/below"});
    ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
    EXPECT_EQ(answers[0]["ok"]["size"], root ? 705u : 5u);
    // The error names only the last part of the path. For a.txt/below, a path that runs through a
    // regular file is also reported as missing and names below.
    EXPECT_EQ(answers[1]["error"], "路径不存在: missing.txt");
    EXPECT_EQ(answers[2]["error"], "路径不存在: below");
    ::chmod((dir / "tree/locked").c_str(), 0755);

    // A request whose args lack path is rejected with an error that names the missing key.
    std::istringstream in(R"({"id":1,"cmd":"path_info","args":{}})"
                          "\n");
    std::FILE* out = std::tmpfile();
    ASSERT_EQ(run_rpc_host({}, in, out), 0);
    std::rewind(out);
    char buf[4096];
    ASSERT_TRUE(std::fgets(buf, sizeof buf, out));
    EXPECT_EQ(Json::parse(buf)["error"],
              "invalid args `path` for command `path_info`: command path_info missing required "
              "key path");
    std::fclose(out);
}

}  // namespace
}  // namespace sorvik
