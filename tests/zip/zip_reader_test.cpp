// The ZIP reader through open_reader / list / extract, on archives made by
// Python's zipfile, Info-ZIP zip, 7-Zip and byte-level fixtures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/texts/error_texts.h"
#include "engine/detect/detect.h"
#include "engine/extract/extract_driver.h"
#include "engine/zip/zip_reader.h"
#include "engine/zip/zip_records.h"
#include "test_support.h"

using namespace sorvik;
using sorvik::test::TempDir;

namespace {

// The fixtures are made once per run, in one folder shared by the tests
// (they only read them).
const std::string& fixture_dir() {
    // The lambda runs once, on the first call, and builds the fixtures with the zipfixtures.py
    // script. The TempDir is made with new and never deleted, so its folder lasts for the whole
    // run and no destructor removes it at exit.
    static TempDir* dir = [] {
        auto* d = new TempDir();
        // The "links" and "zstd" fixtures are built only when zip or zstd is present. The tests
        // that use them skip, or drop those cases, on the same checks.
        const bool zstd = test::have_tool("zstd");
        auto r = test::run(
            {"python3", test::source_dir() + "/tests/zip/zipfixtures.py", "all", d->path()});
        // A failed script only marks the current test failed; later tests then fail on their
        // missing fixture files.
        EXPECT_EQ(r.exit_code, 0) << r.out;
        if (test::have_tool("zip")) {
            r = test::run(
                {"python3", test::source_dir() + "/tests/zip/zipfixtures.py", "links", d->path()});
            EXPECT_EQ(r.exit_code, 0) << r.out;
        }
        if (zstd) {
            r = test::run(
                {"python3", test::source_dir() + "/tests/zip/zipfixtures.py", "zstd", d->path()});
            EXPECT_EQ(r.exit_code, 0) << r.out;
        }
        return d;
    }();
    return dir->path();
}

// The TempDir argument is ignored: every fixture lives in the shared folder and is named with a
// ".zip" suffix.
std::string fixture(const TempDir&, const std::string& name) {
    return fixture_dir() + "/" + name + ".zip";
}

// Returns nullptr when opening fails, after recording the failure with the reader's message, so
// callers stop with ASSERT_TRUE(reader).
ReaderPtr open_ok(const std::string& path) {
    auto r = open_reader(path);
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? std::move(*r) : nullptr;
}

// Extracts with the given password and selection through extract_entries. The reporter is always
// installed, but it only stores progress reports when a vector is given.
Result<TaskStats> extract(ArchiveReader& reader, const std::string& dest,
                          Password password = std::nullopt, Selection selection = std::nullopt,
                          std::vector<TaskProgress>* reports = nullptr,
                          CancelFlag cancel = CancelFlag()) {
    ProgressReporter reporter = [reports](const TaskProgress& p) {
        if (reports != nullptr) reports->push_back(p);
    };
    ExtractOptions options;
    options.dest_dir = dest;
    options.password = password;
    options.selection = selection;
    auto outcome = extract_entries(reader, options, reporter, cancel);
    put_words(outcome);  // the words the core hands on
    return outcome;
}

// Options with only the destination set; password and selection stay at their defaults.
ExtractOptions into(const std::string& dest) {
    ExtractOptions options;
    options.dest_dir = dest;
    return options;
}

// Checks for the English or the Chinese word, so that a failure unrelated to encryption can be
// shown not to suggest a password.
bool mentions_password(const std::string& s) {
    return s.find("password") != std::string::npos || s.find("密码") != std::string::npos;
}

}  // namespace

TEST(ZipListing, NamesSizesDirsAndTimes) {
    TempDir tmp;
    auto reader = open_ok(fixture(tmp, "basic"));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->format(), ArchiveFormat::Zip);
    auto entries = reader->list();
    ASSERT_TRUE(entries.ok()) << entries.message();
    ASSERT_EQ(entries->size(), 3u);  // metadata junk is left out, as in every format
    const auto& e = *entries;
    EXPECT_EQ(e[0].name, "a/");
    EXPECT_TRUE(e[0].is_dir);
    EXPECT_EQ(e[1].name, "a/b.txt");
    EXPECT_FALSE(e[1].is_dir);
    // a/b.txt is 400 bytes and compresses, so its compressed size lies strictly between 0 and 400.
    EXPECT_EQ(e[1].size, 400u);
    EXPECT_GT(e[1].compressed_size, 0u);
    EXPECT_LT(e[1].compressed_size, 400u);
    for (const auto& entry : e) EXPECT_EQ(entry.name.find("__MACOSX"), std::string::npos);
    // 2021-03-04 05:06:08 read as UTC.
    EXPECT_EQ(e[1].modified, std::optional<std::uint64_t>(1614834368));
}

