// The compress task's two writers over real folders: entries, progress,
// statistics, the failure messages, cancellation and what the archive holds
// afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>

#include "archive_peers.h"
#include "engine/pack/pack.h"
#include "test_support.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The outcome starts as a failure, so a Run that never reached the task reads as failed.
struct Run {
    TaskOutcome outcome = fail("not run");
    std::vector<TaskProgress> reports;
};

// Calls run_compress_task with a reporter that records every report. It then passes each report to
// on_report with the same CancelFlag the task checks, so a test can cancel the task or change the
// sources at a chosen report.
Run compress(const std::vector<std::string>& sources, const std::string& dest,
             const std::string& format, const std::string& level = "normal",
             std::function<void(const TaskProgress&, const CancelFlag&)> on_report = nullptr,
             unsigned threads = 0) {
    Run run;
    CancelFlag cancel;
    // The reporter captures run and cancel by reference; both outlive the task, because
    // run_compress_task returns before compress does.
    ProgressReporter reporter = [&](const TaskProgress& p) {
        run.reports.push_back(p);
        if (on_report) on_report(p, cancel);
    };
    CompressArgs args;
    args.sources = sources;
    args.dest = dest;
    args.format = format;
    args.level = level;
    args.threads = threads;
    run.outcome = run_compress_task(args, reporter, cancel);
    return run;
}

// Entry names in the order Python's zipfile lists them.
std::vector<std::string> zip_names(const std::string& archive) {
    std::vector<std::string> out;
    auto z = test::zip_entries(archive);
    for (const auto& e : z["entries"]) out.push_back(e["name"]);
    return out;
}

// A "/" is appended to folders so 7z names compare directly with the zip-style names in
// kTreeEntries.
std::vector<std::string> sevenz_names(const std::string& archive) {
    std::vector<std::string> out;
    for (auto& e : test::sevenz_list(archive))
        out.push_back(e["Path"] + (e["Kind"] == "dir" ? "/" : ""));
    return out;
}

// A small tree: D/Photos with a sub-folder, an empty folder, a hidden file and
// an empty file.
struct Tree {
    TempDir dir;
    // photos is built from dir, so it must stay declared after dir; members are initialised in
    // declaration order.
    std::string photos = dir / "D/Photos";
    Tree() {
        // The four files hold 3000 + 4 + 1 + 0 = 3005 bytes. The three folders are Photos, 2024
        // and empty.
        test::write_file(photos + "/a.jpg", std::string(3000, 'a'));
        test::write_file(photos + "/2024/b.jpg", "bbbb");
        test::write_file(photos + "/.hidden", "h");
        test::write_file(photos + "/zero", "");
        fs::create_directories(photos + "/empty");
    }
};

// Entry names start at the source folder's final component, Photos; the D above it is left out.
const std::set<std::string> kTreeEntries = {"Photos/",           "Photos/a.jpg",   "Photos/2024/",
                                            "Photos/2024/b.jpg", "Photos/.hidden", "Photos/zero",
                                            "Photos/empty/"};

