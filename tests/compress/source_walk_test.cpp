// The source walk: names, pre-order, links, repaired names, and leaving out
// the archive being written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "engine/common/fs.h"
#include "engine/pack/source_walk.h"
#include "test_support.h"

namespace sorvik {
namespace {

using test::TempDir;

// Drains a SourceWalk into a vector. Each next() gives a result that wraps an optional entry: an
// error fails the test and stops the loop, and an empty optional marks the end of the walk. So a
// failing walk returns the entries gathered before the error.
std::vector<WalkEntry> walk_all(const std::string& root, const std::string& name,
                                std::optional<FileIdentity> skip = std::nullopt) {
    SourceWalk walk(root, name, skip);
    std::vector<WalkEntry> out;
    for (;;) {
        auto next = walk.next();
        EXPECT_TRUE(next) << next.message();
        if (!next || !next->has_value()) break;
        out.push_back(**next);
    }
    return out;
}

// A trailing slash, repeated slashes, a trailing "." and a ".." that steps over a component still
// leave a final name. A path whose last real component is gone ("/", "", ".", "/a/..") yields no
// name at all.
TEST(SourceName, FinalComponent) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/a/b", "b"}, {"/a/b/", "b"},  {"/a/b/.", "b"},   {"//a//b//", "b"},
        {"b", "b"},    {"/a/..", {}},   {"/", {}},         {"", {}},
        {".", {}},     {"a/../b", "b"}, {"/a/b c", "b c"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(source_name(path).final_name, want) << path;
}

TEST(SourceWalk, PreOrderNamesAndKinds) {
    TempDir dir;
    const std::string root = dir / "b";
    test::write_file(root + "/x/y/deep.txt", "deep");
    test::write_file(root + "/x/one", "1");
    test::write_file(root + "/.hidden", "h");
    test::write_file(root + "/empty-file", "");
    test::write_file(root + "/z/two", "22");
    std::filesystem::create_directories(root + "/empty-dir");
    std::filesystem::create_directory_symlink(root + "/x", root + "/dirlink");
    std::filesystem::create_symlink(root + "/z/two", root + "/filelink");
    // Names that are not valid UTF-8, and a backslash.
    test::write_file(root + "/bad\xff\xfe.txt", "b");
    test::write_file(root + "/back\\slash", "s");
    test::write_file(root + "/..\\up", "u");

    // Every entry is keyed by its archive name, so the size check below proves that no two entries
    // came out under the same name, even after the names were repaired.
    auto entries = walk_all(root, "b");
    std::map<std::string, const WalkEntry*> by_name;
    for (const auto& e : entries) by_name[e.name] = &e;
    ASSERT_EQ(by_name.size(), entries.size());

    struct Want {
        const char* name;
        bool dir;
        std::uint64_t size;
    };
    const Want want[] = {
        {"b", true, 0},
        {"b/x", true, 0},
        {"b/x/y", true, 0},
        {"b/x/y/deep.txt", false, 4},
        {"b/x/one", false, 1},
        {"b/.hidden", false, 1},
        {"b/empty-file", false, 0},
        {"b/z", true, 0},
        {"b/z/two", false, 2},
        {"b/empty-dir", true, 0},
        {"b/dirlink", false, (root + "/x").size()},  // links: the target's length
        {"b/filelink", false, (root + "/z/two").size()},
        {"b/bad\xEF\xBF\xBD\xEF\xBF\xBD.txt", false, 1},
        {"b/back/slash", false, 1},
        {"b/..\\up", false, 1},
    };
    ASSERT_EQ(entries.size(), std::size(want));
    for (const auto& w : want) {
        ASSERT_TRUE(by_name.count(w.name)) << w.name;
        EXPECT_EQ(by_name[w.name]->is_dir, w.dir) << w.name;
        if (!w.dir) {
            EXPECT_EQ(by_name[w.name]->size, w.size) << w.name;
        }
    }
    // Only the name is repaired; path keeps the real bytes on disk, so the file can still be
    // opened.
    EXPECT_EQ(by_name["b/bad\xEF\xBF\xBD\xEF\xBF\xBD.txt"]->path, root + "/bad\xff\xfe.txt");
    EXPECT_TRUE(by_name["b/dirlink"]->is_link);
    EXPECT_TRUE(by_name["b/filelink"]->is_link);
    EXPECT_FALSE(by_name["b/x/one"]->is_link);

    // Pre-order: the source first; each folder directly followed by all of
    // its contents (walked through the real folders, not the link).
    EXPECT_EQ(entries[0].name, "b");
    // For each folder, j skips the unbroken run of entries under its prefix. Any later entry that
    // still carries the prefix means the folder's contents were split. For example, "b/x" at index
    // 1 is followed by "b/x/y", "b/x/y/deep.txt" and "b/x/one", and nothing after them may start
    // with "b/x/".
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].is_dir) continue;
        const std::string prefix = entries[i].name + "/";
        std::size_t j = i + 1;
        while (j < entries.size() && entries[j].name.rfind(prefix, 0) == 0) ++j;
        for (std::size_t k = j; k < entries.size(); ++k)
            EXPECT_NE(entries[k].name.rfind(prefix, 0), 0u)
                << entries[k].name << " strays from " << entries[i].name;
    }
}

TEST(SourceWalk, OwnBaseAndArchiveLeftOut) {
    TempDir dir;
    test::write_file(dir / "src/a", "a");
    test::write_file(dir / "src/sub/b", "b");
    auto out = File::create(dir / "src/sub/out.zip");
    ASSERT_TRUE(out);
    std::filesystem::create_symlink(dir / "src/sub/out.zip", dir / "src/link-to-out");
    // The identity of the open archive's descriptor is passed as skip, so the walk leaves out the
    // file with that identity wherever it appears under the source.
    auto id = identity_of_fd(out->fd());
    ASSERT_TRUE(id);

    std::set<std::string> names;
    for (const auto& e : walk_all(dir / "src", "", id)) names.insert(e.name);
    // The folder's own entry has an empty name (skipped by the writers); the
    // link to the archive is stored as a link, so the archive is not read.
    EXPECT_EQ(names, (std::set<std::string>{"", "a", "link-to-out", "sub", "sub/b"}));
}

// The source does not exist. The walk still yields the source's own entry, and only the listing
// that follows fails, with ENOENT and the source's path.
TEST(SourceWalk, UnlistableFolderIsTheWalksError) {
    TempDir dir;
    SourceWalk walk(dir / "gone", "gone", std::nullopt);
    ASSERT_TRUE(walk.next());  // the source's own entry comes first
    auto next = walk.next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().code, ErrorCode::SystemError);
    EXPECT_EQ(next.error().sys_errno, ENOENT);
    EXPECT_EQ(next.error().path, dir / "gone");
}

}  // namespace
}  // namespace sorvik
