// The ZIP writer read back by Python's zipfile (headers byte by byte), 7-Zip,
// Info-ZIP and libarchive: ZIP64 fields, names and flags, modes, the one
// timestamp, the Deflate level, duplicates and what is left after a stop.
#include <gtest/gtest.h>

#include <zlib.h>

#include <map>
#include <random>

#include "../compress/archive_peers.h"
#include "engine/zipwrite/zip_writer.h"
#include "test_support.h"

namespace sorvik {
namespace {

using test::TempDir;

// Writes ZIP archives through ZipWriter into temporary folders and reads them back with outside
// tools: a Python zipfile script that reports header fields, the 7zz command, and the peer check
// from archive_peers.h. make() builds a writer whose settings always carry kTime, the one
// timestamp every entry is later expected to show, and a chosen Deflate level. put() opens an
// entry with start_file and feeds it in 8192-byte pieces. Each test keeps its writer in an inner
// scope, so the writer is destroyed before any reader opens the file. Entries come from
// start_file/write, add_directory, add_encoded_file, or the begin_encoded_file, write_encoded,
// end_encoded_file sequence, and finish() closes the archive.
const zip::DosDateTime kTime = zip::unix_to_dos(1700000000);  // 2023-11-14 22:13:20 UTC

// Builds 5000 lines that cycle through only 131 distinct numbers, so the text is long and
// repetitive and Deflate shrinks it a lot. At about 25 bytes a line it also spans many 8192-byte
// pieces in put().
std::string sample_text() {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "entry " + std::to_string(i % 131) + " compresses well\n";
    return s;
}

// A failed ASSERT here returns only from this helper, not from the calling test, so the test goes
// on and fails later on the mismatching entry.
void put(ZipWriter& w, const std::string& name, const std::string& data) {
    ASSERT_TRUE(w.start_file(name));
    // Several pieces, as the copy loop hands them over.
    for (std::size_t pos = 0; pos < data.size(); pos += 8192) {
        auto n = std::min<std::size_t>(8192, data.size() - pos);
        ASSERT_TRUE(w.write(reinterpret_cast<const unsigned char*>(data.data()) + pos, n));
    }
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. On failure
// the status message is logged and nullptr is returned.
std::unique_ptr<ZipWriter> make(const std::string& path, int level = 6) {
    ZipWriteSettings s;
    s.deflate_level = level;
    s.time = kTime;
    auto w = ZipWriter::create(path, s);
    EXPECT_TRUE(w) << w.message();
    return w ? std::move(*w) : nullptr;
}

// Little-endian 8-byte encoding matching the ZIP64 field layout. For example, v = 1 gives the
// bytes 01 00 00 00 00 00 00 00 before hex conversion.
std::string u64_hex(std::uint64_t v) {
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    return test::to_hex(b);
}

TEST(ZipWriter, HeadersAsSpecifiedAndReadByPeers) {
    TempDir dir;
    const std::string archive = dir / "out.zip";
    const std::string text = sample_text();
    {
        auto w = make(archive);
        ASSERT_TRUE(w->add_directory("top/"));
        put(*w, "top/a.txt", text);
        put(*w, "top/中文 名.txt", "你好");
        put(*w, "top/empty", "");
        ASSERT_TRUE(w->add_directory("top/空/"));
        ASSERT_TRUE(w->finish());
    }
    test::expect_peers_accept_zip(archive);
    auto z = test::zip_entries(archive);
    EXPECT_EQ(z["comment"], "");
    auto& entries = z["entries"];
    ASSERT_EQ(entries.size(), 5u);

    struct Want {
        std::string name;
        bool dir;
        std::string data;
    };
    const Want want[] = {{"top/", true, ""},
                         {"top/a.txt", false, text},
                         {"top/中文 名.txt", false, "你好"},
                         {"top/empty", false, ""},
                         {"top/空/", true, ""}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        SCOPED_TRACE(want[i].name);
        // A name counts as ASCII when every byte is below 0x80. For these names, that covers
        // "top/", "top/a.txt" and "top/empty".
        bool ascii = std::all_of(want[i].name.begin(), want[i].name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        EXPECT_EQ(e["name"], want[i].name);
        // The 0x800 flag is expected exactly on the names containing bytes at or above 0x80, and
        // the local header's flags must agree with the central one.
        EXPECT_EQ(e["flags"], ascii ? 0 : 0x800);
        EXPECT_EQ(e["lflags"], e["flags"]);
        EXPECT_EQ(e["method"], want[i].dir ? 0 : 8);
        // These are Unix st_mode values: a directory with 755 permissions and a regular file with
        // 644.
        EXPECT_EQ(e["mode"], want[i].dir ? 040755 : 0100644);
        EXPECT_EQ(e["system"], 3);
        EXPECT_EQ(e["date_time"], nlohmann::json::parse("[2023, 11, 14, 22, 13, 20]"));
        EXPECT_EQ(e["data"], test::to_hex(want[i].data));
        // Every local header: version 4.5, sizes in a ZIP64 extra field only.
        EXPECT_EQ(e["need"], 45);
        // Both 32-bit size fields are saturated even for tiny and empty entries, so readers must
        // take the sizes from the extra field.
        EXPECT_EQ(e["lusz"], 0xFFFFFFFFu);
        EXPECT_EQ(e["lcsz"], 0xFFFFFFFFu);
        EXPECT_EQ(e["lcrc"], e["crc"]);
        // The local extra field is a fixed 4-byte prefix followed by the uncompressed size and
        // then the compressed size, each as 8 bytes. That makes 20 bytes in total, which is the
        // offset the next test relies on.
        EXPECT_EQ(e["lextra"], "01001000" + u64_hex(e["size"]) + u64_hex(e["csize"]));
        // The central directory needs no extra field at these sizes.
        EXPECT_EQ(e["cextra"], "");
        EXPECT_EQ(e["comment"], "");
    }
}

TEST(ZipWriter, DeflateLevelIsZlibs) {
    // The entry's data is exactly zlib's raw Deflate at the chosen level.
    TempDir dir;
    std::string text = sample_text();
    // A fixed seed keeps the 20000 random letters the same on every run. This poorly compressible
    // tail makes levels 1, 6 and 9 produce different streams.
    std::mt19937 rng(1);
    for (int i = 0; i < 20000; ++i) text += static_cast<char>('a' + rng() % 26);
    test::write_file(dir / "plain", text);
    for (int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        const std::string archive = dir / ("l" + std::to_string(level) + ".zip");
        {
            auto w = make(archive, level);
            put(*w, "t", text);
            ASSERT_TRUE(w->finish());
        }
        // The script skips the 30-byte fixed local header, the name and the 20-byte extra field
        // from the first test to reach the raw data. It then compares that data with zlib's raw
        // stream (wbits -15, memLevel 8, default strategy) at the same level.
        auto r = test::python(R"PY(
import sys, zipfile, zlib
level = int(sys.argv[3])
data = open(sys.argv[2], 'rb').read()
c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, 0)
want = c.compress(data) + c.flush()
with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[1], 'rb') as f:
    i = z.infolist()[0]
    f.seek(i.header_offset + 30 + len(i.filename.encode()) + 20)
    got = f.read(i.compress_size)
print('same' if got == want else 'differs %d %d' % (len(got), len(want)))
)PY",
                              {archive, dir / "plain", std::to_string(level)});
        EXPECT_EQ(r.out, "same\n");
    }
}

TEST(ZipWriter, DuplicateNamesRefused) {
    TempDir dir;
    const std::string archive = dir / "dup.zip";
    {
        auto w = make(archive);
        ASSERT_TRUE(w->add_directory("Photos/"));
        put(*w, "Photos/a", "first");
        // The refused start_file and add_directory calls add nothing. The archive therefore ends
        // with three entries, and "Photos/a" stays at index 1 holding "first".
        auto st = w->start_file("Photos/a");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.message(), "invalid Zip archive: Duplicate filename: Photos/a");
        st = w->add_directory("Photos/");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.message(), "invalid Zip archive: Duplicate filename: Photos/");
        // Names compare exactly: another case is another name.
        put(*w, "photos/a", "second");
        ASSERT_TRUE(w->finish());
    }
    test::expect_peers_accept_zip(archive);
    auto entries = test::zip_entries(archive)["entries"];
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1]["data"], test::to_hex("first"));
}

