// The tar family written by the compress task and read back by GNU tar,
// bsdtar, the compressors' own tests and Sorvik's reader: long and non-ASCII
// names, a symbolic link, a hard link, an executable's mode and a
// sub-second time; levels; cancellation and failures leave no archive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/detect/detect.h"
#include "engine/formats/format_table.h"
#include "engine/pack/pack.h"
#include "test_support.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string kLongDir = std::string(60, 'd') + "/" + std::string(70, 'e');
const std::string kLongName = "top/" + kLongDir + "/长名字-" + std::string(120, 'f') + ".txt";
constexpr long kNsec = 123456789;
constexpr time_t kSec = 1700000000;

// top/ with a long-named file, run.sh (0755, a sub-second time), a symbolic
// link to it, a dangling link, and two names of one file.
struct Tree {
    TempDir dir;
    std::string top = dir / "top";
    Tree() {
        test::write_file(dir / kLongName, "long");
        test::write_file(top + "/run.sh", "#!/bin/sh\necho hi\n");
        ::chmod((top + "/run.sh").c_str(), 0755);
        struct timespec times[2] = {{kSec, kNsec}, {kSec, kNsec}};
        ::utimensat(AT_FDCWD, (top + "/run.sh").c_str(), times, 0);
        fs::create_symlink("run.sh", top + "/link");
        fs::create_symlink("nowhere", top + "/dangling");
        test::write_file(top + "/a", std::string(5000, 'a'));
        fs::create_hard_link(top + "/a", top + "/b");
    }
};

TaskOutcome pack(const std::vector<std::string>& sources, const std::string& dest,
                 const std::string& format, const std::string& level = "normal",
                 const CancelFlag& cancel = {}, ProgressReporter reporter = nullptr) {
    CompressArgs args;
    args.sources = sources;
    args.dest = dest;
    args.format = format;
    args.level = level;
    return run_compress_task(args, reporter, cancel);
}

