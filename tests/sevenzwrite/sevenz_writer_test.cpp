// The 7z writer read back by 7-Zip and libarchive: names, sizes, CRCs, folder
// entries, times, the coder settings, and what is left after an early stop.
#include <gtest/gtest.h>

#include <random>

#include "../compress/archive_peers.h"
#include "engine/sevenzwrite/sevenz_writer.h"
#include "test_support.h"

namespace sorvik {
namespace {

using test::TempDir;

// Builds a source that copies `data` out in pieces and returns the count copied, with 0 once the
// data runs out. The position lives in a shared_ptr, so every copy of the returned function reads
// from the same place. Once the position reaches `fail_after`, each further call returns an I/O
// error, which imitates a disk failing part way through.
SevenZipSource from_string(const std::string& data, std::size_t fail_after = std::string::npos) {
    auto pos = std::make_shared<std::size_t>(0);
    return [data, pos, fail_after](unsigned char* buf, std::size_t n) -> Result<std::size_t> {
        if (*pos >= fail_after) return fail("Input/output error");
        // The piece is capped by the request, the data left and the bytes left before the failure
        // point. With 50000 bytes and fail_after 10000, reads stop at 10000 and the next call
        // fails. With the npos default the last bound never limits.
        std::size_t take = std::min({n, data.size() - *pos, fail_after - *pos});
        std::memcpy(buf, data.data() + *pos, take);
        *pos += take;
        return take;
    };
}

// A fixed seed gives the same bytes on every run, which the hash check of the whole archive
// depends on.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The leading one bits of the first byte count the extra bytes that follow, little-endian. The
// rest of the first byte holds the high bits. For 0x3FFF, 0xBF is 10 then 111111: one extra byte
// 0xFF, high part 0x3F, so 0x3F<<8 | 0xFF. For ~0 the first byte is all ones and carries no value
// bits, so eight full bytes follow.
TEST(SevenZipNumber, Encoding) {
    struct Case {
        std::uint64_t value;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0x80, 0x80}},
        {0x3FFF, {0xBF, 0xFF}},
        {0x4000, {0xC0, 0x00, 0x40}},
        {0x1FFFFF, {0xDF, 0xFF, 0xFF}},
        {0x12345678, {0xF0, 0x78, 0x56, 0x34, 0x12}},
        {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> out;
        sevenz_put_number(out, c.value);
        EXPECT_EQ(out, c.bytes) << c.value;
    }
}

// Writes directories, files, an empty file, non-ASCII names and a duplicate. It then checks what
// 7-Zip lists and what both 7-Zip and bsdtar extract.
TEST(SevenZipWriter, EntriesReadBackByPeers) {
    TempDir dir;
    const std::string archive = dir / "out.7z";
    const std::string text = [] {
        std::string s;
        // Repeating text of about 380 KB that compresses well. It is repeated below to build
        // `long_text`.
        for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i % 97) + " of text\n";
        return s;
    }();
    // Incompressible, and given with a far too small size hint below.
    const std::string big = random_bytes(300000, 7);
    // More than one LZMA2 chunk (2 MiB of input each).
    std::string long_text;
    while (long_text.size() < (5u << 20)) long_text += text;
    // The listings show seven fractional digits, so 123456700 ns appears as .1234567. Created is
    // never set and must be left out.
    SevenZipTimes times;
    times.modified = *sevenz_time(1700000000, 123456700);
    times.accessed = *sevenz_time(1700000100, 0);
    SevenZipTimes only_mtime;
    only_mtime.modified = *sevenz_time(946684800, 0);  // 2000-01-01