TEST(ZipWriter, GivenUpMidEntryStaysReadable) {
    TempDir dir;
    const std::string archive = dir / "early.zip";
    const std::string text = sample_text();
    {
        auto w = make(archive);
        put(*w, "whole", text);
        // The writer is destroyed here without finish(), and the archive must still list both
        // entries with complete data.
        put(*w, "part", text.substr(0, 20000));
        // No finish(): as after a cancel or a failing source.
    }
    test::expect_peers_accept_zip(archive);
    auto entries = test::zip_entries(archive)["entries"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["data"], test::to_hex(text));
    EXPECT_EQ(entries[1]["data"], test::to_hex(text.substr(0, 20000)));
}

TEST(ZipWriter, Zip64EndRecordsAndLargeValues) {
    // More than 65535 entries need the ZIP64 end records; a size past 4 GiB
    // moves to a ZIP64 extra field in the central directory.
    TempDir dir;
    const std::string archive = dir / "many.zip";
    {
        auto w = make(archive, 1);
        // 70000 directory entries exceed the 65535 that a 16-bit entry count can hold.
        for (int i = 0; i < 70000; ++i)
            ASSERT_TRUE(w->add_directory("d" + std::to_string(i) + "/"));
        ASSERT_TRUE(w->finish());
    }
    auto r = test::python(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(len(z.infolist()), z.infolist()[-1].filename)
)PY",
                          {archive});
    EXPECT_EQ(r.out, "70000 d69999/\n");
    auto t = test::run({"7zz", "t", archive});
    EXPECT_EQ(t.exit_code, 0) << t.out.substr(0, 2000);

    const std::string big = dir / "big.zip";
    // 5 << 30 is 5368709120 bytes, which is above the 4294967295 that a 32-bit size field can
    // store.
    const std::uint64_t five_gib = 5ull << 30;
    {
        auto w = make(big);
        // Stands for a 5 GiB file encoded elsewhere; only the listing is read.
        ASSERT_TRUE(w->add_encoded_file("huge", {0x03, 0x00}, 0x12345678, five_gib));
        put(*w, "after", "x");
        ASSERT_TRUE(w->finish());
    }
    auto l = test::python(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename, i.file_size, i.compress_size, i.extra.hex())
)PY",
                          {big});
    // Only the uncompressed size overflows, so the central extra field carries a single 8-byte
    // value. The compressed size of 2 stays in the 32-bit field. The one-byte "after" entry needs
    // no extra field at all.
    EXPECT_EQ(l.out, "huge " + std::to_string(five_gib) + " 2 01000800" + u64_hex(five_gib) +
                         "\nafter 1 3 \n");
}

