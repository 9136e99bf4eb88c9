// The extraction driver: the same cases through every reader (the contract
// suite), then what only the driver decides (links already in the
// destination, conflicts, twins, damage, metadata, sparse members), on
// archives made by Python, GNU tar and 7-Zip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <string>
#include <vector>

#include "engine/detect/detect.h"
#include "engine/extract/extract_driver.h"
#include "engine/names/entry_names.h"
#include "test_support.h"

using namespace sorvik;
using sorvik::test::TempDir;

namespace {

const std::string& fixtures() {
    static TempDir* dir = [] {
        auto* d = new TempDir();
        auto r = test::run(
            {"python3", test::source_dir() + "/tests/driver/make_fixtures.py", d->path()});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return d;
    }();
    return dir->path();
}

std::string fixture(const std::string& name) {
    return fixtures() + "/" + name;
}

ExtractOptions into(const std::string& dest) {
    ExtractOptions o;
    o.dest_dir = dest;
    return o;
}

Result<TaskStats> extract(const std::string& archive, const ExtractOptions& options,
                          const ProgressReporter& reporter = {}, CancelFlag cancel = {}) {
    auto reader = open_reader(archive);
    if (!reader) return std::move(reader).error();
    return extract_entries(**reader, options, reporter, cancel);
}

bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_target(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

struct stat lstat_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// ----------------------------------------------------------- contract

struct Format {
    std::string archive;
    bool links = true;  // the format stores the link as a link
};

class ReaderContract : public ::testing::TestWithParam<Format> {};

TEST_P(ReaderContract, TreeJunkFoldersAndLinks) {
    TempDir tmp;
    auto stats = extract(fixture(GetParam().archive), into(tmp / "out"));
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "out/top/a.txt"), "alpha\n");
    EXPECT_EQ(test::read_file(tmp / "out/top/sub/b.txt").size(), 5000u);
    struct stat empty = lstat_of(tmp / "out/top/empty");
    EXPECT_TRUE(S_ISDIR(empty.st_mode));
    EXPECT_FALSE(test::exists(tmp / "out/__MACOSX"));
    EXPECT_FALSE(test::exists(tmp / "out/top/.DS_Store"));
    if (GetParam().links) {
        EXPECT_TRUE(is_link(tmp / "out/top/link"));
        EXPECT_EQ(link_target(tmp / "out/top/link"), "a.txt");
    }
    EXPECT_EQ(stats->files, 3u);
    EXPECT_EQ(stats->bytes, 5006u + (GetParam().links ? 0u : 5u));
    // The listing names what the extraction writes, junk left out.
    auto listed = open_reader(fixture(GetParam().archive)).value()->list();
    ASSERT_TRUE(listed.ok());
    for (const auto& e : *listed) EXPECT_FALSE(is_junk_entry(e.name)) << e.name;
}

TEST_P(ReaderContract, SelectionTakesOnlyTheFolder) {
    TempDir tmp;
    ExtractOptions o = into(tmp / "out");
    o.selection = std::vector<std::string>{"top/sub"};
    auto stats = extract(fixture(GetParam().archive), o);
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_TRUE(test::exists(tmp / "out/top/sub/b.txt"));
    EXPECT_FALSE(test::exists(tmp / "out/top/a.txt"));
    EXPECT_EQ(stats->files, 1u);
}

