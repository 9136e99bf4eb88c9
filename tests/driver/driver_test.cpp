// The extraction driver: the same cases through every reader (the contract
// suite), then what only the driver decides (links already in the
// destination, conflicts, twins, damage, metadata, sparse members), on
// archives made by Python, GNU tar and 7-Zip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include <string>
#include <vector>

#include "core/texts/error_texts.h"
#include "engine/detect/detect.h"
#include "engine/extract/extract_driver.h"
#include "engine/names/entry_names.h"
#include "test_support.h"

using namespace sorvik;
using sorvik::test::TempDir;

namespace {

// The fixtures are made on the first call only. The static initializer runs make_fixtures.py once
// into a TempDir that is never deleted, and every later call returns that same path. A failing
// script is recorded as a test failure, but the path is still returned, so tests that follow fail
// on missing files rather than stopping here.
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

// Only the destination is set; every other option keeps its default, so conflicts use the default
// policy and the sink writes to disk unless a test changes it.
ExtractOptions into(const std::string& dest) {
    ExtractOptions o;
    o.dest_dir = dest;
    return o;
}

// Mirrors what a caller does: a failure to open the reader is returned as-is, with no stats.
// Otherwise put_words is applied to the outcome, success or failure, before the tests read its
// kind and message text.
Result<TaskStats> extract(const std::string& archive, const ExtractOptions& options,
                          const ProgressReporter& reporter = {}, CancelFlag cancel = {}) {
    auto reader = open_reader(archive);
    if (!reader) return std::move(reader).error();
    auto outcome = extract_entries(**reader, options, reporter, cancel);
    put_words(outcome);  // the words the core hands on
    return outcome;
}

// lstat does not follow the link itself, and a missing path gives false rather than an error.
bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// An empty string means readlink failed, which covers both a missing path and a path that is not a
// link.
std::string link_target(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

// A failed lstat is ignored and leaves the struct zeroed, so a missing path has st_mode 0: not a
// folder and not a link.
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

// Runs each contract case once for every Format listed in INSTANTIATE_TEST_SUITE_P below.
class ReaderContract : public ::testing::TestWithParam<Format> {};

// tree.* holds top/a.txt ("alpha\n", 6 bytes), top/sub/b.txt (5000 bytes), the empty folder
// top/empty, the link top/link, and __MACOSX and .DS_Store junk that must not be written.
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
    // Three files are a.txt, b.txt and the link. The link adds no bytes, so 6 + 5000 = 5006. A
    // format storing the link as a plain file would add its 5 bytes, but every Format below keeps
    // links true.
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
    // Selecting a folder takes everything below it and nothing beside it, so top/a.txt stays out
    // and one file is counted.
    o.selection = std::vector<std::string>{"top/sub"};
    auto stats = extract(fixture(GetParam().archive), o);
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_TRUE(test::exists(tmp / "out/top/sub/b.txt"));
    EXPECT_FALSE(test::exists(tmp / "out/top/a.txt"));
    EXPECT_EQ(stats->files, 1u);
}

// The cancel flag is set inside the progress callback at report number `at`. files_done at that
// moment must equal the files counted in the error's stats, so no file finished after the cancel
// is counted.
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
        // The exact text comes from the core's error texts via put_words, so a change there breaks
        // this line.
        EXPECT_EQ(stats.message(), "已取消");
        ASSERT_TRUE(stats.error().stats);
        EXPECT_EQ(stats.error().stats->files, done_before);
        // Either file may or may not exist, depending on how far the reader got; when one exists
        // it must be complete, never a truncated partial.
        if (test::exists(tmp / "out/top/sub/b.txt")) {
            EXPECT_EQ(test::read_file(tmp / "out/top/sub/b.txt").size(), 5000u);
        }
        if (test::exists(tmp / "out/top/a.txt")) {
            EXPECT_EQ(test::read_file(tmp / "out/top/a.txt"), "alpha\n");
        }
    }
}

// gtest parameter names must be identifiers, so dots become underscores; for example,
// "tree.tar.gz" is named tree_tar_gz.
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

