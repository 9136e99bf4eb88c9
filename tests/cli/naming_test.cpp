// The archive name `compress` proposes when no --output is given.
#include <gtest/gtest.h>

#include <set>

#include "cli/naming.h"

namespace sorvik::cli {
namespace {

TEST(DefaultArchiveName, FollowsTheComposeViewRules) {
    struct Case {
        std::vector<std::string> paths;
        std::string expected;
    } cases[] = {
        {{"/docs/report.final.docx"}, "report.final"},
        {{"/home/u/.bashrc"}, ".bashrc"},    // nothing left without the extension
        {{"/home/u/archive."}, "archive."},  // a trailing dot is no extension
        {{"/home/u/photos"}, "photos"},
        {{"/work/a.txt", "/work/b.txt"}, "work"},
        {{"/a.txt", "/b.txt"}, "新建压缩包"},  // several items at the root
    };
    for (const auto& c : cases) EXPECT_EQ(default_archive_name(c.paths), c.expected) << c.paths[0];
}

TEST(UniqueDestPath, NumbersTakenNamesBeforeTheExtension) {
    std::set<std::string> taken = {"/d/report.zip", "/d/report (2).zip", "/d.x/noext"};
    auto exists = [&](const std::string& p) { return taken.count(p) != 0; };
    EXPECT_EQ(unique_dest_path("/d/free.zip", exists), "/d/free.zip");
    EXPECT_EQ(unique_dest_path("/d/report.zip", exists), "/d/report (3).zip");
    // A dot in a folder name does not start an extension.
    EXPECT_EQ(unique_dest_path("/d.x/noext", exists), "/d.x/noext (2)");
}

}  // namespace
}  // namespace sorvik::cli