TEST_P(ReaderContract, CancelAtEachEntryLeavesOnlyWholeFiles) {
    // Cancelled as the first, then the second file starts.
    for (int at = 1; at <= 2; ++at) {
        SCOPED_TRACE(at);
        TempDir tmp;
        CancelFlag cancel;
        int reports = 0;
        std::uint32_t done_before = 0;
        ProgressReporter reporter = [&](const TaskProgress& p) {
            if (++reports == at) {
                done_before = p.files_done;
                cancel.set();
            }
        };
        auto stats = extract(fixture(GetParam().archive), into(tmp / "out"), reporter, cancel);
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.kind(), ErrorKind::Cancelled);
        EXPECT_EQ(stats.message(), "已取消");
        ASSERT_TRUE(stats.error().stats);
        EXPECT_EQ(stats.error().stats->files, done_before);
        if (test::exists(tmp / "out/top/sub/b.txt")) {
            EXPECT_EQ(test::read_file(tmp / "out/top/sub/b.txt").size(), 5000u);
        }
        if (test::exists(tmp / "out/top/a.txt")) {
            EXPECT_EQ(test::read_file(tmp / "out/top/a.txt"), "alpha\n");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ReaderContract,
                         ::testing::Values(Format{"tree.zip"}, Format{"tree.tar"},
                                           Format{"tree.tar.gz"}, Format{"tree.tar.xz"},
                                           Format{"tree.7z"}),
                         [](const auto& param_info) {
                             std::string n = param_info.param.archive;
                             for (char& c : n)
                                 if (c == '.') c = '_';
                             return n;
                         });

TEST(ReaderContractNames, BadNameFailsAloneAndTheRestIsWritten) {
    for (const char* archive : {"badname.zip", "badname.tar"}) {
        SCOPED_TRACE(archive);
        TempDir tmp;
        auto stats = extract(fixture(archive), into(tmp / "d/out"));
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.kind(), ErrorKind::UnsafeName);
        EXPECT_NE(stats.message().find("包内含非法路径(已拦截,防路径穿越): ../evil.txt"),
                  std::string::npos)
            << stats.message();
        EXPECT_EQ(test::read_file(tmp / "d/out/good.txt"), "good");
        EXPECT_EQ(test::read_file(tmp / "d/out/later.txt"), "later");
        EXPECT_FALSE(test::exists(tmp / "d/evil.txt"));
        ASSERT_TRUE(stats.error().stats);
        EXPECT_EQ(stats.error().stats->files, 2u);
        ASSERT_EQ(stats.error().stats->failed.size(), 1u);
    }
}

TEST(ReaderContractNames, SingleCompressedStream) {
    TempDir tmp;
    auto stats = extract(fixture("single.txt.gz"), into(tmp / "out"));
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "out/single.txt"), test::read_file(fixture("single.txt")));
    EXPECT_EQ(stats->files, 1u);
}

// ------------------------------------------------- links in the destination

// Links planted before the extraction, by `ln -s` and by GNU tar: a link
// where a folder is needed fails that entry with the unsafe-path message; a
// link where a file goes is replaced with "overwrite", never written through.
TEST(DriverLinks, PlantedLinksAreNeverFollowed) {
    for (bool by_gnu_tar : {false, true}) {
        SCOPED_TRACE(by_gnu_tar ? "GNU tar" : "ln -s");
        TempDir tmp;
        test::write_file(tmp / "victim", "victim");
        ::mkdir((tmp / "elsewhere").c_str(), 0755);
        ::mkdir((tmp / "dest").c_str(), 0755);
        const std::string plant = by_gnu_tar ? tmp / "plant" : tmp / "dest";
        ::mkdir(plant.c_str(), 0755);
        ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (plant + "/docs").c_str()), 0);
        ASSERT_EQ(::symlink("../victim", (plant + "/top.txt").c_str()), 0);
        if (by_gnu_tar) {
            ASSERT_EQ(test::run({"tar", "-C", plant, "-cf", tmp / "plant.tar", "docs", "top.txt"})
                          .exit_code,
                      0);
            ASSERT_EQ(test::run({"tar", "-C", tmp / "dest", "-xf", tmp / "plant.tar"}).exit_code,
                      0);
            ASSERT_TRUE(is_link(tmp / "dest/docs"));
        }

        ExtractOptions o = into(tmp / "dest");
        o.on_conflict = ConflictPolicy::Overwrite;
        auto stats = extract(fixture("conflict.zip"), o);
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.kind(), ErrorKind::UnsafeName);
        EXPECT_NE(stats.message().find("包内含非法路径(已拦截,防路径穿越): " + tmp / "dest/docs"),
                  std::string::npos)
            << stats.message();
        ASSERT_TRUE(stats.error().stats);
        ASSERT_EQ(stats.error().stats->failed.size(), 1u);
        EXPECT_EQ(stats.error().stats->failed[0].entry, "docs/x.txt");
        EXPECT_FALSE(test::exists(tmp / "elsewhere/x.txt"));
        EXPECT_TRUE(is_link(tmp / "dest/docs"));
        // The link where a file goes is replaced, its target untouched.
        EXPECT_FALSE(is_link(tmp / "dest/top.txt"));
        EXPECT_EQ(test::read_file(tmp / "dest/top.txt"), "new top");
        EXPECT_EQ(test::read_file(tmp / "victim"), "victim");
    }
}