// The files in a folder (names only, hidden ones too).
std::set<std::string> folder_names(const std::string& dir) {
    // A set, so order is ignored; it shows whether anything besides the destination was left in a
    // folder.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(CompressTask, LevelsAndFormats) {
    // Only the exact lowercase words "fast" and "max" are recognised; any other text, including
    // "Fast" and the empty string, falls back to normal.
    EXPECT_EQ(compression_level_from("fast"), CompressionLevel::fast);
    EXPECT_EQ(compression_level_from("max"), CompressionLevel::max);
    for (const char* other : {"normal", "Fast", "MAX", "", "best"})
        EXPECT_EQ(compression_level_from(other), CompressionLevel::normal) << other;
    // The encoders' levels come from the format table.
    const std::pair<const char*, std::array<int, 3>> levels[] = {
        {"zip", {1, 6, 12}}, {"7z", {1, 6, 9}}, {"tar.gz", {1, 6, 9}}, {"tar.zst", {3, 10, 19}}};
    for (const auto& [value, want] : levels) {
        auto w = write_format(value);
        ASSERT_TRUE(w) << value;
        EXPECT_EQ(encoder_level(*w, CompressionLevel::fast), want[0]) << value;
        EXPECT_EQ(encoder_level(*w, CompressionLevel::normal), want[1]) << value;
        EXPECT_EQ(encoder_level(*w, CompressionLevel::max), want[2]) << value;
    }

    TempDir dir;
    // Format names are case-sensitive, and tar.lz4 has no writer. Each of these fails before
    // anything is created at the destination.
    for (const char* format : {"ZIP", "7Z", "TAR.GZ", "tar.lz4", ""}) {
        auto r = compress({}, dir / "x", format);
        ASSERT_FALSE(r.outcome.ok());
        EXPECT_EQ(r.outcome.error().code, ErrorCode::UnsupportedWriteFormat);
        EXPECT_FALSE(test::exists(dir / "x"));
    }
}

TEST(CompressTask, ZipFolderAndFileSources) {
    Tree t;
    test::write_file(t.dir / "single.txt", "single file");
    const std::string archive = t.dir / "out.zip";
    auto r = compress({t.photos, t.dir / "single.txt"}, archive, "zip");
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message();
    // Five files: a.jpg, b.jpg, .hidden, zero and single.txt. dirs stays 0 even though the tree
    // has three folders. The bytes are 3005 from the tree plus 11 for single.txt.
    EXPECT_EQ(r.outcome->files, 5u);
    EXPECT_EQ(r.outcome->dirs, 0u);
    EXPECT_EQ(r.outcome->bytes, 3000u + 4 + 1 + 0 + 11);
    EXPECT_EQ(r.outcome->output_dir, archive);

    test::expect_peers_accept_zip(archive);
    auto names = zip_names(archive);
    ASSERT_EQ(names.size(), 8u);
    // Entries follow source order: the folder's entries first, beginning with the folder itself,
    // then the file source under its bare name.
    EXPECT_EQ(names[0], "Photos/");
    EXPECT_EQ(names[7], "single.txt");
    std::set<std::string> want = kTreeEntries;
    want.insert("single.txt");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);

    // One report before each file, none for folders; the bytes of the files
    // before it.
    ASSERT_EQ(r.reports.size(), 5u);
    std::uint64_t bytes_done = 0;
    // processed_bytes is the sum of the sizes of the files reported earlier; for example, if a.jpg
    // is reported first, the next report must show 3000. A folder file's current_file is relative
    // to D, so D/ plus that name is its path on disk.
    for (std::uint32_t i = 0; i < r.reports.size(); ++i) {
        const auto& p = r.reports[i];
        EXPECT_EQ(p.files_done, i);
        EXPECT_EQ(p.processed_bytes, bytes_done);
        bytes_done += fs::file_size(i + 1 < r.reports.size() ? t.dir / ("D/" + p.current_file)
                                                             : t.dir / "single.txt");
        EXPECT_EQ(p.total_bytes, 0u);
        EXPECT_EQ(p.files_total, 0u);
        // Each report's current_file is exactly one entry name in the archive.
        EXPECT_EQ(std::count(names.begin(), names.end(), p.current_file), 1) << p.current_file;
    }
    EXPECT_EQ(r.reports.back().current_file, "single.txt");
}

