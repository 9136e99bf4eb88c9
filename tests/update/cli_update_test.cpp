// sorvik-cli add, delete and rename as a user runs them, and what a full disk
// or a killed process in the middle leaves: the original byte for byte and
// nothing beside it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>

#include "test_support.h"

namespace sorvik {
namespace {

using test::read_file;
using test::run;
using test::TempDir;
using test::write_file;

std::string cli() {
    return test::binary_dir() + "/sorvik-cli";
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (auto* e = readdir(d))
            if (e->d_name[0] != '.' || std::string(e->d_name).find(".sorvik-") != std::string::npos)
                out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

std::string listing(const std::string& archive) {
    return run({"sh", "-c", "unzip -Z1 '" + archive + "' | sort"}).out;
}

TEST(UpdateCli, AddDeleteRename) {
    TempDir t;
    write_file(t / "src/a.txt", "alpha");
    write_file(t / "src/docs/x.txt", "x");
    write_file(t / "more/b.txt", "beta");
    const std::string zip = t / "a.zip";
    ASSERT_EQ(run({"sh", "-c", "cd " + t / "src" + " && zip -qr " + zip + " ."}).exit_code, 0);

    auto r = run({cli(), "add", zip, t / "more/b.txt", "--to", "docs"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("已添加 1 个文件"), std::string::npos) << r.out;
    r = run({cli(), "rename", zip, "docs", "papers"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    r = run({cli(), "delete", "-q", zip, "a.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(zip), "papers/\npapers/b.txt\npapers/x.txt\n");
    EXPECT_EQ(run({"unzip", "-p", zip, "papers/b.txt"}).out, "beta");

    // Usage errors and failures, the archive untouched.
    const std::string before = read_file(zip);
    struct Case {
        std::vector<std::string> argv;
        int exit;
    } cases[] = {
        {{cli(), "rename", zip, "papers"}, 2},
        {{cli(), "delete", zip}, 2},
        {{cli(), "add", zip}, 2},
        {{cli(), "delete", zip, "nothing"}, 1},
        {{cli(), "add", zip, t / "missing"}, 1},
        {{cli(), "delete", t / "none.zip", "x"}, 1},
    };
    for (const auto& c : cases) {
        auto f = run(c.argv);
        EXPECT_EQ(f.exit_code, c.exit) << c.argv[1] << " " << f.out;
        EXPECT_EQ(read_file(zip), before);
    }
}

// A file-size limit stops the new archive part-way, as a full disk does:
// with the signal ignored the write fails (EFBIG) and the command reports
// it; with the signal's default the process dies mid-write, as a kill does.
TEST(UpdateCli, FullDiskOrKillMidwayLeavesTheOriginal) {
    TempDir t;
    std::string big;
    for (long i = 0; i < 400000; ++i) big += std::to_string(i * 7919 % 100003);
    write_file(t / "src/big.txt", big);
    write_file(t / "src/small.txt", "small");
    write_file(t / "add.txt", "added");
    for (const char* name : {"a.zip", "a.tar.gz", "a.7z"}) {
        SCOPED_TRACE(name);
        const std::string archive = t / name;
        const std::string which = name;
        auto made =
            which == "a.zip"
                ? run({"sh", "-c", "cd " + t / "src" + " && zip -0 -qr " + archive + " ."})
            : which == "a.7z"
                ? run({"sh", "-c", "cd " + t / "src" + " && 7zz a -bso0 -mx0 " + archive + " ."})
                : run({"tar", "-C", t / "src", "-czf", archive, "."});
        ASSERT_EQ(made.exit_code, 0);
        const std::string before = read_file(archive);
        ASSERT_GT(before.size(), 200000u);
        const auto files = names_in(t.path());
        for (const char* trap : {"trap '' XFSZ; ", ""}) {
            auto r = run({"sh", "-c",
                          std::string(trap) + "ulimit -f 100; exec " + cli() + " add -q " +
                              archive + " " + t / "add.txt"});
            EXPECT_NE(r.exit_code, 0) << r.out;
            EXPECT_EQ(read_file(archive), before);
            EXPECT_EQ(names_in(t.path()), files);
        }
    }
}

}  // namespace
}  // namespace sorvik