// The destination is d/out, so "../evil.txt" would land at d/evil.txt. That entry fails alone with
// UnsafeName, while the entries before and after it are still written and counted (2 files, 1
// failure).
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

// A lone .gz stream is written under its name without the .gz suffix, and it must match the
// uncompressed copy the generator kept beside it.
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
    // The links are either made directly in dest by symlink, or archived elsewhere and unpacked
    // into dest by GNU tar, so both ways of planting them are covered. docs points to an absolute
    // folder outside, and top.txt points to ../victim.
    for (bool by_gnu_tar : {false, true}) {
        SCOPED_TRACE(by_gnu_tar ? "GNU tar" : "ln -s");
        TempDir tmp;
        test::write_file(tmp / "victim", "victim");
        ::mkdir((tmp / "elsewhere").c_str(), 0755);
        ::mkdir((tmp / "dest").c_str(), 0755);
        const std::string plant = by_gnu_tar ? tmp / "plant" : tmp / "dest";
        ::mkdir(plant.c_str(), 0755);
        // conflict.zip holds docs/x.txt and top.txt, so docs is a folder the extraction needs and
        // top.txt is a file it writes.
        ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (plant + "/docs").c_str()), 0);
        ASSERT_EQ(::symlink("../victim", (plant + "/top.txt").c_str()), 0);
        if (by_gnu_tar) {
            ASSERT_EQ(test::run({"tar", "-C", plant, "-cf", tmp / "plant.tar", "docs", "top.txt"})
                          .exit_code,
                      0);
            ASSERT_EQ(test::run({"tar", "-C", tmp / "dest", "-xf", tmp / "plant.tar"}).exit_code,
                      0);
            // Confirms GNU tar kept docs as a link, otherwise the rest of this round would not
            // test a planted link.
            ASSERT_TRUE(is_link(tmp / "dest/docs"));
        }

        ExtractOptions o = into(tmp / "dest");
        // Overwrite is needed so top.txt is replaced rather than skipped or renamed; the check is
        // that replacing removes the link instead of writing into its target.
        o.on_conflict = ConflictPolicy::Overwrite;
        auto stats = extract(fixture("conflict.zip"), o);
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.kind(), ErrorKind::UnsafeName);
        // The message names the planted link inside dest, not the archive entry, so it shows where
        // on disk the path was refused.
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
    // find without -L does not follow links. Each name is ended by a NUL under -print0, so
    // counting NULs counts paths even when names contain newlines. -mindepth 1 leaves out root
    // itself, and a missing root prints nothing, so it counts 0.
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
    // Three rounds, because a single run of a race may miss the bad interleaving.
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
        // RENAME_EXCHANGE swaps the two names atomically, so at every instant "d" is either the
        // real folder or the link to outside, never absent.
        auto exchange = [&] {
            if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0)
                return false;
            ++swaps;
            return true;
        };
        // Two exchanges both probe for support and restore the original layout before the
        // extraction starts. When the filesystem or kernel refuses, the test is skipped rather
        // than failed.
        if (!exchange() || !exchange())
            GTEST_SKIP() << "no atomic exchange here: " << std::strerror(errno);
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            while (!done.load()) {
                exchange();
                // The yield every eighth swap gives the extraction thread time to run even on a
                // single core.
                if (swaps % 8 == 0) std::this_thread::yield();
            }
        });
        ProgressReporter reporter = [&](const TaskProgress&) { exchange(); };
        auto stats = extract(fixture("race.tar"), into(tmp / "dest"), reporter);
        done = true;
        swapper.join();
        // More than 100 swaps shows the race really ran during the extraction and not only before
        // or after it.
        EXPECT_GT(swaps.load(), 100u);
        EXPECT_EQ(count_tree(tmp / "outside", false), 0u);
        const TaskStats& s = stats.ok() ? *stats : *stats.error().stats;
        // Both dest/d and dest/swap are under dest, but find does not follow whichever one is the
        // link. Only files in the real folder are counted, and those must equal what the driver
        // reports as written.
        EXPECT_EQ(count_tree(tmp / "dest", true), s.files);
        // Every one of the 900 entries in race.tar ends up either written or failed; none is lost
        // or counted twice.
        EXPECT_EQ(s.files + s.failed.size(), 900u);
        if (!stats.ok()) {
            EXPECT_EQ(stats.kind(), ErrorKind::UnsafeName) << stats.message();
        }
    }
}