TEST(CompressTask, SevenZipProgressAndLevels) {
    Tree t;
    // Keep the sources' access times from moving while they are read.
    for (auto& e : fs::recursive_directory_iterator(t.photos)) {
        // The first time is the access time and the second is the modification time. Giving them
        // different values shows the listing stores each one separately.
        struct timespec ts[2] = {{2000000000, 0}, {1600000000, 0}};
        utimensat(AT_FDCWD, e.path().c_str(), ts, 0);
    }
    // The recursive iterator does not visit Photos itself, so its times are set here.
    struct timespec ts[2] = {{2000000000, 0}, {1600000000, 0}};
    utimensat(AT_FDCWD, t.photos.c_str(), ts, 0);

    std::string first;
    // Only the first archive, the fast one, is inspected in detail; the other levels are only
    // tested by the peers.
    for (const char* level : {"fast", "normal", "max"}) {
        const std::string archive = t.dir / (std::string(level) + ".7z");
        auto r = compress({t.photos}, archive, "7z", level);
        ASSERT_TRUE(r.outcome.ok()) << r.outcome.message();
        EXPECT_EQ(r.outcome->files, 4u);
        EXPECT_EQ(r.outcome->bytes, 3005u);
        const std::string bytes = test::read_file(archive);
        if (first.empty()) {
            first = bytes;
            // Solid blocks report as they are encoded: the bytes done only
            // grow and never pass the total.
            ASSERT_FALSE(r.reports.empty());
            std::uint64_t last = 0;
            for (const auto& report : r.reports) {
                EXPECT_GE(report.processed_bytes, last);
                EXPECT_LE(report.processed_bytes, 3005u);
                last = report.processed_bytes;
            }
            auto names = sevenz_names(archive);
            EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), kTreeEntries);
            test::expect_peers_accept_7z(archive);
            auto list = test::sevenz_list(archive);
            // Listing entry 0 must carry the times set above. The times were whole seconds, so the
            // seven fractional digits are zeros. sevenz_list shows times in UTC.
            EXPECT_EQ(list[0]["Modified"], "2020-09-13 12:26:40.0000000");
            EXPECT_EQ(list[0]["Accessed"], "2033-05-18 03:33:20.0000000");
        } else {
            // A few KiB come out the same at every level (the dictionary is
            // fitted to the data); the levels' sizes are measured in bench/.
            test::expect_peers_accept_7z(archive);
        }
    }
}

// A failure names what failed and leaves the destination as it was: an
// existing archive byte for byte, and no private file beside it.
TEST(CompressTask, Failures) {
    Tree t;
    // E/Photos has the same final name as D/Photos, so using both as sources makes two entries
    // named Photos.
    fs::create_directories(t.dir / "E/Photos");
    test::write_file(t.dir / "E/Photos/other", "o");
    const std::string missing = t.dir / "nope.txt";
    fs::create_directories(t.dir / "out");
    struct Case {
        const char* label;
        std::vector<std::string> sources;
        std::string format;
        ErrorCode code;
        std::string path;   // the file the failure names
        std::string entry;  // the entry it names
    };
    // Each case gives the expected error code, and either the path or the entry name it reports;
    // the other field stays empty. D/.. and / have no final name to use as an entry.
    const Case cases[] = {
        {"missing source",
         {t.dir / "D/Photos/a.jpg", missing},
         "zip",
         ErrorCode::SystemError,
         missing,
         ""},
        {"missing source 7z", {missing}, "7z", ErrorCode::SystemError, missing, ""},
        {"missing source tar", {t.photos, missing}, "tar.gz", ErrorCode::SystemError, missing, ""},
        {"no final component",
         {t.dir / "D/.."},
         "zip",
         ErrorCode::InvalidSource,
         t.dir / "D/..",
         ""},
        {"root refused", {"/"}, "tar", ErrorCode::InvalidSource, "/", ""},
        {"duplicate folders",
         {t.photos, t.dir / "E/Photos"},
         "zip",
         ErrorCode::ArchiveWriteFailed,
         "",
         "Photos"},
        {"duplicate files",
         {t.photos + "/a.jpg", t.photos + "/a.jpg"},
         "zip",
         ErrorCode::ArchiveWriteFailed,
         "",
         "a.jpg"},
    };
    // A 100000-byte file sits at the destination before each run, so any partial rewrite or
    // truncation would show.
    const std::string old(100000, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string dest = t.dir / ("out/f." + c.format);
        test::write_file(dest, old);
        auto r = compress(c.sources, dest, c.format);
        ASSERT_FALSE(r.outcome.ok());
        EXPECT_EQ(r.outcome.error().code, c.code) << r.outcome.message();
        EXPECT_EQ(r.outcome.error().path, c.path);
        EXPECT_EQ(r.outcome.error().entry, c.entry);
        EXPECT_TRUE(test::read_file(dest) == old);
        // The out folder must hold only the original destination, with no leftover private file
        // beside it. Removing the destination at the end of each loop keeps this check true for
        // the next case.
        EXPECT_EQ(folder_names(t.dir / "out"), std::set<std::string>{"f." + c.format});
        fs::remove(dest);
    }
    // A destination folder that does not exist: nothing is made, the
    // failure names the folder.
    for (const char* format : {"zip", "7z", "tar"}) {
        SCOPED_TRACE(format);
        auto r = compress({t.photos}, t.dir / ("no/f." + std::string(format)), format);
        ASSERT_FALSE(r.outcome.ok());
        // The error names the missing folder rather than the archive path, and the folder is not
        // created.
        EXPECT_EQ(r.outcome.error().sys_errno, ENOENT);
        EXPECT_EQ(r.outcome.error().path, t.dir / "no");
        EXPECT_FALSE(test::exists(t.dir / "no"));
    }
    // A folder is never replaced by an archive.
    fs::create_directories(t.dir / "out/taken.zip");
    // A folder already sits at the destination: the task fails with EISDIR and the folder
    // survives.
    auto r = compress({t.photos}, t.dir / "out/taken.zip", "zip");
    ASSERT_FALSE(r.outcome.ok());
    EXPECT_EQ(r.outcome.error().sys_errno, EISDIR);
    EXPECT_TRUE(fs::is_directory(t.dir / "out/taken.zip"));
}