TEST(ZipListing, NameDecoding) {
    TempDir tmp;
    auto reader = open_ok(fixture(tmp, "names"));
    ASSERT_TRUE(reader);
    auto entries = reader->list();
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 6u);
    const auto& e = *entries;
    EXPECT_EQ(e[0].name, "中文.txt");          // GBK, no UTF-8 flag
    EXPECT_EQ(e[1].name, "日本.txt");          // UTF-8, no flag
    EXPECT_EQ(e[2].name, "\xC3\xA9.txt");      // decomposed, listed composed
    EXPECT_EQ(e[3].name, "ab\xC3\xBC c.txt");  // neither: code page 437, rest kept
    // A name ending in a backslash is kept as written and is still treated as a folder.
    EXPECT_EQ(e[4].name, "docs\\");
    EXPECT_TRUE(e[4].is_dir);
    EXPECT_TRUE(e[5].is_dir);
    EXPECT_EQ(e[5].modified, std::nullopt);  // DOS date 0 is no date
}

// A link's target is its data: read for the listing when it is small, stored
// or deflated and not encrypted; otherwise left unread (empty). The walk
// answers the same as the list, pass after pass.
TEST(ZipListing, LinkTargetsWhenSmallAndPlain) {
    // The links fixture needs Info-ZIP zip, the same tool whose presence decides whether
    // fixture_dir built it.
    if (!test::have_tool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
    TempDir tmp;
    auto reader = open_ok(fixture(tmp, "links"));
    ASSERT_TRUE(reader);
    std::string deep;
    // 300 repeats of "deep/" plus "t" make a 1501-byte deflated target, which is read. The
    // 5200-byte "long" target is left empty.
    for (int i = 0; i < 300; ++i) deep += "deep/";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"long", ""},             // 5200 bytes
        {"packed", deep + "t"},   // deflated
        {"short", "../t x.txt"},  // zip -y
        {"secret", ""},           // zip -y -P
    };
    auto entries = reader->list();
    ASSERT_TRUE(entries.ok()) << entries.message();
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& e : *entries) {
        EXPECT_EQ(e.kind, EntryKind::Symlink) << e.name;
        listed.emplace_back(e.name, e.target);
    }
    EXPECT_EQ(listed, expected);
    // visit_listing is used only after walks_listing says the reader supports it.
    ASSERT_TRUE(reader->walks_listing());
    // Two passes show that the walk can be repeated and gives the same targets each time.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::pair<std::string, std::string>> walked;
        auto st = reader->visit_listing(
            [&](const ArchiveEntry& e) { walked.emplace_back(e.name, e.target); });
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(walked, expected);
    }
}

TEST(ZipListing, OpeningFailures) {
    TempDir tmp;
    const std::string full = fixture(tmp, "basic");
    const std::string data = test::read_file(full);
    // cut.zip keeps the first half and loses the end record. eocd_only_sig.zip is just four
    // signature bytes. cd_cut.zip keeps the last 22 bytes but drops the 8 before them, and its
    // empty expected text accepts any detail.
    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"cut.zip", data.substr(0, data.size() / 2), "missing end of central directory"},
        {"eocd_only_sig.zip", std::string("PK\x05\x06", 4), "missing end of central directory"},
        {"cd_cut.zip", data.substr(0, data.size() - 30) + data.substr(data.size() - 22), ""},
    };
    for (const auto& c : cases) {
        test::write_file(tmp / c.name, c.bytes);
        auto r = open_reader(tmp / c.name);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().code, ErrorCode::BadHeader) << c.name;
        // rfind with start 0 finds the text only at position 0, which makes it a prefix test; an
        // empty expected text matches any detail.
        EXPECT_EQ(r.error().detail.rfind(c.expected, 0), 0u) << c.name << ": " << r.message();
        EXPECT_FALSE(mentions_password(r.message()));
    }
    // One part of a split set, alone: the other parts are missing.
    auto split = open_reader(fixture(tmp, "split"));
    ASSERT_FALSE(split.ok());
    EXPECT_EQ(split.error().code, ErrorCode::MissingVolume) << split.message();
    // A path with no file must fail too; its error code is not checked.
    EXPECT_FALSE(open_reader(tmp / "missing.zip").ok());
}