// Everything below `root` (files only when asked), links not followed.
std::size_t count_tree(const std::string& root, bool files_only) {
    auto listed = files_only ? test::run({"find", root, "-type", "f", "-print0"})
                             : test::run({"find", root, "-mindepth", "1", "-print0"});
    std::size_t n = 0;
    for (char c : listed.out) n += c == '\0';
    return n;
}

// While the extraction writes many files under "d", another thread keeps
// exchanging "d" with a link to a folder outside the destination (and each
// progress report exchanges them once more, so that swaps happen however
// the threads are scheduled). Whatever the extraction then reports, nothing
// may land outside, and the files it counts are the files on disk.
TEST(DriverLinks, FolderSwappedForALinkWhileExtracting) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TempDir tmp;
        ::mkdir((tmp / "outside").c_str(), 0755);
        ::mkdir((tmp / "dest").c_str(), 0755);
        ::mkdir((tmp / "dest/d").c_str(), 0755);
        ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "dest/swap").c_str()), 0);
        const std::string d = tmp / "dest/d";
        const std::string swap = tmp / "dest/swap";
        std::atomic<unsigned> swaps{0};
        auto exchange = [&] {
            if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0)
                return false;
            ++swaps;
            return true;
        };
        if (!exchange() || !exchange())
            GTEST_SKIP() << "no atomic exchange here: " << std::strerror(errno);
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            while (!done.load()) {
                exchange();
                if (swaps % 8 == 0) std::this_thread::yield();
            }
        });
        ProgressReporter reporter = [&](const TaskProgress&) { exchange(); };
        auto stats = extract(fixture("race.tar"), into(tmp / "dest"), reporter);
        done = true;
        swapper.join();
        EXPECT_GT(swaps.load(), 100u);
        EXPECT_EQ(count_tree(tmp / "outside", false), 0u);
        const TaskStats& s = stats.ok() ? *stats : *stats.error().stats;
        EXPECT_EQ(count_tree(tmp / "dest", true), s.files);
        EXPECT_EQ(s.files + s.failed.size(), 900u);
        if (!stats.ok()) {
            EXPECT_EQ(stats.kind(), ErrorKind::UnsafeName) << stats.message();
        }
    }
}

TEST(DriverLinks, LinksOfTheArchiveStayInside) {
    TempDir tmp;
    ::mkdir((tmp / "dest").c_str(), 0755);
    auto stats = extract(fixture("escape.tar"), into(tmp / "dest"));
    // "in" -> d is made; nothing is written through it; links leaving the
    // destination are not made and are named.
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.kind(), ErrorKind::UnsafeName);
    EXPECT_FALSE(is_link(tmp / "dest/out"));
    EXPECT_FALSE(is_link(tmp / "dest/abs"));
    EXPECT_TRUE(is_link(tmp / "dest/in"));
    EXPECT_FALSE(test::exists(tmp / "dest/d/through.txt"));
    EXPECT_EQ(test::read_file(tmp / "dest/ok.txt"), "ok");
    ASSERT_TRUE(stats.error().stats);
    EXPECT_EQ(stats.error().stats->skipped.size(), 2u);
}

// ------------------------------------------------------------ conflicts