TEST(CompressTask, SevenZipWriterDifferences) {
    Tree t;
    fs::create_directories(t.dir / "E/Photos");
    test::write_file(t.dir / "E/Photos/a.jpg", "other");
    // Duplicates are stored; a folder without a final name is walked from itself.
    const std::string archive = t.dir / "d.7z";
    // E/Photos/.. is the folder E, walked from itself, so its contents appear as Photos/ and
    // Photos/a.jpg with no E/ prefix.
    auto r = compress({t.photos, t.dir / "E/Photos", t.dir / "E/Photos/.."}, archive, "7z");
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message();
    test::expect_peers_accept_7z(archive);
    auto names = sevenz_names(archive);
    std::multiset<std::string> got(names.begin(), names.end());
    EXPECT_EQ(got.count("Photos/"), 3u);  // two sources, then E's own contents
    EXPECT_EQ(got.count("Photos/a.jpg"), 3u);
    // The 7 tree entries, plus 2 from E/Photos, plus 2 from walking E give 11. Files count 4 + 1 +
    // 1 = 6.
    EXPECT_EQ(names.size(), kTreeEntries.size() + 2 + 2);
    EXPECT_EQ(r.outcome->files, 6u);

    // A zero-byte file is a file entry of size 0.
    for (auto& e : test::sevenz_list(archive))
        if (e["Path"] == "Photos/zero") {
            // Kind comes from the attribute column of the plain listing, so an empty file must not
            // be marked as a folder.
            EXPECT_EQ(e["Kind"], "file");
            EXPECT_EQ(e["Size"], "0");
        }
}