// escape.tar has a link "in" pointing into d, a file written through "in", two links leading out
// of the destination ("out" and "abs"), and ok.txt.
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
    // Exactly the two links leading out are reported as skipped; the file written through "in" is
    // refused, not skipped.
    EXPECT_EQ(stats.error().stats->skipped.size(), 2u);
}

// ------------------------------------------------------------ conflicts

TEST(DriverConflicts, EachPolicy) {
    // One row per policy, with Ask tried with two different answers.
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
        // Both enum values are folded into one number so a failing case can be told apart in the
        // trace.
        SCOPED_TRACE(static_cast<int>(c.policy) * 10 + static_cast<int>(c.answer));
        TempDir tmp;
        test::write_file(tmp / "dest/top.txt", "old");
        test::write_file(tmp / "dest/docs/x.txt", "old");
        ExtractOptions o = into(tmp / "dest");
        o.on_conflict = c.policy;
        int asked = 0;
        // Both top.txt and docs/x.txt already exist with 3 bytes ("old"). The callback is expected
        // to run only once, so the true in the answer must make that choice stand for the second
        // conflict as well.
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
    // Cancel with false ends the whole extraction as Cancelled before anything replaces top.txt.
    o.ask = [](const Conflict&) { return ConflictAnswer{ConflictChoice::Cancel, false}; };
    auto stats = extract(fixture("conflict.zip"), o);
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.kind(), ErrorKind::Cancelled);
    EXPECT_EQ(test::read_file(tmp / "dest/top.txt"), "old");

    // A folder where a file goes is never replaced by the file.
    TempDir tmp2;
    // Here top.txt is a folder holding keep, and the default policy is used. The entry fails with
    // its path in the message, the folder and its content stay, and docs/x.txt is still written.
    test::write_file(tmp2 / "dest/top.txt/keep", "mine");
    stats = extract(fixture("conflict.zip"), into(tmp2 / "dest"));
    ASSERT_FALSE(stats.ok());
    EXPECT_NE(stats.message().find(tmp2 / "dest/top.txt"), std::string::npos) << stats.message();
    EXPECT_EQ(test::read_file(tmp2 / "dest/top.txt/keep"), "mine");
    EXPECT_EQ(test::read_file(tmp2 / "dest/docs/x.txt"), "new x");
}

// Names that become equal only in this extraction are kept side by side in
// every format and policy; only what was on disk before meets onConflict.
TEST(DriverConflicts, NamesEqualAfterDecodingAreKeptInTar) {
    // Both archives hold names that decode to the same text (composed and decomposed café, and
    // same.txt twice). twins.tar adds two more names whose undecodable bytes both become U+FFFD.
    struct Case {
        const char* archive;
        bool lost_bytes;  // has the two undecodable names
    } cases[] = {{"twins.tar", true}, {"twins_pax.tar", false}};
    for (const auto& c : cases) {
        for (ConflictPolicy policy :
             {ConflictPolicy::Overwrite, ConflictPolicy::Skip, ConflictPolicy::Ask}) {
            SCOPED_TRACE(std::string(c.archive) + " " + std::to_string(static_cast<int>(policy)));
            TempDir tmp;
            ExtractOptions o = into(tmp / "out");
            o.on_conflict = policy;
            // No policy may ask: collisions made inside one extraction are always renamed, so any
            // call to ask is a failure.
            o.ask = [](const Conflict& k) {
                ADD_FAILURE() << "asked about " << k.entry_name;
                return ConflictAnswer{ConflictChoice::Cancel, false};
            };
            auto stats = extract(fixture(c.archive), o);
            ASSERT_TRUE(stats.ok()) << stats.message();
            EXPECT_EQ(test::read_file(tmp / "out/caf\u00e9.txt"), "composed");
            EXPECT_EQ(test::read_file(tmp / "out/caf\u00e9 (2).txt"), "decomposed");
            EXPECT_EQ(test::read_file(tmp / "out/same.txt"), "first");
            EXPECT_EQ(test::read_file(tmp / "out/same (2).txt"), "second");
            EXPECT_TRUE(stats->skipped.empty());
            // Renames counted are 2 (café and same.txt) plus 1 more when the replacement-character
            // pair is present.
            ASSERT_EQ(stats->renamed.size(), c.lost_bytes ? 3u : 2u);
            EXPECT_EQ(stats->renamed[0].reason, "已另存为 caf\u00e9 (2).txt");
            if (c.lost_bytes) {
                EXPECT_EQ(test::read_file(tmp / "out/x\ufffd.txt"), "latin1");
                EXPECT_EQ(test::read_file(tmp / "out/x\ufffd (2).txt"), "other");
            }
        }
    }
}