    {
        auto w = SevenZipWriter::create(archive);
        ASSERT_TRUE(w) << w.message();
        (*w)->add_directory("top", times);
        ASSERT_TRUE((*w)->add_file("top/a.txt", times, text.size(), from_string(text)));
        ASSERT_TRUE((*w)->add_file("top/empty", times, 0, from_string("")));
        (*w)->add_directory("top/空目录", only_mtime);
        // The hint of 10 bytes is far below the 300000 really read. The listed size must come from
        // the data, not the hint.
        ASSERT_TRUE((*w)->add_file("top/中文 😀.bin", only_mtime, 10, from_string(big)));
        // Duplicate names are the caller's business: both are stored.
        ASSERT_TRUE((*w)->add_file("top/a.txt", {}, long_text.size(), from_string(long_text)));
        ASSERT_TRUE((*w)->finish());
    }
    std::string bytes = test::read_file(archive);
    ASSERT_GE(bytes.size(), 32u);
    // The archive must start with the 7z signature and version bytes.
    EXPECT_EQ(bytes.substr(0, 8), std::string("7z\xBC\xAF\x27\x1C\x00\x02", 8));

    test::expect_peers_accept_7z(archive);
    auto list = test::sevenz_list(archive);
    // Listed in the order added: the two directories are entries, and so are both copies of
    // top/a.txt.
    ASSERT_EQ(list.size(), 6u);
    struct Want {
        std::string path;
        bool folder;
        std::string size;
    };
    const Want want[] = {{"top", true, "0"},
                         {"top/a.txt", false, std::to_string(text.size())},
                         {"top/empty", false, "0"},
                         {"top/空目录", true, "0"},
                         {"top/中文 😀.bin", false, std::to_string(big.size())},
                         {"top/a.txt", false, std::to_string(long_text.size())}};
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i]["Path"], want[i].path) << i;
        EXPECT_EQ(list[i]["Kind"], want[i].folder ? "dir" : "file") << i;
        EXPECT_EQ(list[i]["Size"], want[i].size) << i;
        EXPECT_EQ(list[i].count("Attributes"), 0u) << i;  // none stored
    }
    // Each file with data is its own LZMA2 block announcing the 8 MiB dictionary.
    EXPECT_EQ(list[1]["Method"], "LZMA2:23");
    // Blocks are counted over files with data only. The directories and top/empty take none, so
    // the files with data get 0, 1 and 2 in order.
    EXPECT_EQ(list[1]["Block"], "0");
    EXPECT_EQ(list[4]["Block"], "1");
    EXPECT_EQ(list[5]["Block"], "2");
    // An empty file has no block (libarchive cannot read empty blocks).
    EXPECT_EQ(list[2]["Block"], "");
    // The values of 1700000000 s and 1700000100 s as the listing prints them in UTC. Entry 5 was
    // given default times and shows no Modified.
    EXPECT_EQ(list[1]["Modified"], "2023-11-14 22:13:20.1234567");
    EXPECT_EQ(list[1]["Accessed"], "2023-11-14 22:15:00.0000000");
    EXPECT_EQ(list[1].count("Created"), 0u);  // left out when unknown
    EXPECT_EQ(list[3]["Modified"], "2000-01-01 00:00:00.0000000");
    EXPECT_EQ(list[5]["Modified"], "");

    // Contents through a second reader.
    TempDir x;
    // Runs bsdtar in a UTF-8 locale so the Chinese and emoji names extract under the names they
    // were stored with.
    auto r = test::run({"env", "LC_ALL=C.UTF-8", "bsdtar", "-xf", archive, "-C", x.path()});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(test::read_file(x / "top/中文 😀.bin"), big);
    EXPECT_EQ(test::read_file(x / "top/a.txt"), long_text);  // the later duplicate wins
    // The second reader is 7-Zip itself, extracting into a subfolder of the same scratch
    // directory.
    auto r7 = test::run({"7zz", "x", "-y", "-o" + (x / "7"), archive});
    ASSERT_EQ(r7.exit_code, 0) << r7.out;
    EXPECT_EQ(test::read_file(x / "7/top/中文 😀.bin"), big);
}