// A cancel leaves nothing: no archive, no private file, an existing
// archive as it was.
TEST(CompressTask, CancelLeavesNothing) {
    // Each format is run once writing a new archive and once replacing an old one, with a fresh
    // Tree each time.
    for (const char* format : {"zip", "7z", "tar.xz"}) {
        for (const bool existed : {false, true}) {
            SCOPED_TRACE(std::string(format) + (existed ? ", replacing" : ""));
            Tree t;
            fs::create_directories(t.dir / "out");
            const std::string archive = t.dir / ("out/c." + std::string(format));
            if (existed) test::write_file(archive, "old archive");
            // The flag is set during the report of the third entry.
            std::size_t seen = 0;
            auto r = compress({t.photos}, archive, format, "normal",
                              [&](const TaskProgress&, const CancelFlag& c) {
                                  if (++seen == 3) c.set();
                              });
            ASSERT_FALSE(r.outcome.ok());
            EXPECT_EQ(r.outcome.kind(), ErrorKind::Cancelled);
            // Exactly three reports show the task stopped before it reported another entry once
            // the flag was set.
            EXPECT_EQ(r.reports.size(), 3u);
            if (existed) {
                EXPECT_EQ(test::read_file(archive), "old archive");
                EXPECT_EQ(folder_names(t.dir / "out"),
                          std::set<std::string>{"c." + std::string(format)});
            } else {
                EXPECT_TRUE(folder_names(t.dir / "out").empty());
            }
        }
    }
    // A flag set before the start writes nothing at all.
    TempDir dir;
    CancelFlag cancel;
    cancel.set();
    CompressArgs args;
    args.sources = {dir.path()};
    args.dest = dir / "x.7z";
    args.format = "7z";
    auto r = run_compress_task(args, nullptr, cancel);
    EXPECT_EQ(r.kind(), ErrorKind::Cancelled);
    EXPECT_TRUE(folder_names(dir.path()).empty());
}

TEST(CompressTask, SourcesChangingDuringTheWalk) {
    for (const char* format : {"zip", "7z"}) {
        SCOPED_TRACE(format);
        Tree t;
        // An extra empty subfolder is added to 2024.
        fs::create_directories(t.photos + "/2024/sub");
        const std::string archive = t.dir / (std::string("v.") + format);
        // A file that vanishes after it was listed: the task ends with the
        // system's text and the archive holds no entry for it. (One thread:
        // workers may read a file before its report.)
        auto r = compress(
            {t.photos + "/2024"}, archive, format, "normal",
            [&](const TaskProgress& p, const CancelFlag&) {
                // The source is the 2024 folder, so report names start with 2024/. The file is
                // deleted during its own report.
                if (p.current_file == "2024/b.jpg") fs::remove(t.photos + "/2024/b.jpg");
            },
            1);
        ASSERT_FALSE(r.outcome.ok());
        EXPECT_EQ(r.outcome.error().sys_errno, ENOENT);
        EXPECT_EQ(r.outcome.error().path, t.photos + "/2024/b.jpg");
        // The failed task leaves no archive, complete or partial.
        EXPECT_FALSE(test::exists(archive));
    }
    // A folder that vanishes before it is read: the walk's error.
    Tree t;
    auto r = compress(
        {t.photos}, t.dir / "w.7z", "7z", "normal",
        [&](const TaskProgress& p, const CancelFlag&) {
            // The folder is removed during the report that names Photos/empty; the task must then
            // fail with a system error naming that folder.
            if (p.current_file == "Photos/empty") fs::remove(t.photos + "/empty");
        },
        1);
    ASSERT_FALSE(r.outcome.ok());
    EXPECT_EQ(r.outcome.error().code, ErrorCode::SystemError);
    EXPECT_EQ(r.outcome.error().path, t.photos + "/empty");
    EXPECT_FALSE(test::exists(t.dir / "w.7z"));
}