// In zip the two café forms collide the same way as in tar: 2 files, 1 renamed to "(2)".
TEST(DriverConflicts, TwinsAndNamesStoredTwiceAreKept) {
    TempDir tmp;
    auto stats = extract(fixture("twins.zip"), into(tmp / "out"));
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "out/caf\u00e9.txt"), "composed");
    EXPECT_EQ(test::read_file(tmp / "out/caf\u00e9 (2).txt"), "decomposed");
    EXPECT_EQ(stats->files, 2u);
    ASSERT_EQ(stats->renamed.size(), 1u);

    // A name stored twice: both kept too (a pax reader cannot tell it from
    // the names above).
    stats = extract(fixture("twice.tar"), into(tmp / "out2"));
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "out2/same.txt"), "first");
    EXPECT_EQ(test::read_file(tmp / "out2/same (2).txt"), "second");
}

// A file and a folder of one name in one archive, in either order: both
// are kept, the later one as "x (2)", and the folder's entries follow it.
TEST(DriverConflicts, FileAndFolderOfOneNameAreBothKept) {
    TempDir tmp;
    // The Python script builds two archives. In file-first.tar the file x comes before the folder
    // implied by x/y; in folder-first.tar the order is reversed. x/d/z comes last in both, so it
    // must follow wherever the folder x went.
    const std::string make = R"(
import io, sys, tarfile
def add(t, name, data):
    i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))
with tarfile.open(sys.argv[1] + '/file-first.tar', 'w') as t:
    add(t, 'x', b'file'); add(t, 'x/y', b'y'); add(t, 'x/d/z', b'z')
with tarfile.open(sys.argv[1] + '/folder-first.tar', 'w') as t:
    add(t, 'x/y', b'y'); add(t, 'x', b'file'); add(t, 'x/d/z', b'z')
)";
    auto made = test::run({"python3", "-c", make, tmp.path()});
    ASSERT_EQ(made.exit_code, 0) << made.out;
    struct Case {
        const char* archive;
        const char* file;    // where the file x went
        const char* folder;  // where the folder x went
    } cases[] = {{"file-first.tar", "x", "x (2)"}, {"folder-first.tar", "x (2)", "x"}};
    for (const auto& c : cases) {
        for (ConflictPolicy policy : {ConflictPolicy::Skip, ConflictPolicy::Ask}) {
            SCOPED_TRACE(c.archive);
            // The policy number is added to the folder name, so the Skip and Ask runs of one
            // archive never share a destination.
            const std::string out = tmp / (std::string(c.archive) + std::to_string(int(policy)));
            ExtractOptions o = into(out);
            o.on_conflict = policy;
            o.ask = [](const Conflict& k) {
                ADD_FAILURE() << "asked about " << k.entry_name;
                return ConflictAnswer{ConflictChoice::Cancel, false};
            };
            auto stats = extract(tmp / c.archive, o);
            ASSERT_TRUE(stats.ok()) << stats.message();
            EXPECT_EQ(test::read_file(out + "/" + c.file), "file");
            EXPECT_EQ(test::read_file(out + "/" + c.folder + "/y"), "y");
            EXPECT_EQ(test::read_file(out + "/" + c.folder + "/d/z"), "z");
            // Three files are x, y and z. The only rename is the later of the two x entries, and
            // its children are moved along with it rather than renamed one by one.
            EXPECT_EQ(stats->files, 3u);
            EXPECT_TRUE(stats->skipped.empty());
            EXPECT_EQ(stats->renamed.size(), 1u);
        }
    }
}

