// The 7z reader through open_reader: listing, extraction, coders, bad input,
// and one extraction end to end through sorvik-cli rpc.
#include <gtest/gtest.h>

#include <fstream>

#include "core/texts/error_texts.h"
#include "engine/detect/detect.h"
#include "engine/extract/extract_driver.h"
#include "test_support.h"

// The extraction driver with the options these tests use.
[[maybe_unused]] static sorvik::Result<sorvik::TaskStats> extract_with(
    sorvik::ArchiveReader& reader, const std::string& dest, const sorvik::Password& password,
    const sorvik::Selection& selection, const sorvik::ProgressReporter& reporter,
    const sorvik::CancelFlag& cancel) {
    // Only the destination, password and selection are set; every other ExtractOptions field keeps
    // its default.
    sorvik::ExtractOptions options;
    options.dest_dir = dest;
    options.password = password;
    options.selection = selection;
    auto outcome = sorvik::extract_entries(reader, options, reporter, cancel);
    // Runs on success and failure alike, before the outcome goes back to the test.
    sorvik::put_words(outcome);  // the words the core hands on
    return outcome;
}

namespace sorvik {
namespace {

using test::TempDir;

// Keeps every progress report in arrival order, so tests can check both how many came and each
// one's counters.
struct Recorder {
    std::vector<TaskProgress> reports;
    // The lambda captures this, so the Recorder must outlive every extraction holding its
    // reporter.
    ProgressReporter reporter() {
        return [this](const TaskProgress& p) { reports.push_back(p); };
    }
};

// Runs 7zz in `dir` with the given arguments; fails the test on error.
void sevenzip(const std::string& dir, std::vector<std::string> args) {
    // sh receives dir as $0 and the 7zz arguments as $@, so each argument reaches 7zz whole,
    // spaces and all; 7zz's stdout is discarded and only a nonzero exit fails the test.
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec 7zz \"$@\" >/dev/null", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run(argv);
    // An ASSERT inside a void helper returns only from the helper; the calling test goes on after
    // a failed 7zz.
    ASSERT_EQ(r.exit_code, 0) << r.out;
}

ReaderPtr open(const std::string& path) {
    // Opens through format detection; on failure it records a non-fatal failure with the message
    // and returns null.
    auto r = open_reader(path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    return r.ok() ? std::move(*r) : nullptr;
}

class SevenZ : public ::testing::Test {
protected:
    void SetUp() override {
        // Every archive here is made by 7zz at run time, so without it the whole fixture is
        // skipped rather than failed.
        if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    }
    // A small tree: a folder with a file and an empty folder, an empty file,
    // a non-ASCII name in decomposed form and macOS metadata.
    void make_tree() {
        test::write_file(tmp / "src/docs/a.txt", "alpha");
        test::write_file(tmp / "src/docs/sub/b.txt", std::string(100000, 'b'));
        test::write_file(tmp / "src/empty.txt", "");
        // The name ends in a combining accent after e; listing and extraction expect its composed
        // form.
        test::write_file(tmp / "src/cafe\xCC\x81.txt", "decomposed");
        test::write_file(tmp / "src/.DS_Store", "junk");
        test::write_file(tmp / "src/__MACOSX/._a.txt", "junk");
        // An empty folder has no file to write, so mkdir -p makes it along with its parents.
        test::run({"mkdir", "-p", tmp / "src/docs/empty"});
    }
    TempDir tmp;
};

TEST_F(SevenZ, ListsWithoutJunkOrTrailingSlashes) {
    make_tree();
    sevenzip(tmp / "src", {"a", "-bd", "../x.7z", "."});
    auto reader = open(tmp / "x.7z");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->format(), ArchiveFormat::SevenZ);
    auto list = reader->list();
    ASSERT_TRUE(list.ok()) << list.message();
    // Names are expected to be unique: a duplicate would collapse in the map and make the size
    // check below fail.
    std::map<std::string, ArchiveEntry> by_name;
    for (const auto& e : *list) {
        EXPECT_EQ(e.compressed_size, 0u);
        EXPECT_TRUE(e.modified.has_value()) << e.name;
        by_name[e.name] = e;
    }
    EXPECT_EQ(by_name.size(), list->size());
    for (const char* gone : {".DS_Store", "__MACOSX", "__MACOSX/._a.txt"})
        EXPECT_FALSE(by_name.count(gone)) << gone;
    // Folder names carry no trailing slash, so "docs/empty" is found exactly as written.
    ASSERT_TRUE(by_name.count("docs/empty"));
    EXPECT_TRUE(by_name["docs/empty"].is_dir);
    EXPECT_EQ(by_name["docs/sub/b.txt"].size, 100000u);
    EXPECT_TRUE(by_name.count("caf\xC3\xA9.txt")) << "names are NFC";
    EXPECT_TRUE(by_name.count("empty.txt"));
}

TEST_F(SevenZ, ExtractsFilesAndEmptyFoldersWithProgress) {
    make_tree();
    // -ms=on packs the files as one solid block.
    sevenzip(tmp / "src", {"a", "-bd", "-ms=on", "../x.7z", "."});
    auto reader = open(tmp / "x.7z");
    ASSERT_TRUE(reader);
    Recorder rec;
    auto stats = extract_with(*reader, tmp / "out", std::nullopt, std::nullopt, rec.reporter(), {});
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "out/docs/a.txt"), "alpha");
    EXPECT_EQ(test::read_file(tmp / "out/docs/sub/b.txt"), std::string(100000, 'b'));
    EXPECT_EQ(test::read_file(tmp / "out/empty.txt"), "");
    EXPECT_EQ(test::read_file(tmp / "out/caf\xC3\xA9.txt"), "decomposed");
    EXPECT_TRUE(test::exists(tmp / "out/docs/empty"));
    EXPECT_FALSE(test::exists(tmp / "out/.DS_Store"));
    EXPECT_FALSE(test::exists(tmp / "out/__MACOSX"));
    // Four files: docs/a.txt, docs/sub/b.txt, empty.txt and the accented name; bytes are 5 +
    // 100000 + 0 + 10, while .DS_Store and __MACOSX/._a.txt are left out.
    EXPECT_EQ(stats->files, 4u);
    EXPECT_EQ(stats->bytes, 5u + 100000u + 10u);
    EXPECT_EQ(stats->output_dir, tmp / "out");
    EXPECT_GE(stats->dirs, 3u);  // docs, docs/sub, docs/empty (and __MACOSX is junk)
    // Report i carries files_done i, so each report arrives before its own file is counted as
    // done.
    ASSERT_EQ(rec.reports.size(), 4u);
    // Junk files are not counted in the totals.
    EXPECT_EQ(rec.reports[0].files_total, 4u);
    for (std::size_t i = 0; i < rec.reports.size(); ++i) EXPECT_EQ(rec.reports[i].files_done, i);
}

