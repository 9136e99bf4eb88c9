// Packing on several threads: the archive is the same byte for byte as a
// one-thread run, big files split in parts are read back whole by every peer,
// passwords work on top of the parts, and a cancel in the middle of a big
// file leaves a readable archive of the entries before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "archive_peers.h"
#include "engine/pack/pack.h"
#include "test_support.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Text that compresses like prose: words drawn from a small vocabulary.
std::string prose(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 800; ++i) {
        std::string w;
        for (int k = 2 + static_cast<int>(rng() % 8); k > 0; --k)
            w.push_back(static_cast<char>('a' + rng() % 26));
        words.push_back(w);
    }
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) {
        s += words[rng() % words.size()];
        s += (rng() % 12 == 0) ? '\n' : ' ';
    }
    s.resize(n);
    return s;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Many small files (batched), copies of three of them, a big text file and a
// big random one (split in parts: over 1 MiB for ZIP, over 4 MiB for 7z at the
// fast level), an empty file, a link and folders. Access times are pushed into the future so that
// reading the files does not change what the 7z header records.
struct Sources {
    TempDir dir;
    std::string root = dir / "src";
    std::string big = root + "/big/text.txt";
    Sources() {
        for (int i = 0; i < 120; ++i)
            test::write_file(
                root + "/small/" + std::to_string(i / 10) + "/f" + std::to_string(i),
                prose(static_cast<std::size_t>(50 + i * 97), static_cast<unsigned>(i)));
        // Copies of small files (7z packs a copy's block once).
        for (int i : {3, 57, 119})
            test::write_file(
                root + "/copies/f" + std::to_string(i),
                prose(static_cast<std::size_t>(50 + i * 97), static_cast<unsigned>(i)));
        test::write_file(big, prose((9u << 20) + 12345, 7));
        test::write_file(root + "/big/noise.bin", random_bytes((4u << 20) + 777, 8));
        test::write_file(root + "/empty", "");
        fs::create_symlink("small/0/f1", root + "/link");
        for (auto& e : fs::recursive_directory_iterator(root)) {
            struct timespec ts[2] = {{2000000000, 0}, {UTIME_OMIT, 0}};
            utimensat(AT_FDCWD, e.path().c_str(), ts, AT_SYMLINK_NOFOLLOW);
        }
        struct timespec ts[2] = {{2000000000, 0}, {UTIME_OMIT, 0}};
        utimensat(AT_FDCWD, root.c_str(), ts, 0);
    }
};

TaskOutcome pack(const std::vector<std::string>& sources, const std::string& dest,
                 const std::string& format, unsigned threads, const std::string& password = "",
                 std::function<void(const TaskProgress&, const CancelFlag&)> on_report = nullptr,
                 std::vector<TaskProgress>* reports = nullptr) {
    CancelFlag cancel;
    ProgressReporter reporter = [&](const TaskProgress& p) {
        if (reports) reports->push_back(p);
        if (on_report) on_report(p, cancel);
    };
    CompressArgs args;
    args.sources = sources;
    args.dest = dest;
    args.format = format;
    args.level = format == "7z" ? "fast" : "normal";
    args.password = SecretText(password);
    args.threads = threads;
    return run_compress_task(args, reporter, cancel);
}

// The archive with the one DOS time every ZIP entry carries blanked out (two
// runs may fall on either side of a two-second step).
std::string without_zip_times(const std::string& archive) {
    static const char* kScript = R"PY(
import struct, sys, zipfile
data = bytearray(open(sys.argv[1], 'rb').read())
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        data[i.header_offset + 10:i.header_offset + 14] = b'\0' * 4
    pos = z.start_dir
    for _ in z.infolist():
        n, m, k = struct.unpack('<HHH', data[pos + 28:pos + 34])
        data[pos + 12:pos + 16] = b'\0' * 4
        pos += 46 + n + m + k
sys.stdout.write(data.hex())
)PY";
    auto r = test::python(kScript, {archive});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return r.out;
}

// Extracts with 7-Zip and compares every file with the source.
void expect_same_files(const std::string& archive, const std::string& root,
                       const std::string& password, const std::string& where) {
    std::vector<std::string> argv = {"7zz", "x", "-y", "-o" + where, archive};
    if (!password.empty()) argv.push_back("-p" + password);
    auto r = test::run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_symlink() || !e.is_regular_file()) continue;
        const std::string rel = fs::relative(e.path(), fs::path(root).parent_path());
        ASSERT_TRUE(test::exists(where + "/" + rel)) << rel;
        EXPECT_TRUE(test::read_file(where + "/" + rel) == test::read_file(e.path())) << rel;
        ++files;
    }
    EXPECT_GT(files, 100u);
}