// Every link in `root` (links not followed), with where it leads.
std::vector<std::string> links_leading_out(const std::string& root) {
    std::vector<std::string> out;
    char real_root[PATH_MAX];
    // An unresolvable root gives a one-item list, so a comparison with an empty list fails and
    // names the root.
    if (!::realpath(root.c_str(), real_root)) return {"no " + root};
    auto listed = test::run({"find", root, "-type", "l", "-print0"});
    std::string path;
    for (char ch : listed.out) {
        if (ch != '\0') {
            path.push_back(ch);
            continue;
        }
        char real[PATH_MAX];
        // A link leading nowhere leads nowhere outside either.
        if (::realpath(path.c_str(), real)) {
            std::string r(real), base(real_root);
            // The "/" is added so a sibling such as "dest2" is not taken as inside "dest"; root
            // itself counts as inside.
            if (r != base && !r.starts_with(base + "/")) out.push_back(path + " -> " + r);
        }
        path.clear();
    }
    return out;
}

// "d/up -> .." stays inside, and so does each of the links below taken one
// at a time; followed as the system follows them, they lead out. A link is
// made only when its target, through the links already there, stays inside
// (and only the links that stay inside are made when merely checking).
TEST(DriverLinks, ChainsOfLinksAreResolvedAsAWhole) {
    // Each link here stays inside when looked at alone, but some lead out once earlier links in
    // the chain are followed. Both sinks must refuse the same four.
    for (ExtractSink sink : {ExtractSink::Disk, ExtractSink::Check}) {
        SCOPED_TRACE(sink == ExtractSink::Disk ? "disk" : "check");
        TempDir tmp;
        ExtractOptions o = into(tmp / "dest");
        o.sink = sink;
        auto stats = extract(fixture("chain.tar"), o);
        ASSERT_TRUE(stats.ok()) << stats.message();
        std::vector<std::string> skipped;
        for (const auto& n : stats->skipped) {
            skipped.push_back(n.entry);
            EXPECT_EQ(n.cause.code, ErrorCode::LinkOutside);
            EXPECT_EQ(n.reason, "链接指向解压目录之外,未创建");
        }
        std::sort(skipped.begin(), skipped.end());
        EXPECT_EQ(skipped, (std::vector<std::string>{"again", "esc", "loose", "pw"}));
        // Links that are made count as files, so the four made links give 4.
        EXPECT_EQ(stats->files, 4u);  // d/up, fine, m, d/deep
        // The check sink creates nothing, so only the reported counts and names can be compared.
        if (sink == ExtractSink::Check) continue;
        EXPECT_EQ(link_target(tmp / "dest/d/up"), "..");
        EXPECT_EQ(link_target(tmp / "dest/fine"), "d/up/d");
        EXPECT_EQ(link_target(tmp / "dest/d/deep"), "..");
        for (const char* absent : {"esc", "pw", "loose", "again"})
            EXPECT_FALSE(is_link(tmp / "dest/" + absent)) << absent;
        // The final check resolves every made link as the system would, so a chain that the driver
        // let through and that escapes is caught.
        EXPECT_EQ(links_leading_out(tmp / "dest"), std::vector<std::string>{});
    }
}

// --------------------------------------------------------- the check sink

std::vector<std::string> entries_of(const std::vector<EntryNote>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.entry);
    return out;
}