TEST(DriverConflicts, EachPolicy) {
    struct Case {
        ConflictPolicy policy;
        ConflictChoice answer;  // with Ask
        std::string top;        // top.txt afterwards
        bool renamed;           // "top (2).txt" holds the new one
    } cases[] = {
        {ConflictPolicy::Overwrite, ConflictChoice::Overwrite, "new top", false},
        {ConflictPolicy::Skip, ConflictChoice::Skip, "old", false},
        {ConflictPolicy::Rename, ConflictChoice::Rename, "old", true},
        {ConflictPolicy::Ask, ConflictChoice::Rename, "old", true},
        {ConflictPolicy::Ask, ConflictChoice::Overwrite, "new top", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy) * 10 + static_cast<int>(c.answer));
        TempDir tmp;
        test::write_file(tmp / "dest/top.txt", "old");
        test::write_file(tmp / "dest/docs/x.txt", "old");
        ExtractOptions o = into(tmp / "dest");
        o.on_conflict = c.policy;
        int asked = 0;
        o.ask = [&](const Conflict& k) {
            ++asked;
            EXPECT_EQ(k.existing.size, 3u);
            EXPECT_EQ(k.path, tmp / "dest/" + k.entry_name);
            return ConflictAnswer{c.answer, true};
        };
        auto stats = extract(fixture("conflict.zip"), o);
        ASSERT_TRUE(stats.ok()) << stats.message();
        EXPECT_EQ(test::read_file(tmp / "dest/top.txt"), c.top);
        EXPECT_EQ(test::exists(tmp / "dest/top (2).txt"), c.renamed);
        if (c.renamed) {
            EXPECT_EQ(test::read_file(tmp / "dest/top (2).txt"), "new top");
        }
        EXPECT_EQ(asked, c.policy == ConflictPolicy::Ask ? 1 : 0);  // then applied to all
    }
}

TEST(DriverConflicts, AskCancelAndFolderInTheWay) {
    TempDir tmp;
    test::write_file(tmp / "dest/top.txt", "old");
    ExtractOptions o = into(tmp / "dest");
    o.on_conflict = ConflictPolicy::Ask;
    o.ask = [](const Conflict&) { return ConflictAnswer{ConflictChoice::Cancel, false}; };
    auto stats = extract(fixture("conflict.zip"), o);
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.kind(), ErrorKind::Cancelled);
    EXPECT_EQ(test::read_file(tmp / "dest/top.txt"), "old");

    // A folder where a file goes is never replaced by the file.
    TempDir tmp2;
    test::write_file(tmp2 / "dest/top.txt/keep", "mine");
    stats = extract(fixture("conflict.zip"), into(tmp2 / "dest"));
    ASSERT_FALSE(stats.ok());
    EXPECT_NE(stats.message().find(tmp2 / "dest/top.txt"), std::string::npos) << stats.message();
    EXPECT_EQ(test::read_file(tmp2 / "dest/top.txt/keep"), "mine");
    EXPECT_EQ(test::read_file(tmp2 / "dest/docs/x.txt"), "new x");
}

TEST(DriverConflicts, TwinsAreKeptAndSameNameLaterWins) {
    TempDir tmp;
    auto stats = extract(fixture("twins.zip"), into(tmp / "out"));
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "out/caf\u00e9.txt"), "composed");
    EXPECT_EQ(test::read_file(tmp / "out/caf\u00e9 (2).txt"), "decomposed");
    EXPECT_EQ(stats->files, 2u);
    ASSERT_EQ(stats->renamed.size(), 1u);

    stats = extract(fixture("twice.tar"), into(tmp / "out2"));
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "out2/same.txt"), "second");
    EXPECT_FALSE(test::exists(tmp / "out2/same (2).txt"));
}

// --------------------------------------------------------------- damage