// An archive with no entries cannot be extracted. One whose entries are all left out as junk
// extracts successfully with nothing written.
TEST(ZipListing, EmptyArchive) {
    TempDir tmp;
    auto reader = open_ok(fixture(tmp, "empty"));
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->list()->empty());
    auto r = extract(*reader, tmp.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::EmptyArchive);

    auto junk = open_ok(fixture(tmp, "only_junk"));
    auto stats = extract(*junk, tmp / "out");
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(stats->files, 0u);
    EXPECT_EQ(stats->dirs, 0u);
}

TEST(ZipExtract, WholeArchiveSelectionAndProgress) {
    TempDir tmp;
    auto reader = open_ok(fixture(tmp, "basic"));
    ASSERT_TRUE(reader);
    // An existing c.txt longer than the new content must be replaced whole, leaving no old bytes
    // after "sea\n".
    test::write_file(tmp / "out/c.txt", "old content that is longer");
    std::vector<TaskProgress> reports;
    auto stats = extract(*reader, tmp / "out", std::nullopt, std::nullopt, &reports);
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(stats->files, 2u);
    EXPECT_EQ(stats->dirs, 1u);
    // 404 bytes: 400 from a/b.txt plus the four of "sea\n"; the folder adds none.
    EXPECT_EQ(stats->bytes, 404u);
    EXPECT_EQ(stats->output_dir, tmp / "out");
    EXPECT_EQ(test::read_file(tmp / "out/c.txt"), "sea\n");  // replaced
    EXPECT_FALSE(test::exists(tmp / "out/__MACOSX"));
    // There is one report per file and none for the folder. The first comes before a/b.txt is
    // written, with files_done 0; the second comes after it, with its 400 bytes counted.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].current_file, "a/b.txt");
    EXPECT_EQ(reports[0].files_done, 0u);
    EXPECT_EQ(reports[1].files_done, 1u);
    EXPECT_EQ(reports[1].processed_bytes, 400u);
    EXPECT_EQ(reports[1].files_total, 2u);
    EXPECT_EQ(reports[1].total_bytes, 404u);

    reports.clear();
    // Selecting "a/" takes the folder and the file inside it, so the totals in the report count
    // only the selection.
    stats = extract(*reader, tmp / "sel", std::nullopt, std::vector<std::string>{"a/"}, &reports);
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(stats->files, 1u);
    EXPECT_EQ(stats->dirs, 1u);
    EXPECT_TRUE(test::exists(tmp / "sel/a/b.txt"));
    EXPECT_FALSE(test::exists(tmp / "sel/c.txt"));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].files_total, 1u);
}