// Reading and checking without writing reports what writing reports (the
// same counts, the same entries failed, skipped and renamed, the same kind
// of failure) and creates nothing.
TEST(DriverCheck, ReportsWhatWritingReportsAndCreatesNothing) {
    // The list mixes clean archives, bad names, damage, twins, escaping links, sparse members, a
    // single stream and trees past the depth bound, so every kind of note the driver gives is
    // compared between the two sinks.
    for (const char* archive : {"tree.zip", "tree.tar.xz", "tree.7z", "badname.zip", "badname.tar",
                                "damaged.zip", "short.zip", "twins.tar", "escape.tar", "links.tar",
                                "sparse_pax.tar", "single.txt.gz", "deep.tar", "deeper.zip"}) {
        SCOPED_TRACE(archive);
        TempDir tmp;
        auto written = extract(fixture(archive), into(tmp / "out"));
        ExtractOptions o = into(tmp / "never");
        o.sink = ExtractSink::Check;
        auto checked = extract(fixture(archive), o);
        ASSERT_EQ(checked.ok(), written.ok()) << checked.message() << " / " << written.message();
        if (!written.ok()) {
            EXPECT_EQ(checked.kind(), written.kind());
            // The fine-grained code must match too, not only the broad kind.
            EXPECT_EQ(checked.error().code, written.error().code);
            ASSERT_TRUE(checked.error().stats);
        }
        const TaskStats& w = written.ok() ? *written : *written.error().stats;
        const TaskStats& c = checked.ok() ? *checked : *checked.error().stats;
        EXPECT_EQ(c.files, w.files);
        EXPECT_EQ(c.dirs, w.dirs);
        EXPECT_EQ(c.bytes, w.bytes);
        EXPECT_EQ(entries_of(c.failed), entries_of(w.failed));
        EXPECT_EQ(entries_of(c.skipped), entries_of(w.skipped));
        EXPECT_EQ(entries_of(c.renamed), entries_of(w.renamed));
        // The check sink reports no output folder, and "never" must not even be created as an
        // empty folder.
        EXPECT_EQ(c.output_dir, "");
        EXPECT_FALSE(test::exists(tmp / "never"));
    }
}

// ------------------------------------------------------------ destination

// The folder smart extract names after the archive is made by the driver
// and never followed when a link stands there; a real folder is merged into.
// A folder the user picked may be a link.
TEST(DriverDestination, TheFolderNamedByUsIsNeverALink) {
    // plant puts something at the destination path before extraction. named_by_us says whether the
    // driver chose the folder name or the user picked it.
    struct Case {
        const char* what;
        std::function<void(const std::string& dest, const std::string& elsewhere)> plant;
        bool named_by_us;
        ErrorCode code;  // Unspecified: succeeds
    } cases[] = {
        {"nothing there", [](auto&, auto&) {}, true, ErrorCode::Unspecified},
        {"a real folder", [](auto& d, auto&) { test::write_file(d + "/mine.txt", "mine"); }, true,
         ErrorCode::Unspecified},
        {"a link to a folder",
         [](auto& d, auto& e) { ASSERT_EQ(::symlink(e.c_str(), d.c_str()), 0); }, true,
         ErrorCode::DestinationIsLink},
        {"a dangling link",
         [](auto& d, auto& e) { ASSERT_EQ(::symlink((e + "/gone").c_str(), d.c_str()), 0); }, true,
         ErrorCode::DestinationIsLink},
        {"a file", [](auto& d, auto&) { test::write_file(d, "file"); }, true,
         ErrorCode::SystemError},
        {"a link the user picked",
         [](auto& d, auto& e) { ASSERT_EQ(::symlink(e.c_str(), d.c_str()), 0); }, false,
         ErrorCode::Unspecified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        ::mkdir((tmp / "elsewhere").c_str(), 0755);
        const std::string dest = tmp / "pics";
        c.plant(dest, tmp / "elsewhere");
        ExtractOptions o = into(dest);
        // With named_by_us false, a link standing at the destination is followed, so the
        // user-picked link writes into elsewhere and succeeds.
        o.dest_named_by_us = c.named_by_us;
        auto stats = extract(fixture("conflict.zip"), o);
        if (c.code == ErrorCode::Unspecified) {
            ASSERT_TRUE(stats.ok()) << stats.message();
            EXPECT_EQ(test::read_file(dest + "/top.txt"), "new top");
            if (std::string(c.what) == "a real folder") {
                EXPECT_EQ(test::read_file(dest + "/mine.txt"), "mine");
            }
            continue;
        }
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.error().code, c.code);
        EXPECT_NE(stats.message().find(dest), std::string::npos) << stats.message();
        // When the extraction is refused, nothing may have been written through the planted link.
        EXPECT_EQ(count_tree(tmp / "elsewhere", false), 0u);
    }
}

// ------------------------------------------------------------ deep trees