TEST_F(SevenZ, SelectionFromSolidBlockWithJunkFirst) {
    // .DS_Store is named first in the 7zz command, so the junk sits at the head of the solid block
    // and the reader must decode past it.
    test::write_file(tmp / "src/.DS_Store", std::string(5000, 'j'));
    // Even i goes to d0 and odd i to d1; file fi holds 20000 + i copies of the letter 'a' + i, so
    // d1 gets f1 (20001 'b') and f3 (20003 'd').
    for (int i = 0; i < 5; ++i)
        test::write_file(tmp / ("src/d" + std::to_string(i % 2) + "/f" + std::to_string(i)),
                         std::string(20000 + i, static_cast<char>('a' + i)));
    sevenzip(tmp / "src", {"a", "-bd", "-ms=on", "../x.7z", ".DS_Store", "d0", "d1"});
    auto reader = open(tmp / "x.7z");
    ASSERT_TRUE(reader);
    Recorder rec;
    auto stats = extract_with(*reader, tmp / "out", std::nullopt, std::vector<std::string>{"d1"},
                              rec.reporter(), {});
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(stats->files, 2u);
    EXPECT_EQ(test::read_file(tmp / "out/d1/f1"), std::string(20001, 'b'));
    EXPECT_EQ(test::read_file(tmp / "out/d1/f3"), std::string(20003, 'd'));
    EXPECT_FALSE(test::exists(tmp / "out/d0"));
    ASSERT_FALSE(rec.reports.empty());
    EXPECT_EQ(rec.reports[0].files_total, 2u);
    // 20001 + 20003 = 40004: only the selected files count toward the totals, not the junk or d0.
    EXPECT_EQ(rec.reports[0].total_bytes, 40004u);
}