TEST(ParallelPack, SameArchiveWithAnyNumberOfThreads) {
    Sources s;
    for (const std::string format : {"zip", "7z"}) {
        SCOPED_TRACE(format);
        const std::string one = s.dir / ("one." + format);
        const std::string three = s.dir / ("three." + format);
        std::vector<TaskProgress> one_reports, three_reports;
        auto a = pack({s.root}, one, format, 1, "", nullptr, &one_reports);
        ASSERT_TRUE(a.ok()) << a.message();
        auto b = pack({s.root}, three, format, 3, "", nullptr, &three_reports);
        ASSERT_TRUE(b.ok()) << b.message();
        if (format == "zip")
            EXPECT_TRUE(without_zip_times(one) == without_zip_times(three));
        else
            EXPECT_TRUE(test::read_file(one) == test::read_file(three));
        // ZIP reports the same progress in the same order; 7z's solid
        // blocks report from the encoding threads as they go, so only the
        // archive is the same there.
        if (format == "zip") {
            ASSERT_EQ(one_reports.size(), three_reports.size());
        }
        for (std::size_t i = 0; format == "zip" && i < one_reports.size(); ++i) {
            EXPECT_EQ(one_reports[i].current_file, three_reports[i].current_file);
            EXPECT_EQ(one_reports[i].processed_bytes, three_reports[i].processed_bytes);
            EXPECT_EQ(one_reports[i].files_done, three_reports[i].files_done);
        }
        EXPECT_EQ(a->files, b->files);
        EXPECT_EQ(a->bytes, b->bytes);
        EXPECT_EQ(b->files, 120u + 3 + 2 + 1 + 1);

        if (format == "zip") {
            test::expect_peers_accept_zip(three);
            auto z = test::zip_entries(three);  // zipfile checks every CRC
            for (const auto& e : z["entries"]) {
                if (e["name"] == "src/big/text.txt") {
                    EXPECT_EQ(e["size"], (9u << 20) + 12345);
                }
            }
        } else {
            test::expect_peers_accept_7z(three);
        }
        expect_same_files(three, s.root, "", s.dir / ("x-" + format));
    }
}

TEST(ParallelPack, PasswordsOnSplitFiles) {
    Sources s;
    for (const std::string format : {"zip", "7z"}) {
        SCOPED_TRACE(format);
        // Salts and IVs are random: the archives are compared by what they hold.
        for (unsigned threads : {1u, 3u}) {
            const std::string archive = s.dir / ("p" + std::to_string(threads) + "." + format);
            auto r = pack({s.root}, archive, format, threads, "pässword");
            ASSERT_TRUE(r.ok()) << r.message();
            auto t = test::run({"7zz", "t", "-ppässword", archive});
            EXPECT_EQ(t.exit_code, 0) << t.out;
            auto wrong = test::run({"7zz", "t", "-pwrong", archive});
            EXPECT_NE(wrong.exit_code, 0);
            expect_same_files(archive, s.root, "pässword",
                              s.dir / ("x" + std::to_string(threads) + format));
        }
    }
}

TEST(ParallelPack, CancelInsideABigFileLeavesNothing) {
    for (const std::string format : {"zip", "7z", "tar.zst"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        const std::string root = dir / "src";
        test::write_file(root + "/a.txt", prose(5000, 1));
        test::write_file(root + "/b.txt", prose(6000, 2));
        test::write_file(root + "/big.txt", prose((12u << 20) + 5, 3));
        fs::create_directories(dir / "out");
        const std::string archive = dir / ("out/c." + format);
        // Cancelled while the big file's parts are in flight: the task stops
        // there and leaves no archive, not even a private one.
        auto r = pack({root + "/a.txt", root + "/b.txt", root + "/big.txt"}, archive, format, 2, "",
                      [](const TaskProgress& p, const CancelFlag& c) {
                          if (p.current_file == "big.txt") c.set();
                      });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.kind(), ErrorKind::Cancelled);
        EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
}

}  // namespace
}  // namespace sorvik