// Folders nested past the bound: every level within it is made with a
// tenth of the usual 1024 handles, each entry beyond fails by name, and a
// file 20,000 folders deep costs no memory worth the name.
TEST(DriverDeep, PastTheDepthBoundEntriesFailByName) {
    // The soft limit on open handles is lowered to 100 for this extraction only, then restored. A
    // driver that kept a handle open for every folder level would fail before reaching the bound.
    TempDir tmp;
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto stats = extract(fixture("deep.tar"), into(tmp / "out"));
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.error().code, ErrorCode::TooDeep) << stats.message();
    const TaskStats& s = *stats.error().stats;
    // Exactly kMaxEntryDepth folders are made. mid.txt sits under 1000 of them and is written, so
    // the bound is at least 1000.
    EXPECT_EQ(s.dirs, kMaxEntryDepth);
    EXPECT_EQ(s.files, 1u);
    // Every entry past the bound fails on its own. deep.tar nests 1100 levels, which gives 1100 -
    // kMaxEntryDepth + 1 failures.
    ASSERT_EQ(s.failed.size(), 1100 - kMaxEntryDepth + 1);
    std::string beyond;
    for (std::size_t i = 0; i <= kMaxEntryDepth; ++i) beyond += "d/";
    // Each failed name is cut to kMaxEntryDepth + 1 levels followed by an ellipsis, so every
    // failure note is the same bounded string however deep the entry was.
    for (const auto& n : s.failed) EXPECT_EQ(n.entry, beyond + "…");
    std::string mid = tmp / "out";
    for (int i = 0; i < 1000; ++i) mid += "/d";
    EXPECT_EQ(test::read_file(mid + "/mid.txt"), "mid");

    // VmRSS is given in kB, hence the factor of 1024; a missing field gives 0. std::stoul skips
    // the spaces after the colon.
    const auto rss = [] {
        std::string status = test::read_file("/proc/self/status");
        auto at = status.find("VmRSS:");
        return at == std::string::npos ? 0ul : std::stoul(status.substr(at + 6)) * 1024;
    };
    const unsigned long before = rss();
    std::atomic<bool> done{false};
    std::atomic<unsigned long> peak{before};
    // Samples resident memory every millisecond while the extraction runs; this thread is the only
    // writer of peak.
    std::thread watch([&] {
        while (!done) {
            peak = std::max(peak.load(), rss());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    stats = extract(fixture("deeper.zip"), into(tmp / "deeper"));
    done = true;
    watch.join();
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.error().code, ErrorCode::TooDeep);
    EXPECT_EQ(test::read_file(tmp / "deeper/ok.txt"), "ok");
    // The growth in resident memory during the extraction must stay below 64 << 20 bytes, which is
    // 64 MiB.
    EXPECT_LT(peak - before, 64ul << 20);
}

// ------------------------------------------------------------ part files

// A part file of a process that no longer runs goes when an extraction
// writes into its folder again; a running process's part, one in a folder
// not written into, and other names stay.
TEST(DriverParts, PartsOfDeadProcessesAreSweptFromFoldersWrittenInto) {
    // The child exits at once and is reaped, so its PID names a process that no longer runs.
    // getppid gives a process that is running while the test runs.
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const std::string d = std::to_string(dead);
    const std::string live = std::to_string(::getppid());
    TempDir tmp;
    // Part names have the form ".sorvik-<pid>-<number>.part". The second of each pair says whether
    // the file must still exist after the extraction.
    const std::vector<std::pair<std::string, bool>> parts = {
        {"dest/.sorvik-" + d + "-7.part", false},       // gone
        {"dest/docs/.sorvik-" + d + "-1.part", false},  // gone
        {"dest/.sorvik-" + live + "-1.part", true},     // its process runs
        {"dest/other/.sorvik-" + d + "-2.part", true},  // nothing written there
        {"dest/.sorvik-" + d + "-x.part", true},        // not a part name
        {"dest/sorvik-" + d + "-3.part", true},
    };
    for (const auto& [path, kept] : parts) test::write_file(tmp / path, "partial");
    // conflict.zip writes into dest and dest/docs only, so dest/other is never touched.
    auto stats = extract(fixture("conflict.zip"), into(tmp / "dest"));
    ASSERT_TRUE(stats.ok()) << stats.message();
    for (const auto& [path, kept] : parts) EXPECT_EQ(test::exists(tmp / path), kept) << path;
}

// --------------------------------------------------------------- damage

TEST(DriverDamage, GoodEntriesAfterTheBadOneAndKeepBroken) {
    // Damage is tested with the broken output both discarded and kept.
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        TempDir tmp;
        ExtractOptions o = into(tmp / "out");
        o.keep_broken = keep;
        auto stats = extract(fixture("damaged.zip"), o);
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.kind(), ErrorKind::Damaged);
        // rfind with position 0 is a starts-with test: the message must begin with the damaged
        // entry's name.
        EXPECT_EQ(stats.message().rfind("bad.txt: ", 0), 0u) << stats.message();
        EXPECT_EQ(test::read_file(tmp / "out/first.txt"), "first");
        EXPECT_EQ(test::read_file(tmp / "out/last.txt"), "last");
        // bad.txt stays on disk only with keep_broken, yet the file count is 2 either way, so a
        // kept broken file is not counted as written.
        EXPECT_EQ(test::exists(tmp / "out/bad.txt"), keep);
        ASSERT_TRUE(stats.error().stats);
        EXPECT_EQ(stats.error().stats->files, 2u);
        ASSERT_EQ(stats.error().stats->failed.size(), 1u);
        EXPECT_EQ(stats.error().stats->failed[0].entry, "bad.txt");
    }
}