TEST_F(SevenZ, DecodesCoders) {
    // Executable-like content so that the branch filters have work to do.
    std::string data;
    // Byte i is (7i + i/256) mod 256.
    for (int i = 0; i < 300000; ++i) data += static_cast<char>((i * 7 + (i >> 8)) & 0xFF);
    test::write_file(tmp / "src/prog.bin", data);
    test::write_file(tmp / "src/text.txt", std::string(50000, 't') + "end");
    const std::vector<std::vector<std::string>> methods = {
        {"-m0=Copy"},
        {"-m0=LZMA"},
        {"-m0=LZMA2"},
#if SORVIK_HAVE_PPMD7
        {"-m0=PPMd"},
#endif
        {"-m0=BZip2"},
        {"-m0=Deflate"},
        {"-m0=Delta:4", "-m1=LZMA2"},
        {"-m0=BCJ", "-m1=LZMA2"},
        {"-m0=ARM", "-m1=LZMA2"},
        {"-m0=ARMT", "-m1=LZMA2"},
        {"-m0=PPC", "-m1=LZMA2"},
        {"-m0=SPARC", "-m1=LZMA2"},
#if SORVIK_HAVE_BCJ2
        {"-mf=BCJ2"},
#endif
    };
    for (const auto& m : methods) {
        SCOPED_TRACE(m[0]);
        std::vector<std::string> args = {"a", "-bd", "../m.7z", "prog.bin", "text.txt"};
        args.insert(args.end(), m.begin(), m.end());
        // Removing the previous archive matters because 7zz a adds to an existing one, and
        // removing the output keeps stale files from passing the comparison.
        test::run({"rm", "-rf", tmp / "m.7z", tmp / "out"});
        sevenzip(tmp / "src", args);
        auto reader = open(tmp / "m.7z");
        ASSERT_TRUE(reader);
        auto stats = extract_with(*reader, tmp / "out", std::nullopt, std::nullopt, {}, {});
        ASSERT_TRUE(stats.ok()) << stats.message();
        EXPECT_EQ(test::read_file(tmp / "out/prog.bin"), data);
        EXPECT_EQ(test::read_file(tmp / "out/text.txt"), std::string(50000, 't') + "end");
    }
}

TEST_F(SevenZ, EncryptedArchivesAskForThePassword) {
    test::write_file(tmp / "src/secret.txt", "hidden");
    // data.7z encrypts the contents only; head.7z with -mhe=on also encrypts the header, so its
    // names can't be read without the password.
    sevenzip(tmp / "src", {"a", "-bd", "-psecret", "../data.7z", "secret.txt"});
    sevenzip(tmp / "src", {"a", "-bd", "-psecret", "-mhe=on", "../head.7z", "secret.txt"});

    auto data = open(tmp / "data.7z");
    ASSERT_TRUE(data);
    auto list = data->list();
    ASSERT_TRUE(list.ok()) << list.message();
    ASSERT_EQ(list->size(), 1u);
    // The listing needs no password here, but extraction with a wrong one must fail as
    // WrongPassword.
    auto wrong = extract_with(*data, tmp / "bad", std::string("nope"), std::nullopt, {}, {});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.kind(), ErrorKind::WrongPassword);
    EXPECT_EQ(wrong.error().code, ErrorCode::WrongPassword);
    auto stats = extract_with(*data, tmp / "out", std::string("secret"), std::nullopt, {}, {});
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(test::read_file(tmp / "out/secret.txt"), "hidden");

    auto head = open(tmp / "head.7z");
    ASSERT_TRUE(head);
    auto hlist = head->list();
    // The reader was opened without a password, so listing the encrypted header stops at
    // NeedsPassword.
    ASSERT_FALSE(hlist.ok());
    EXPECT_EQ(hlist.kind(), ErrorKind::NeedsPassword);
    EXPECT_EQ(hlist.error().code, ErrorCode::NeedsPassword);
    // A password given only at extraction decodes the header as well.
    auto hstats = extract_with(*head, tmp / "out2", std::string("secret"), std::nullopt, {}, {});
    ASSERT_TRUE(hstats.ok()) << hstats.message();
    EXPECT_EQ(test::read_file(tmp / "out2/secret.txt"), "hidden");
}

TEST_F(SevenZ, UnsafeAndBackslashNames) {
    test::write_file(tmp / "evil.txt", "evil");
    // The backslash is part of one file name; the reader turns it into a separator, so it lists as
    // back/slash.txt and extracts into a folder named back.
    test::write_file(tmp / "src/back\\slash.txt", "bs");
    test::write_file(tmp / "src/first.txt", "first");
    sevenzip(tmp / "src", {"a", "-bd", "../bs.7z", "back\\slash.txt"});
    // -spf keeps the paths as given, so the second file is stored with its leading "../".
    sevenzip(tmp / "src", {"a", "-bd", "-spf", "../evil.7z", "first.txt", "../evil.txt"});

    auto bs = open(tmp / "bs.7z");
    ASSERT_TRUE(bs);
    auto list = bs->list();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "back/slash.txt");
    ASSERT_TRUE(extract_with(*bs, tmp / "o1", std::nullopt, std::nullopt, {}, {}).ok());
    EXPECT_EQ(test::read_file(tmp / "o1/back/slash.txt"), "bs");

    auto evil = open(tmp / "evil.7z");
    ASSERT_TRUE(evil);
    // Extracting into o2/in means an escaping entry would land in o2, which the last check
    // watches; the run fails as UnsafeName while only that one entry is listed as failed.
    auto stats = extract_with(*evil, tmp / "o2/in", std::nullopt, std::nullopt, {}, {});
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.kind(), ErrorKind::UnsafeName);
    ASSERT_TRUE(stats.error().stats);
    ASSERT_EQ(stats.error().stats->failed.size(), 1u);
    EXPECT_EQ(stats.error().stats->failed[0].entry, "../evil.txt");
    EXPECT_FALSE(test::exists(tmp / "o2/evil.txt"));
}