void check_extracted(const std::string& out) {
    SCOPED_TRACE(out);
    EXPECT_EQ(test::read_file(out + "/" + kLongName), "long");
    EXPECT_EQ(fs::read_symlink(out + "/top/link"), "run.sh");
    EXPECT_EQ(fs::read_symlink(out + "/top/dangling"), "nowhere");
    struct stat a {
    }, b{}, run{};
    ASSERT_EQ(::stat((out + "/top/a").c_str(), &a), 0);
    ASSERT_EQ(::stat((out + "/top/b").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << "one file under two names";
    EXPECT_EQ(a.st_size, 5000);
    ASSERT_EQ(::stat((out + "/top/run.sh").c_str(), &run), 0);
    EXPECT_EQ(run.st_mode & 07777, 0755u);
    EXPECT_EQ(run.st_mtim.tv_sec, kSec);
    EXPECT_EQ(run.st_mtim.tv_nsec, kNsec);
}

TEST(TarWrite, EveryFormatReadByPeers) {
    Tree tree;
    struct Case {
        const char* format;
        const char* test_tool;  // the compressor's own integrity test
        ArchiveFormat detected;
    } cases[] = {
        {"tar", nullptr, ArchiveFormat::Tar},       {"tar.gz", "gzip", ArchiveFormat::Gzip},
        {"tar.xz", "xz", ArchiveFormat::Xz},        {"tar.zst", "zstd", ArchiveFormat::Zstd},
        {"tar.bz2", "bzip2", ArchiveFormat::Bzip2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string archive = tree.dir / ("out." + std::string(c.format));
        auto done = pack({tree.top}, archive, c.format);
        ASSERT_TRUE(done.ok()) << done.message();
        EXPECT_EQ(done->files, 6u);                 // long, run.sh, link, dangling, a, b
        EXPECT_EQ(done->bytes, 5004u + 18u + 13u);  // the links' targets count as their data
        EXPECT_EQ(write_format_for_name(archive)->value, c.format);

        if (c.test_tool) {
            auto t = test::run({c.test_tool, "-t", archive});
            EXPECT_EQ(t.exit_code, 0) << t.out;
        }
        for (const char* tool : {"tar", "bsdtar"}) {
            const std::string out = tree.dir / (std::string(tool) + "-" + c.format);
            fs::create_directories(out);
            auto x = test::run({tool, "-xpf", archive, "-C", out});
            ASSERT_EQ(x.exit_code, 0) << tool << ": " << x.out;
            check_extracted(out);
        }
        auto reader = open_reader(archive);
        ASSERT_TRUE(reader.ok()) << reader.message();
        EXPECT_EQ((*reader)->format(), c.detected);
        auto list = (*reader)->list();
        ASSERT_TRUE(list.ok()) << list.message();
        EXPECT_EQ(list->size(), 9u);  // top/, the long name's two folders, 6 files
    }
}

// The pax headers say what ustar cannot: checked in the archive itself.
TEST(TarWrite, PaxHeaders) {
    Tree tree;
    const std::string archive = tree.dir / "x.tar";
    ASSERT_TRUE(pack({tree.top}, archive, "tar").ok());
    auto r = test::python(R"(
import sys, tarfile
with tarfile.open(sys.argv[1]) as t:
    m = {i.name: i for i in t.getmembers()}
    run = m['top/run.sh']
    # The walk's order decides which name of the file comes first.
    first, second = sorted([m['top/a'], m['top/b']], key=lambda i: i.offset)
    print(run.pax_headers.get('mtime'), oct(run.mode), m['top/link'].issym(),
          second.islnk(), second.linkname == first.name, first.size,
          sys.argv[2] in m, m['top'].isdir())
)",
                          {archive, kLongName});
    EXPECT_EQ(r.out, "1700000000.123456789 0o755 True True True 5000 True True\n");
}

// A link target is bytes. One too long for the ustar field and not UTF-8
// (a Latin-1 name) goes into a pax record as it is, never as an empty target.
TEST(TarWrite, LongLinkTargetThatIsNotUtf8) {
    TempDir dir;
    const std::string top = dir / "top";
    fs::create_directories(top);
    const std::string target = std::string(120, 'd') + "/caf\xe9.txt";
    ASSERT_EQ(::symlink(target.c_str(), (top + "/link").c_str()), 0);
    const std::string archive = dir / "x.tar";
    ASSERT_TRUE(pack({top}, archive, "tar").ok());
    auto r = test::python(R"(
import sys, tarfile
with tarfile.open(sys.argv[1], encoding='utf-8', errors='surrogateescape') as t:
    print(t.getmember('top/link').linkname.encode('utf-8', 'surrogateescape').hex())
)",
                          {archive});
    std::string hex;
    for (unsigned char c : target) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    EXPECT_EQ(r.out, hex + "\n");
}

TEST(TarWrite, LevelsDiffer) {
    TempDir dir;
    // Words from a vocabulary of a few hundred: text where a stronger level
    // finds much more than a fast one (letters drawn at random leave every
    // level within a fraction of a percent, and zstd's worker threads make
    // that fraction vary from run to run).
    unsigned x = 1;
    auto next = [&x] { return (x = x * 1103515245u + 12345u) >> 16; };
    std::vector<std::string> words(400);
    for (auto& w : words)
        for (unsigned n = 3 + next() % 7; n > 0; --n) w += static_cast<char>('a' + next() % 26);
    std::string text;
    while (text.size() < 400000) {
        text += words[next() % words.size()];
        text += next() % 13 == 0 ? '\n' : ' ';
    }
    test::write_file(dir / "src/t.txt", text);
    for (const char* format : {"tar.gz", "tar.xz", "tar.zst"}) {
        SCOPED_TRACE(format);
        std::uintmax_t size[2] = {};
        int i = 0;
        for (const char* level : {"fast", "max"}) {
            const std::string archive = dir / (std::string(level) + "." + format);
            auto done = pack({dir / "src"}, archive, format, level);
            ASSERT_TRUE(done.ok()) << done.message();
            size[i++] = fs::file_size(archive);
        }
        EXPECT_GT(size[0], size[1]);
    }
}

TEST(TarWrite, CancelAndFailureLeaveNoArchive) {
    Tree tree;
    const std::string archive = tree.dir / "c.tar.zst";
    CancelFlag cancel;
    auto done = pack({tree.top}, archive, "tar.zst", "normal", cancel,
                     [&](const TaskProgress&) { cancel.set(); });
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.kind(), ErrorKind::Cancelled);
    EXPECT_EQ(done.message(), "已取消");
    EXPECT_FALSE(test::exists(archive));

    auto missing = pack({tree.top, tree.dir / "missing"}, archive, "tar.gz");
    ASSERT_FALSE(missing.ok());
    EXPECT_FALSE(test::exists(archive));

    auto bad_dest = pack({tree.top}, tree.dir / "no/such/x.tar", "tar");
    ASSERT_FALSE(bad_dest.ok());
}

}  // namespace
}  // namespace sorvik