TEST(DriverDamage, DataShorterThanItsHeaderSaysIsDamaged) {
    TempDir tmp;
    // A member whose data ends before the size in its header fails as Damaged, and by default its
    // partial output is removed.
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
    // GNU tar extracts the same archive into a second folder, and its result is taken as the
    // reference for modes and times.
    ASSERT_EQ(test::run({"tar", "-C", tmp / "gnu", "-xf", fixture("links.tar")}).exit_code, 0);
    auto stats = extract(fixture("links.tar"), into(tmp / "ours"));
    ASSERT_TRUE(stats.ok()) << stats.message();
    for (const char* rel : {"d", "d/f.txt", "hard.txt", "soft"}) {
        SCOPED_TRACE(rel);
        struct stat a = lstat_of(tmp / "gnu/" + rel);
        struct stat b = lstat_of(tmp / "ours/" + rel);
        EXPECT_EQ(a.st_mode, b.st_mode);
        // Folder times are not compared, because writing entries into a folder after it is made
        // changes its mtime in both extractions.
        if (!S_ISDIR(a.st_mode)) {
            EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
        }
    }
    EXPECT_EQ(link_target(tmp / "ours/soft"), "d/f.txt");
    // The hard link must be a second name for the same inode, not a copy.
    EXPECT_EQ(lstat_of(tmp / "ours/hard.txt").st_ino, lstat_of(tmp / "ours/d/f.txt").st_ino);
    EXPECT_EQ(lstat_of(tmp / "ours/d/f.txt").st_mtim.tv_sec, 1600000000);
}

TEST(DriverTar, DotNamesV7AndSparseMembers) {
    TempDir tmp;
    auto stats = extract(fixture("dot.tar.gz"), into(tmp / "dot"));
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "dot/d/f.txt"), "file\n");

    // The v7 archive is listed as well as extracted; its folder must be listed first, as "d/" with
    // a trailing slash.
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
        // The sparse member is 8 MiB of holes plus 4 bytes, 8,388,612 bytes in all, with "head" at
        // the start and "tail" at the end.
        ASSERT_EQ(data.size(), (8u << 20) + 4);
        EXPECT_EQ(data.substr(0, 4), "head");
        EXPECT_EQ(data.substr(data.size() - 4), "tail");
        // st_blocks counts 512-byte units. Under 1 MiB allocated for an 8 MiB file shows the holes
        // were skipped rather than filled with zeros.
        EXPECT_LT(lstat_of(out + "/sparse.bin").st_blocks * 512, 1 << 20);  // holes stay holes
    }
}

}  // namespace