TEST_F(SevenZ, DamagedDataAndCancellation) {
    std::string data(200000, 'x');
    // Every seventh byte varies so the stored data is not one repeated letter.
    for (std::size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i & 0xFF);
    test::write_file(tmp / "src/a.bin", data);
    test::write_file(tmp / "src/b.bin", data);
    sevenzip(tmp / "src", {"a", "-bd", "-m0=Copy", "../x.7z", "a.bin", "b.bin"});
    const std::string good = test::read_file(tmp / "x.7z");

    {  // A flipped byte in stored data fails the CRC check.
        std::string bad = good;
        // 7z's signature header takes the first 32 bytes and Copy stores a.bin first, so this
        // flips byte 1000 of a.bin and only a.bin may fail.
        bad[32 + 1000] = static_cast<char>(bad[32 + 1000] ^ 0x55);
        test::write_file(tmp / "crc.7z", bad);
        auto stats =
            extract_with(*open(tmp / "crc.7z"), tmp / "o1", std::nullopt, std::nullopt, {}, {});
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.kind(), ErrorKind::Damaged);
        ASSERT_TRUE(stats.error().stats);
        ASSERT_EQ(stats.error().stats->failed.size(), 1u);
        EXPECT_EQ(stats.error().stats->failed[0].entry, "a.bin");
    }
    // Cuts just past the signature header, halfway, and 10 bytes short of the end; open still
    // succeeds each time, so the failure must come from extraction and carry a message.
    for (std::size_t cut : {std::size_t{40}, good.size() / 2, good.size() - 10}) {
        SCOPED_TRACE(cut);
        test::write_file(tmp / "cut.7z", good.substr(0, cut));
        auto reader = open(tmp / "cut.7z");
        ASSERT_TRUE(reader);
        auto stats = extract_with(*reader, tmp / "o2", std::nullopt, std::nullopt, {}, {});
        EXPECT_FALSE(stats.ok());
        EXPECT_FALSE(stats.ok() ? false : stats.message().empty());
    }
    {  // Cancelled after the first file has been reported.
        CancelFlag cancel;
        // The reporter sets the same flag the driver is given, so the first progress report
        // cancels the run and b.bin, second in the archive, must never be written.
        auto stats = extract_with(
            *open(tmp / "x.7z"), tmp / "o3", std::nullopt, std::nullopt,
            [&](const TaskProgress&) { cancel.set(); }, cancel);
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.kind(), ErrorKind::Cancelled);
        EXPECT_FALSE(test::exists(tmp / "o3/b.bin"));
    }
}

TEST_F(SevenZ, ExtractsThroughRpc) {
    // The test drives the built command-line binary and is skipped when it is absent from the
    // build directory.
    std::string cli = test::binary_dir() + "/sorvik-cli";
    if (!test::exists(cli)) GTEST_SKIP() << "sorvik-cli is not built";
    test::write_file(tmp / "src/top/a.txt", "one");
    test::write_file(tmp / "src/top/\xE6\x96\x87.txt", "two");
    sevenzip(tmp / "src", {"a", "-bd", "../x.7z", "top"});
    // One request line built by hand, with the paths spliced into the JSON text as they are.
    std::string in = R"({"id":1,"cmd":"extract_archive","args":{"path":")" + tmp / "x.7z" +
                     R"(","dest":")" + tmp / "out" + "\"}}\n";
    auto r = test::run({cli, "rpc"}, in);
    // The raw output must hold the task-done event, success and a count of two files; then the
    // non-ASCII file's bytes are checked on disk.
    EXPECT_NE(r.out.find(R"("event":"task-done")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("ok":true)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("files":2)"), std::string::npos) << r.out;
    EXPECT_EQ(test::read_file(tmp / "out/top/\xE6\x96\x87.txt"), "two");
}

}  // namespace
}  // namespace sorvik