TEST(CompressTask, ArchiveInsideSourceAndSpecialFiles) {
    for (const char* format : {"zip", "7z"}) {
        SCOPED_TRACE(format);
        Tree t;
        // The fifo and the symlink must be stored as entries of their own; this is why files is 6
        // rather than 4.
        ASSERT_EQ(mkfifo((t.photos + "/pipe").c_str(), 0644), 0);
        fs::create_symlink(t.photos + "/a.jpg", t.photos + "/link");
        // The archive is written inside its own source folder: it is left
        // out of the walk.
        const std::string archive = t.photos + "/self." + format;
        auto r = compress({t.photos}, archive, format);
        ASSERT_TRUE(r.outcome.ok()) << r.outcome.message();
        auto names = std::string(format) == "zip" ? zip_names(archive) : sevenz_names(archive);
        std::set<std::string> want = kTreeEntries;
        want.insert({"Photos/pipe", "Photos/link"});
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
        EXPECT_EQ(r.outcome->files, 6u);
        if (std::string(format) == "zip") {
            auto z = test::zip_entries(archive);
            for (const auto& e : z["entries"]) {
                if (e["name"] == "Photos/link") {
                    // The link itself: its target is its data.
                    EXPECT_EQ(e["mode"], 0120777);
                    EXPECT_EQ(e["size"], (t.photos + "/a.jpg").size());
                }
                if (e["name"] == "Photos/pipe") {
                    // The fifo is stored as an empty regular file (type bits 0100000) that keeps
                    // its 0644 permissions.
                    EXPECT_EQ(e["size"], 0);
                    EXPECT_EQ(e["mode"], 0100644);
                }
            }
        }
    }
}

// What a Linux source holds comes back from each peer: permissions, links
// (to files, to folders, dangling, given as a source) never followed, hard
// links as two whole files.
TEST(CompressTask, KeepsModesAndLinks) {
    TempDir dir;
    const std::string src = dir / "src";
    test::write_file(src + "/run.sh", "#!/bin/sh\n");
    ::chmod((src + "/run.sh").c_str(), 0750);
    test::write_file(src + "/odd.txt", "odd permissions");
    ::chmod((src + "/odd.txt").c_str(), 0604);
    test::write_file(src + "/sub/data", std::string(5000, 'd'));
    ::chmod((src + "/sub").c_str(), 0700);
    fs::create_symlink("sub/data", src + "/to-file");
    fs::create_symlink("sub", src + "/to-dir");
    fs::create_symlink("missing", src + "/dangling");
    fs::create_hard_link(src + "/sub/data", src + "/hard");
    // 7-Zip rewrites absolute targets on extraction: relative ones here.
    fs::create_symlink("src/odd.txt", dir / "top-link");

    struct Want {
        const char* path;
        // The mode holds type bits: 0100000 for a file, 040000 for a folder and 0120000 for a
        // link.
        std::uint32_t mode;  // type and permissions
        const char* target;  // links
    };
    // hard shares sub/data's inode, so it carries the mode that write_file gave it, expected to be
    // 0644.
    const Want want[] = {
        {"src/run.sh", 0100750, nullptr},     {"src/odd.txt", 0100604, nullptr},
        {"src/sub", 040700, nullptr},         {"src/hard", 0100644, nullptr},
        {"src/to-file", 0120777, "sub/data"}, {"src/to-dir", 0120777, "sub"},
        {"src/dangling", 0120777, "missing"}, {"top-link", 0120777, "src/odd.txt"},
    };
    auto check = [&](const std::string& root) {
        for (const auto& w : want) {
            SCOPED_TRACE(w.path);
            struct stat st {};
            ASSERT_EQ(::lstat((root + "/" + w.path).c_str(), &st), 0);
            // The mask keeps the file type, permission, setuid, setgid and sticky bits, and drops
            // nothing else that lstat reports here.
            EXPECT_EQ(st.st_mode & 0177777, w.mode);
            if (w.target) {
                EXPECT_EQ(fs::read_symlink(root + "/" + w.path).string(), w.target);
            }
        }
        EXPECT_EQ(test::read_file(root + "/src/hard"), std::string(5000, 'd'));
        // If to-dir had been followed and stored as a real folder, extraction would give
        // src/to-dir/data inside a plain folder.
        EXPECT_FALSE(fs::exists(root + "/src/to-dir/data") &&
                     !fs::is_symlink(root + "/src/to-dir"));
    };
    ::umask(022);
    for (const char* format : {"zip", "7z"}) {
        SCOPED_TRACE(format);
        const std::string archive = dir / (std::string("out.") + format);
        auto r = compress({src, dir / "top-link"}, archive, format);
        ASSERT_TRUE(r.outcome.ok()) << r.outcome.message();
        // The eight files are run.sh, odd.txt, data, hard, the three links inside src and
        // top-link; sub is counted as a folder.
        EXPECT_EQ(r.outcome->files, 8u);

        // "{}" stands for the extraction folder. -snl makes 7-Zip restore links as links, and -p
        // makes bsdtar restore permissions.
        std::vector<std::vector<std::string>> readers = {
            {"7zz", "x", "-snl", "-y", "-o{}", archive},
            {"bsdtar", "-xpf", archive, "-C", "{}"},
        };
        if (std::string(format) == "zip") readers.push_back({"unzip", "-q", archive, "-d", "{}"});
        // argv is a copy, so replacing "{}" leaves readers unchanged for the next archive.
        for (auto argv : readers) {
            SCOPED_TRACE(argv[0]);
            TempDir x;
            for (auto& a : argv) {
                auto at = a.find("{}");
                if (at != std::string::npos) a.replace(at, 2, x.path());
            }
            auto run = test::run(argv);
            ASSERT_EQ(run.exit_code, 0) << run.out;
            check(x.path());
        }
    }
}