TEST(SevenZipWriter, EmptyAndFolderOnlyArchives) {
    TempDir dir;
    {
        auto w = SevenZipWriter::create(dir / "empty.7z");
        ASSERT_TRUE(w);
        ASSERT_TRUE((*w)->finish());
    }
    test::expect_peers_accept_7z(dir / "empty.7z");
    EXPECT_TRUE(test::sevenz_list(dir / "empty.7z").empty());
    {
        auto w = SevenZipWriter::create(dir / "dirs.7z");
        ASSERT_TRUE(w);
        (*w)->add_directory("a", {});
        (*w)->add_directory("a/b", {});
        ASSERT_TRUE((*w)->finish());
    }
    test::expect_peers_accept_7z(dir / "dirs.7z");
    auto list = test::sevenz_list(dir / "dirs.7z");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["Path"], "a/b");
    EXPECT_EQ(list[1]["Kind"], "dir");
}

// An entry whose source fails is kept with the bytes read before the failure, and the archive is
// closed by the destructor alone.
TEST(SevenZipWriter, GivenUpEarlyStaysReadable) {
    TempDir dir;
    const std::string archive = dir / "early.7z";
    const std::string data = random_bytes(50000, 3);
    {
        auto w = SevenZipWriter::create(archive);
        ASSERT_TRUE(w);
        ASSERT_TRUE((*w)->add_file("whole", {}, data.size(), from_string(data)));
        // The source fails part way: the entry keeps what was read.
        auto st = (*w)->add_file("cut", {}, data.size(), from_string(data, 10000));
        // The error names the entry after an "Encode entry:" prefix, followed by the source's own
        // message.
        ASSERT_FALSE(st);
        EXPECT_EQ(st.message(), "Encode entry:cut: Input/output error");
        // No finish(): the destructor closes the archive.
    }
    test::expect_peers_accept_7z(archive);
    auto list = test::sevenz_list(archive);
    ASSERT_EQ(list.size(), 2u);
    // The complete entry keeps all 50000 bytes. The cut entry records exactly the 10000 bytes
    // delivered before the source failed.
    EXPECT_EQ(list[0]["Size"], "50000");
    EXPECT_EQ(list[1]["Path"], "cut");
    EXPECT_EQ(list[1]["Size"], "10000");
    TempDir x;
    ASSERT_EQ(test::run({"7zz", "x", "-o" + x.path(), archive}).exit_code, 0);
    EXPECT_EQ(test::read_file(x / "cut"), data.substr(0, 10000));
}

// The failure text carries both the path and the system's reason for the failed create.
TEST(SevenZipWriter, CreateFailureNamesPath) {
    auto w = SevenZipWriter::create("/nonexistent-folder/x.7z");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.message(), "cannot create /nonexistent-folder/x.7z: No such file or directory");
}


// The bytes written at the "normal" settings, for a fixed input, as they were
// before levels, attributes and encryption existed: an archive that asks for
// none of them must not change.
TEST(SevenZipWriter, NormalOutputUnchanged) {
    // Every input is fixed: the text formula, the seed-5 random bytes and the single timestamp.
    // The same code must therefore give the same bytes on every run.
    TempDir dir;
    const std::string archive = dir / "fixed.7z";
    std::string text;
    // i*7919 % 1000 gives numbers that do not repeat in a short cycle, so the text compresses but
    // not trivially.
    for (int i = 0; i < 30000; ++i) text += "row " + std::to_string(i * 7919 % 1000) + "\n";
    SevenZipTimes times;
    times.modified = *sevenz_time(1700000000, 0);
    {
        auto w = SevenZipWriter::create(archive);
        ASSERT_TRUE(w);
        (*w)->add_directory("d", times);
        ASSERT_TRUE((*w)->add_file("d/text", times, text.size(), from_string(text)));
        ASSERT_TRUE((*w)->add_file("d/rand", times, 70000, from_string(random_bytes(70000, 5))));
        ASSERT_TRUE((*w)->add_file("d/empty", times, 0, from_string("")));
        ASSERT_TRUE((*w)->finish());
    }
    auto r = test::run({"sha256sum", archive});
    ASSERT_EQ(r.exit_code, 0);
    // Compares the whole archive against a stored SHA-256 digest. Any change in layout, header
    // order or compression output at the default settings breaks it.
    EXPECT_EQ(r.out.substr(0, 64), "1c29cac1c1af427668ad31682ada4dd2399c7be0949b710e7986e0849c6c6013");
}

}  // namespace
}  // namespace sorvik