TEST(ZipWriter, WriteFailureIsTheSystemsText) {
    // Opening /dev/full succeeds, and the writes inside put() must succeed too. The ENOSPC error
    // surfaces first at finish(), and its text is returned unchanged.
    auto w = make("/dev/full");
    ASSERT_TRUE(w);
    put(*w, "a", "data");
    auto st = w->finish();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.message(), "No space left on device");

    ZipWriteSettings s;
    // A default-constructed settings object is enough here, because the failure happens when the
    // path is opened.
    auto missing = ZipWriter::create("/nonexistent-folder/x.zip", s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.message(), "No such file or directory");
}

// WinZip AES-256 (AE-2): read by 7-Zip with the password, refused with a
// wrong one; method 99 with the real method in the 0x9901 field, CRC 0,
// folders plain; the password's bytes never appear in the archive.
TEST(ZipWriter, AesEncryptedEntries) {
    TempDir dir;
    const std::string archive = dir / "aes.zip";
    const std::string password = "pässwort-Kx91";
    const std::string text = sample_text();
    {
        ZipWriteSettings s;
        s.time = kTime;
        s.password = password;
        auto w = ZipWriter::create(archive, s);
        ASSERT_TRUE(w) << w.message();
        ASSERT_TRUE((*w)->add_directory("d/"));
        put(**w, "d/text", text);
        put(**w, "d/empty", "");
        // Encoded elsewhere (the parallel path), encrypted by the writer.
        DeflateEntryEncoder enc(6);
        ASSERT_TRUE(enc.start());
        std::vector<unsigned char> deflated;
        auto sink = [&](const unsigned char* d, std::size_t n) {
            deflated.insert(deflated.end(), d, d + n);
            return Status{};
        };
        ASSERT_TRUE(enc.feed(reinterpret_cast<const unsigned char*>(text.data()), 100, sink));
        ASSERT_TRUE(enc.finish(sink));
        ASSERT_TRUE((*w)->add_encoded_file("d/pre", deflated, enc.crc(), 100, 0100755));
        ASSERT_TRUE((*w)->finish());
    }
    auto t = test::run({"7zz", "t", "-p" + password, archive});
    EXPECT_EQ(t.exit_code, 0) << t.out;
    auto bad = test::run({"7zz", "t", "-pwrong", archive});
    // The wrong password must make 7zz fail and print its "Wrong password" text, not merely fail
    // with some other error.
    EXPECT_NE(bad.exit_code, 0) << bad.out;
    EXPECT_NE(bad.out.find("Wrong password"), std::string::npos) << bad.out;
    TempDir x;
    ASSERT_EQ(test::run({"7zz", "x", "-p" + password, "-o" + x.path(), archive}).exit_code, 0);
    EXPECT_EQ(test::read_file(x / "d/text"), text);
    EXPECT_EQ(test::read_file(x / "d/empty"), "");
    EXPECT_EQ(test::read_file(x / "d/pre"), text.substr(0, 100));

    const std::string bytes = test::read_file(archive);
    // A raw byte search over the whole archive: neither the password nor a phrase from the plain
    // text may appear.
    EXPECT_EQ(bytes.find(password), std::string::npos);
    EXPECT_EQ(bytes.find("compresses well"), std::string::npos);

    // Python's zipfile reads the headers (it cannot decrypt AES).
    auto r = test::python(R"PY(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(json.dumps([[i.filename, i.compress_type, i.flag_bits & 1, i.CRC, i.extra.hex(),
                   i.external_attr >> 16] for i in z.infolist()]))
)PY",
                          {archive});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto list = nlohmann::json::parse(r.out);
    ASSERT_EQ(list.size(), 4u);
    // 16877 is 040755 in decimal. The directory is stored with method 0, with no encryption bit, a
    // zero CRC and no extra field.
    EXPECT_EQ(list[0], nlohmann::json::parse(R"(["d/", 0, 0, 0, "", 16877])"));
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(list[i][1], 99);
        EXPECT_EQ(list[i][2], 1);
        // The CRC field is 0 for every encrypted entry, including "d/pre", whose real CRC was
        // passed to add_encoded_file.
        EXPECT_EQ(list[i][3], 0);
        EXPECT_EQ(list[i][4], "0199070002004145030800");  // AE-2, AES-256, Deflate
    }
    EXPECT_EQ(list[3][5], 0100755);
}

}  // namespace
}  // namespace sorvik