TEST(CompressTask, X86ExecutablesRecognised) {
    // A 64-byte ELF header: the magic, the class byte at offset 4, the data-encoding byte at
    // offset 5, and the machine stored little-endian at offsets 18–19.
    auto elf = [](unsigned char cls_data, unsigned machine) {
        std::string h(64, '\0');
        h.replace(0, 4,
                  "\x7f"
                  "ELF");
        h[4] = 2;
        h[5] = static_cast<char>(cls_data);
        h[18] = static_cast<char>(machine & 0xFF);
        h[19] = static_cast<char>(machine >> 8);
        return h;
    };
    // A PE image: MZ, then offset 60 points to 128, where the PE signature sits, followed by the
    // machine at offset 132.
    auto pe = [](unsigned machine) {
        std::string h(256, '\0');
        h[0] = 'M';
        h[1] = 'Z';
        h[60] = static_cast<char>(128);
        h.replace(128, 4, std::string("PE\0\0", 4));
        h[132] = static_cast<char>(machine & 0xFF);
        h[133] = static_cast<char>(machine >> 8);
        return h;
    };
    const std::pair<std::string, bool> cases[] = {
        {elf(1, 62), true},  {elf(1, 3), true},          {elf(1, 183), false},  // aarch64
        {elf(2, 62), false},                                                    // big-endian
        {pe(0x8664), true},  {pe(0x14c), true},          {pe(0xAA64), false},
        {"MZ short", false}, {"plain text here", false}, {test::read_file("/usr/bin/ls"), true},
    };
    for (const auto& [bytes, want] : cases) {
        // At most the first 512 bytes are passed, so long inputs such as the ls binary are cut
        // there.
        EXPECT_EQ(is_x86_executable(reinterpret_cast<const unsigned char*>(bytes.data()),
                                    std::min<std::size_t>(bytes.size(), 512)),
                  want)
            << test::to_hex(bytes.substr(0, 24));
    }
}

TEST(CompressTask, EmptySources) {
    TempDir dir;
    for (const char* format : {"zip", "7z"}) {
        const std::string archive = dir / (std::string("e.") + format);
        // No sources still gives a successful task and an archive that every peer accepts. unzip's
        // warning on an empty zip is allowed for in expect_peers_accept_zip.
        auto r = compress({}, archive, format);
        ASSERT_TRUE(r.outcome.ok());
        EXPECT_EQ(r.outcome->files, 0u);
        EXPECT_EQ(r.outcome->bytes, 0u);
        if (std::string(format) == "zip") {
            test::expect_peers_accept_zip(archive);
            EXPECT_TRUE(zip_names(archive).empty());
        } else {
            test::expect_peers_accept_7z(archive);
        }
    }
}

}  // namespace
}  // namespace sorvik