// Every decoder, on data with long matches, far distances and long runs.
TEST(ZipExtract, CompressionMethods) {
    // Fixtures come from fixture_dir, while the 7-Zip and Info-ZIP archives are made here from the
    // same payload.bin. Every output must equal that payload byte for byte.
    TempDir tmp;
    const std::string payload_path = fixture_dir() + "/payload.bin";
    const std::string payload = test::read_file(payload_path);
    struct Case {
        std::string label;
        std::vector<std::string> make;  // empty: a fixture of that name
    };
    std::vector<Case> cases = {
        {"py_stored", {}}, {"py_deflate", {}}, {"py_bzip2", {}},
        {"py_lzma", {}},   {"zip64", {}},      {"sfx", {}},
    };
    if (test::have_tool("zstd")) cases.push_back({"zstd", {}});
    if (test::have_tool("7zz")) {
        // One case per 7-Zip method, each a separate archive of the payload.
        for (std::string m : {"Deflate64", "Deflate", "BZip2", "LZMA", "XZ", "PPMd", "Copy"}) {
            cases.push_back({"7zz_" + m, {"7zz", "a", "-tzip", "-mm=" + m, "-bso0", "-bsp0"}});
        }
    }
    // -fz forces Zip64 records, and -j stores the payload without its folder.
    if (test::have_tool("zip")) cases.push_back({"infozip_fz", {"zip", "-q", "-j", "-fz"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path;
        if (c.make.empty()) {
            path = fixture(tmp, c.label);
        } else {
            path = tmp / (c.label + ".zip");
            // The archive path and then the payload path are appended, in the order the tools take
            // them.
            auto argv = c.make;
            argv.push_back(path);
            argv.push_back(payload_path);
            auto r = test::run(argv);
            ASSERT_EQ(r.exit_code, 0) << r.out;
        }
        // A self-extracting archive is found behind its stub.
        auto opened = open_reader(path);
        ASSERT_TRUE(opened.ok()) << opened.message();
        auto& reader = *opened;
        auto stats = extract(*reader, tmp / ("out_" + c.label));
        ASSERT_TRUE(stats.ok()) << stats.message();
        const std::string base = tmp / ("out_" + c.label);
        // The sfx fixture holds only x.txt, so the payload check is skipped for it.
        if (c.label == "sfx") {
            EXPECT_EQ(test::read_file(base + "/x.txt"), "inside");
            continue;
        }
        // The zip64 fixture keeps its payload under dir/.
        const std::string name = c.label == "zip64" ? "/dir/payload.bin" : "/payload.bin";
        EXPECT_TRUE(test::read_file(base + name) == payload);
        // Python fixtures other than py_stored also hold an empty.txt, which must extract as an
        // empty file.
        if (c.label.rfind("py_", 0) == 0 && c.label != "py_stored") {
            EXPECT_EQ(test::read_file(base + "/empty.txt"), "");
        }
    }
}

// Each tool encrypts the same two files with the password "pw". Bad passwords must fail with one
// fixed message, and "pw" must extract both files exactly.
TEST(ZipExtract, Encryption) {
    if (!test::have_tool("7zz") || !test::have_tool("zip")) GTEST_SKIP() << "7zz or zip missing";
    TempDir tmp;
    test::write_file(tmp / "src/secret.txt", std::string(100000, 's') + "end");
    test::write_file(tmp / "src/other.txt", "other");
    const std::string expected = test::read_file(tmp / "src/secret.txt");
    struct Case {
        std::string label;
        std::vector<std::string> argv;
    } cases[] = {
        {"infozip", {"zip", "-q", "-P", "pw"}},
        {"7zz_zipcrypto", {"7zz", "a", "-tzip", "-ppw", "-bso0", "-bsp0"}},
        {"7zz_aes128", {"7zz", "a", "-tzip", "-mem=AES128", "-ppw", "-bso0", "-bsp0"}},
        {"7zz_aes256", {"7zz", "a", "-tzip", "-mem=AES256", "-ppw", "-bso0", "-bsp0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = tmp / (c.label + ".zip");
        auto argv = c.argv;
        argv.push_back(path);
        argv.push_back("secret.txt");
        argv.push_back("other.txt");
        // sh runs the tool from tmp/src, passed as $0, with the tool's arguments as "$@", so the
        // entries are stored under bare names.
        std::vector<std::string> sh = {"sh", "-c", "cd \"$0\" && exec \"$@\"", tmp / "src"};
        sh.insert(sh.end(), argv.begin(), argv.end());
        auto made = test::run(sh);
        ASSERT_EQ(made.exit_code, 0) << made.out;

        auto reader = open_ok(path);
        ASSERT_TRUE(reader);
        auto entries = reader->list();  // no password needed to list
        ASSERT_TRUE(entries.ok());
        ASSERT_EQ(entries->size(), 2u);
        // No password, a wrong one and an empty one all give the same encrypted-archive message.
        for (const Password& bad : {Password(), Password("wrong"), Password("")}) {
            auto r = extract(*reader, tmp / ("bad_" + c.label), bad);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.message(), "该压缩包已加密,需要正确密码");
        }
        auto ok = extract(*reader, tmp / ("ok_" + c.label), Password("pw"));
        ASSERT_TRUE(ok.ok()) << ok.message();
        EXPECT_EQ(ok->files, 2u);
        EXPECT_TRUE(test::read_file(tmp / ("ok_" + c.label + "/secret.txt")) == expected);
        EXPECT_EQ(test::read_file(tmp / ("ok_" + c.label + "/other.txt")), "other");
    }
}

// PPMd entries (method 98) as 7-Zip writes them, plain and inside both
// ciphers, come out as `7zz x` writes them; the model's memory fills and is
// cut down on the way. Damaged ones fail by the entry's name.
TEST(ZipExtract, Ppmd) {
    // 7-Zip both makes the archives and, through `7zz x`, produces the reference output that each
    // extraction is compared with.
    if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz missing";
    TempDir tmp;
    std::string text;
    // Builds at least 1,500,000 bytes of varied text mixing digits and a Chinese word, with a
    // newline after every 13th item.
    for (unsigned i = 0; text.size() < 1500000; ++i)
        text += "line " + std::to_string(i * 2654435761u % 1000003) + " 数据 " +
                std::to_string(i % 97) + (i % 13 == 0 ? "\n" : " ");
    test::write_file(tmp / "src/text.txt", text);
    test::write_file(tmp / "src/small.txt", "small");
    struct Case {
        std::string label;
        std::vector<std::string> options;
        Password password;
    } cases[] = {
        {"cut", {"-m0=PPMd:o=8:mem=1m:a=1"}, std::nullopt},
        {"aes", {"-m0=PPMd", "-mem=AES256", "-ppw"}, Password("pw")},
        {"zipcrypto", {"-m0=PPMd:o=4:mem=1m", "-ppw"}, Password("pw")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = tmp / (c.label + ".zip");
        std::vector<std::string> argv = {"sh",        "-c",    "cd \"$0\" && exec \"$@\"",
                                         tmp / "src", "7zz",   "a",
                                         "-tzip",     "-bso0", "-bsp0"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {path, "text.txt", "small.txt"});
        auto made = test::run(argv);
        ASSERT_EQ(made.exit_code, 0) << made.out;
        // -ppw is passed in every case, even though the "cut" archive has no password.
        auto peer = test::run(
            {"7zz", "x", "-bso0", "-bsp0", "-ppw", "-o" + tmp / ("7zz_" + c.label), path});
        ASSERT_EQ(peer.exit_code, 0) << peer.out;

        auto reader = open_ok(path);
        ASSERT_TRUE(reader);
        auto entries = reader->list();
        ASSERT_TRUE(entries.ok()) << entries.message();
        ASSERT_EQ(entries->size(), 2u);
        // text.txt lists its full size and small.txt its 5 bytes.
        for (const auto& entry : *entries)
            EXPECT_EQ(entry.size, entry.name == "text.txt" ? text.size() : 5u) << entry.name;
        auto stats = extract(*reader, tmp / ("out_" + c.label), c.password);
        ASSERT_TRUE(stats.ok()) << stats.message();
        for (const char* f : {"/text.txt", "/small.txt"}) {
            EXPECT_TRUE(test::read_file(tmp / ("out_" + c.label) + f) ==
                        test::read_file(tmp / ("7zz_" + c.label) + f))
                << f;
        }
    }

    // A byte changed in the middle of the coded text: the decoder or the CRC
    // refuses it, by the entry's name.
    std::string bytes = test::read_file(tmp / "cut.zip");
    // The first "text.txt" in the file is the local header's name, since local headers come before
    // the central directory. This offset therefore lies a little over 10000 bytes past that name,
    // inside the coded data.
    const std::size_t at = bytes.find("text.txt") + 8 + 2 + 10000;
    // XOR with 0x40 flips one bit of that byte.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    test::write_file(tmp / "damaged.zip", bytes);
    auto reader = open_ok(tmp / "damaged.zip");
    ASSERT_TRUE(reader);
    // An entry stream with no password and default arguments, read block by block below.
    auto stream = reader->entries(std::nullopt, {}, {});
    ASSERT_TRUE(stream.ok());
    ArchiveEntry e;
    // Advances to text.txt; the ASSERT fails if the stream ends first.
    do {
        ASSERT_TRUE(*(*stream)->next(e));
    } while (e.name != "text.txt");
    // block starts as a success so the loop runs. The loop stops on an error or on an empty block,
    // which ends the entry.
    Result<DataBlock> block = DataBlock{};
    do {
        block = (*stream)->read_block();
    } while (block.ok() && block->size > 0);
    ASSERT_FALSE(block.ok());
    // A flipped bit may be caught by the decoder, or may only show as wrong output that the CRC
    // then rejects, so both codes are accepted.
    EXPECT_TRUE(block.error().code == ErrorCode::CorruptData ||
                block.error().code == ErrorCode::ChecksumMismatch)
        << block.message();
    EXPECT_EQ(block.error().entry, "text.txt");
}

// PPMd entries without coded data: an empty one extracts, one whose header
// states the reserved restore method fails as damaged data by its name, and
// the entry after it is still written.
TEST(ZipExtract, PpmdHeaders) {
    // The whole extraction fails because of reserved.txt, yet empty.txt and plain.txt are written
    // and reserved.txt leaves no file behind.
    TempDir tmp;
    auto reader = open_ok(fixture(tmp, "ppmd_edge"));
    ASSERT_TRUE(reader);
    auto r = extract(*reader, tmp / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(test::read_file(tmp / "out/empty.txt"), "");
    EXPECT_EQ(test::read_file(tmp / "out/plain.txt"), "plain");
    EXPECT_FALSE(test::exists(tmp / "out/reserved.txt"));

    auto stream = reader->entries(std::nullopt, {}, {});
    ASSERT_TRUE(stream.ok());
    ArchiveEntry e;
    do {
        ASSERT_TRUE(*(*stream)->next(e));
    } while (e.name != "reserved.txt");
    // The very first read_block of reserved.txt already fails.
    auto block = (*stream)->read_block();
    ASSERT_FALSE(block.ok());
    EXPECT_EQ(block.error().code, ErrorCode::CorruptData);
    EXPECT_EQ(block.error().entry, "reserved.txt");
}

// Damaged AES data passes the password check and fails on the MAC.
TEST(ZipExtract, AesAuthenticationCode) {
    // -mm=Copy stores the data uncompressed, so the byte flipped below lies in the encrypted data
    // at a fixed distance from the name.
    if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz missing";
    TempDir tmp;
    test::write_file(tmp / "f.txt", std::string(5000, 'a'));
    const std::string path = tmp / "aes.zip";
    ASSERT_EQ(test::run({"7zz", "a", "-tzip", "-mem=AES256", "-mm=Copy", "-ppw", "-bso0", "-bsp0",
                         path, tmp / "f.txt"})
                  .exit_code,
              0);
    std::string bytes = test::read_file(path);
    // 5 is the length of "f.txt", and the first match is the local header's name.
    const auto at = bytes.find(std::string("f.txt")) + 5 + 11 + 16 + 2 + 100;  // inside the data
    // The flip lies in the data, not in the password check bytes, so the password is accepted and
    // only the authentication code can catch it.
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    test::write_file(path, bytes);
    auto reader = open_ok(path);
    ASSERT_TRUE(reader);
    auto r = extract(*reader, tmp / "out", Password("pw"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.message().find("authentication code"), std::string::npos) << r.message();
    EXPECT_FALSE(mentions_password(r.message()));
}

// Each fixture lists without error but fails extraction with its reason in the message and no
// mention of a password. The entries in written are still extracted.
TEST(ZipExtract, DamagedAndHostileArchives) {
    TempDir tmp;
    struct Case {
        std::string fixture;
        std::string expected_reason;  // the failed entry's reason
        std::vector<std::string> written;
    } cases[] = {
        {"badcrc", "CRC mismatch", {}},
        {"baddata", "", {}},  // a decoder error or the CRC, never a crash
        {"badoffset", "local header lies outside the archive", {"ok.txt"}},
        {"evil", "包内含非法路径(已拦截,防路径穿越): ../evil.txt", {"good.txt"}},
        {"unknown_method", "不支持的压缩方法", {"plain.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto reader = open_ok(fixture(tmp, c.fixture));
        ASSERT_TRUE(reader);
        ASSERT_TRUE(reader->list().ok());
        const std::string dest = tmp / ("out_" + c.fixture);
        auto r = extract(*reader, dest);
        ASSERT_FALSE(r.ok());
        // An empty expected reason, as for baddata, matches any message.
        EXPECT_NE(r.message().find(c.expected_reason), std::string::npos) << r.message();
        EXPECT_FALSE(mentions_password(r.message()));
        for (const auto& f : c.written) EXPECT_TRUE(test::exists(dest + "/" + f)) << f;
    }
    // The path-traversal entry must land neither in the temporary folder nor in its parent.
    EXPECT_FALSE(test::exists(tmp / "evil.txt"));
    EXPECT_FALSE(test::exists(tmp.path() + "/../evil.txt"));
}

// Entries outside the selection are not taken, so one that cannot be read
// does not stop the others; the whole archive still fails on it.
TEST(ZipExtract, UnreadableEntryOutsideSelection) {
    // unknown_method also holds wavpack.bin, which this selection leaves out.
    TempDir tmp;
    auto reader = open_ok(fixture(tmp, "unknown_method"));
    ASSERT_TRUE(reader);
    auto r = extract(*reader, tmp / "out", std::nullopt, std::vector<std::string>{"plain.txt"});
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(test::read_file(tmp / "out/plain.txt"), "plain");
}

// What is on disk is the data, not the directory's size: stored, and
// deflated (small entries decoded in one call fall back to the stream).
TEST(ZipExtract, StoredSizeDiffersFromData) {
    // Each fixture's entry must come out as the 20-byte text, whatever size its directory record
    // states.
    TempDir tmp;
    struct Case {
        std::string fixture;
        std::vector<std::string> files;
    } cases[] = {{"lying_size", {"x.txt"}}, {"lying_deflate", {"small.txt"}}};
    for (const auto& c : cases) {
        auto reader = open_ok(fixture(tmp, c.fixture));
        ASSERT_TRUE(reader);
        auto r = extract(*reader, tmp / c.fixture);
        ASSERT_TRUE(r.ok()) << c.fixture << ": " << r.message();
        // "twenty bytes of data" is 20 bytes, so bytes is 20 times the number of files.
        EXPECT_EQ(r->bytes, 20u * c.files.size()) << c.fixture;
        for (const auto& f : c.files)
            EXPECT_EQ(test::read_file(tmp / c.fixture + "/" + f), "twenty bytes of data") << f;
    }
}

// Cancelling from the progress callback after the first file keeps that file whole and removes the
// one being written.
TEST(ZipExtract, CancelKeepsWhatWasWrittenWhole) {
    TempDir tmp;
    auto reader = open_ok(fixture(tmp, "basic"));
    CancelFlag cancel;
    ProgressReporter reporter = [&](const TaskProgress& p) {
        // files_done reaches 1 once a/b.txt is finished, so cancel is set while c.txt is in
        // progress.
        if (p.files_done == 1) cancel.set();
    };
    auto r = extract_entries(*reader, into(tmp / "out"), reporter, cancel);
    ASSERT_FALSE(r.ok());
    // "已取消" is the cancelled message.
    EXPECT_EQ(r.message(), "已取消");
    EXPECT_EQ(test::read_file(tmp / "out/a/b.txt").size(), 400u);
    EXPECT_FALSE(test::exists(tmp / "out/c.txt"));  // cancelled while written: removed

    // A flag set before the call stops extraction at once with the same message; the reporter here
    // is empty.
    CancelFlag early;
    early.set();
    r = extract_entries(*reader, into(tmp / "out2"), {}, early);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "已取消");
}

// Each valid DOS date and time must convert to the given Unix time and back to the same fields,
// while invalid ones give no time. Example: 29 two-second units are 58 seconds, so 2024-02-29
// 23:59:58 UTC is 1709251198. The year 2107 is 1980 plus 127, the largest the field holds.
TEST(ZipRecords, DosDateTime) {
    using zip::DosDateTime;
    // Packs the fields as DOS stores them: the year from 1980 shifted by 9, the month by 5, then
    // the day; the hour shifted by 11, the minute by 5, then the seconds in two-second units. For
    // example, dos(1980, 1, 1, 0, 0, 0) gives date (0<<9)|(1<<5)|1 = 33 and time 0, which is
    // 315532800.
    auto dos = [](int y, int mo, int d, int h, int mi, int s2) {
        return DosDateTime{static_cast<std::uint16_t>(((y - 1980) << 9) | (mo << 5) | d),
                           static_cast<std::uint16_t>((h << 11) | (mi << 5) | s2)};
    };
    struct Case {
        DosDateTime dt;
        std::optional<std::uint64_t> unix;
    } cases[] = {
        {dos(1980, 1, 1, 0, 0, 0), 315532800},
        {dos(2024, 2, 29, 23, 59, 29), 1709251198},
        {dos(2107, 12, 31, 23, 59, 29), 4354819198},
        {dos(2023, 2, 29, 0, 0, 0), std::nullopt},  // not a leap year
        {dos(2023, 0, 1, 0, 0, 0), std::nullopt},
        {dos(2023, 13, 1, 0, 0, 0), std::nullopt},
        {dos(2023, 4, 31, 0, 0, 0), std::nullopt},
        {dos(2023, 1, 1, 24, 0, 0), std::nullopt},
        {dos(2023, 1, 1, 0, 60, 0), std::nullopt},
        {dos(2023, 1, 1, 0, 0, 31), std::nullopt},  // 62 seconds
        {DosDateTime{0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zip::dos_to_unix(c.dt), c.unix) << c.dt.date << " " << c.dt.time;
        // Only valid times are converted back, and unix_to_dos must give the same date and time
        // words.
        if (c.unix) {
            auto back = zip::unix_to_dos(static_cast<std::int64_t>(*c.unix));
            EXPECT_EQ(back.date, c.dt.date);
            EXPECT_EQ(back.time, c.dt.time);
        }
    }
    const auto before = zip::unix_to_dos(0);  // 1970: clamped to 1980-01-01
    EXPECT_EQ(zip::dos_to_unix(before), std::optional<std::uint64_t>(315532800));
}

namespace {

// Entries whose data overlap each other or the central directory (the
// overlapping-entries bomb), and packed sizes beyond the file, are listed
// but never extracted: the failure names the entry, nothing is written.
TEST(ZipSafety, OverlappingEntriesAreRefused) {
    // Each fixture lists its expected number of entries, but entries() refuses before any data is
    // read, with OverlappingData naming c.entry. Extraction then writes nothing.
    TempDir tmp;
    const struct {
        const char* fixture;
        const char* entry;
        std::size_t listed;
    } cases[] = {
        {"overlap_same", "bomb1.bin", 40},
        {"overlap_inside", "inner.bin", 2},
        {"overlap_cd", "b.txt", 2},
        {"bigclaim", "huge.bin", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto reader = open_ok(fixture(tmp, c.fixture));
        ASSERT_TRUE(reader);
        auto list = reader->list();
        ASSERT_TRUE(list.ok()) << list.message();
        EXPECT_EQ(list->size(), c.listed);
        auto stream = reader->entries(std::nullopt, {}, {});
        ASSERT_FALSE(stream.ok());
        EXPECT_EQ(stream.error().code, ErrorCode::OverlappingData);
        EXPECT_EQ(stream.error().entry, c.entry);
        const std::string dest = tmp / (std::string("out_") + c.fixture);
        auto r = extract(*reader, dest);
        ASSERT_FALSE(r.ok());
        // bomb0.bin is checked in every fixture's output folder.
        EXPECT_FALSE(test::exists(dest + "/bomb0.bin"));
    }
}

// Methods beyond what the reader decodes fail their entry by the method's
// name; the other entries are written.
TEST(ZipExtract, UnknownMethodNamesTheMethod) {
    // The first entry of unknown_method is wavpack.bin. Reading its data fails with
    // UnsupportedMethod, and the error carries both the method's name and the entry's name.
    TempDir tmp;
    auto reader = open_ok(fixture(tmp, "unknown_method"));
    ASSERT_TRUE(reader);
    auto stream = reader->entries(std::nullopt, {}, {});
    ASSERT_TRUE(stream.ok());
    ArchiveEntry e;
    ASSERT_TRUE(*(*stream)->next(e));
    auto block = (*stream)->read_block();
    ASSERT_FALSE(block.ok());
    EXPECT_EQ(block.error().code, ErrorCode::UnsupportedMethod);
    EXPECT_EQ(block.error().method, "WavPack");
    EXPECT_EQ(block.error().entry, "wavpack.bin");
}

}  // namespace