namespace sorvik {
namespace {

// A file encoded in pieces and joined into one entry, at a zlib level and at
// libdeflate's strongest: read back by 7-Zip and Python, and level 12 packs
// smaller than zlib's 9.
TEST(ZipWriter, PiecesJoinAtEveryEncoder) {
    std::string data;
    // The multiplier and modulus scatter the numbers so that the lines are not a simple sequence.
    // The loop stops once the data reaches at least 300000 bytes, and 5000 zero bytes are then
    // appended.
    for (int i = 0; data.size() < 300000; ++i)
        data += "piece " + std::to_string(i * 7919 % 4093) + " of a joined entry\n";
    data += std::string(5000, '\0');
    std::map<int, std::size_t> packed;
    for (int level : {9, 12}) {
        SCOPED_TRACE(level);
        TempDir dir;
        const std::string archive = dir / "p.zip";
        ZipWriteSettings s;
        s.time = kTime;
        s.deflate_level = level;
        auto w = ZipWriter::create(archive, s);
        ASSERT_TRUE(w) << w.message();
        ASSERT_TRUE((*w)->begin_encoded_file("joined"));
        // Uneven pieces, one of them empty.
        const std::size_t cuts[] = {0, 100000, 100000, 250001, data.size()};
        std::uint32_t crc = 0;
        for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
            DeflateEntryEncoder enc(level);
            const auto* from = reinterpret_cast<const unsigned char*>(data.data());
            // The first piece starts with no history. Each later piece's encoder is handed every
            // byte before its cut, from the start of the data up to cuts[i].
            ASSERT_TRUE(i == 0 ? enc.start() : enc.start(from, cuts[i]));
            std::vector<unsigned char> out;
            auto sink = [&](const unsigned char* d, std::size_t n) {
                out.insert(out.end(), d, d + n);
                return Status{};
            };
            ASSERT_TRUE(enc.feed(from + cuts[i], cuts[i + 1] - cuts[i], sink));
            // Only the fourth piece (i = 3) ends the Deflate stream with finish(). The earlier
            // ones end with finish_piece so that their outputs join into one stream.
            const bool last = i + 2 == std::size(cuts);
            ASSERT_TRUE(last ? enc.finish(sink) : enc.finish_piece(sink));
            ASSERT_TRUE((*w)->write_encoded(out.data(), out.size()));
            // zlib's crc32_combine folds each piece's CRC into the running one using that piece's
            // length. For the empty piece the length is 0 and its CRC is 0, so the running value
            // stays the same.
            crc = static_cast<std::uint32_t>(
                crc32_combine(crc, enc.crc(), static_cast<z_off_t>(cuts[i + 1] - cuts[i])));
            packed[level] += out.size();
        }
        // The joined CRC and the full data size close the entry. The compressed size follows from
        // the bytes that write_encoded received.
        ASSERT_TRUE((*w)->end_encoded_file(crc, data.size()));
        ASSERT_TRUE((*w)->finish());
        test::expect_peers_accept_zip(archive);
        auto entries = test::zip_entries(archive);
        ASSERT_EQ(entries["entries"].size(), 1u);
        TempDir x;
        ASSERT_EQ(test::run({"7zz", "x", "-o" + x.path(), archive}).exit_code, 0);
        EXPECT_EQ(test::read_file(x / "joined"), data);
    }
    // The sums of piece outputs at levels 9 and 12 are compared, and libdeflate's level 12 must
    // come out strictly smaller.
    EXPECT_LT(packed[12], packed[9]);
}

}  // namespace
}  // namespace sorvik