TEST(DriverDamage, GoodEntriesAfterTheBadOneAndKeepBroken) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        TempDir tmp;
        ExtractOptions o = into(tmp / "out");
        o.keep_broken = keep;
        auto stats = extract(fixture("damaged.zip"), o);
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.kind(), ErrorKind::Damaged);
        EXPECT_EQ(stats.message().rfind("bad.txt: ", 0), 0u) << stats.message();
        EXPECT_EQ(test::read_file(tmp / "out/first.txt"), "first");
        EXPECT_EQ(test::read_file(tmp / "out/last.txt"), "last");
        EXPECT_EQ(test::exists(tmp / "out/bad.txt"), keep);
        ASSERT_TRUE(stats.error().stats);
        EXPECT_EQ(stats.error().stats->files, 2u);
        ASSERT_EQ(stats.error().stats->failed.size(), 1u);
        EXPECT_EQ(stats.error().stats->failed[0].entry, "bad.txt");
    }
}

TEST(DriverDamage, DataShorterThanItsHeaderSaysIsDamaged) {
    TempDir tmp;
    auto stats = extract(fixture("short.zip"), into(tmp / "out"));
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.kind(), ErrorKind::Damaged);
    EXPECT_EQ(stats.message().rfind("short.txt: ", 0), 0u) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "out/first.txt"), "first");
    EXPECT_FALSE(test::exists(tmp / "out/short.txt"));
}

// ----------------------------------------------- GNU tar's own archives

TEST(DriverTar, ModesTimesAndLinksAsGnuTarRestoresThem) {
    TempDir tmp;
    ::mkdir((tmp / "gnu").c_str(), 0755);
    ASSERT_EQ(test::run({"tar", "-C", tmp / "gnu", "-xf", fixture("links.tar")}).exit_code, 0);
    auto stats = extract(fixture("links.tar"), into(tmp / "ours"));
    ASSERT_TRUE(stats.ok()) << stats.message();
    for (const char* rel : {"d", "d/f.txt", "hard.txt", "soft"}) {
        SCOPED_TRACE(rel);
        struct stat a = lstat_of(tmp / "gnu/" + rel);
        struct stat b = lstat_of(tmp / "ours/" + rel);
        EXPECT_EQ(a.st_mode, b.st_mode);
        if (!S_ISDIR(a.st_mode)) {
            EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
        }
    }
    EXPECT_EQ(link_target(tmp / "ours/soft"), "d/f.txt");
    EXPECT_EQ(lstat_of(tmp / "ours/hard.txt").st_ino, lstat_of(tmp / "ours/d/f.txt").st_ino);
    EXPECT_EQ(lstat_of(tmp / "ours/d/f.txt").st_mtim.tv_sec, 1600000000);
}

TEST(DriverTar, DotNamesV7AndSparseMembers) {
    TempDir tmp;
    auto stats = extract(fixture("dot.tar.gz"), into(tmp / "dot"));
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "dot/d/f.txt"), "file\n");

    auto v7 = open_reader(fixture("v7.tar.gz"));
    ASSERT_TRUE(v7.ok());
    auto listed = (*v7)->list();
    ASSERT_TRUE(listed.ok()) << listed.message();
    ASSERT_FALSE(listed->empty());
    EXPECT_EQ(listed->front().name, "d/");
    stats = extract(fixture("v7.tar.gz"), into(tmp / "v7"));
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "v7/d/f.txt"), "file\n");

    for (const char* archive : {"sparse.tar", "sparse_pax.tar"}) {
        SCOPED_TRACE(archive);
        const std::string out = tmp / archive;
        stats = extract(fixture(archive), into(out));
        ASSERT_TRUE(stats.ok()) << stats.message();
        const std::string data = test::read_file(out + "/sparse.bin");
        ASSERT_EQ(data.size(), (8u << 20) + 4);
        EXPECT_EQ(data.substr(0, 4), "head");
        EXPECT_EQ(data.substr(data.size() - 4), "tail");
        EXPECT_LT(lstat_of(out + "/sparse.bin").st_blocks * 512, 1 << 20);  // holes stay holes
    }
}

}  // namespace
