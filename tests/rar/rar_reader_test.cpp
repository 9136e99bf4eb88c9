// The RAR reader through open_reader: real RAR 4 and RAR 5 archives from the
// shared fixtures (checked against their manifest), small stored RAR 4
// archives written here for the name rules, bad input, and one extraction end
// to end through sorvik-cli rpc.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/detect/detect.h"
#include "core/texts/error_texts.h"
#include "engine/extract/extract_driver.h"
#include "test_support.h"

// The extraction driver with the options these tests use.
[[maybe_unused]] static sorvik::Result<sorvik::TaskStats> extract_with(
    sorvik::ArchiveReader& reader, const std::string& dest, const sorvik::Password& password,
    const sorvik::Selection& selection, const sorvik::ProgressReporter& reporter,
    const sorvik::CancelFlag& cancel) {
    sorvik::ExtractOptions options;
    options.dest_dir = dest;
    options.password = password;
    options.selection = selection;
    auto outcome = sorvik::extract_entries(reader, options, reporter, cancel);
    sorvik::put_words(outcome);  // the words the core hands on
    return outcome;
}

namespace sorvik {
namespace {

using test::TempDir;

std::string fixtures() {
    return test::source_dir() + "/../shared/fixtures/rar";
}

bool have_fixtures() {
    return test::exists(fixtures() + "/MANIFEST.tsv");
}

#define REQUIRE_FIXTURES() \
    if (!have_fixtures()) GTEST_SKIP() << "RAR fixtures not found at " << fixtures()

ReaderPtr open(const std::string& path) {
    auto r = open_reader(path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    return r.ok() ? std::move(*r) : nullptr;
}

bool mentions_password(const std::string& m) {
    std::string lower = m;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("password") != std::string::npos || m.find("密码") != std::string::npos;
}

std::string sha256(const std::string& path) {
    auto r = test::run({"sha256sum", path});
    return r.out.substr(0, 64);
}

// A stored (method 0x30) RAR 4 archive with Windows-style headers.
struct Rar4Entry {
    std::string name;
    std::string data;
    bool dir = false;
};

std::string rar4(const std::vector<Rar4Entry>& entries) {
    auto le = [](std::string& s, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto block = [&](std::string body) {  // body starts at HEAD_TYPE
        auto crc =
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        std::string out;
        le(out, crc & 0xFFFF, 2);
        return out + body;
    };
    std::string out("Rar!\x1A\x07\x00", 7);
    std::string main;
    le(main, 0x73, 1), le(main, 0, 2), le(main, 13, 2), le(main, 0, 6);
    out += block(main);
    for (const auto& e : entries) {
        std::string h;
        le(h, 0x74, 1);
        le(h, 0x8000 | (e.dir ? 0xE0 : 0), 2);
        le(h, 32 + e.name.size(), 2);
        le(h, e.data.size(), 4);
        le(h, e.data.size(), 4);
        le(h, 2, 1);  // Win32
        le(h,
           crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                 static_cast<uInt>(e.data.size())),
           4);
        le(h, 0x5A210000, 4);  // a DOS date in 2025
        le(h, 20, 1);
        le(h, 0x30, 1);
        le(h, e.name.size(), 2);
        le(h, e.dir ? 0x10 : 0x20, 4);
        h += e.name;
        out += block(h) + e.data;
    }
    std::string end;
    le(end, 0x7B, 1), le(end, 0x4000, 2), le(end, 7, 2);
    return out + block(end);
}

struct Recorder {
    std::vector<TaskProgress> reports;
    ProgressReporter reporter() {
        return [this](const TaskProgress& p) { reports.push_back(p); };
    }
};

class Rar : public ::testing::Test {
protected:
    TempDir tmp;
};

TEST_F(Rar, FixturesExtractAsTheManifestSays) {
    REQUIRE_FIXTURES();
    std::ifstream manifest(fixtures() + "/MANIFEST.tsv");
    std::map<std::string, std::vector<std::vector<std::string>>> rows;
    std::string line;
    std::getline(manifest, line);  // header
    while (std::getline(manifest, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        for (std::string col; std::getline(ss, col, '\t');) cols.push_back(col);
        if (cols.size() == 5 && cols[2] != "-" && cols[2].rfind("encrypted", 0) != 0)
            rows[cols[0]].push_back(cols);
    }
    ASSERT_GT(rows.size(), 20u);
    // Decoded wrongly by libarchive 3.6.2: these must fail, never succeed.
    const std::set<std::string> crc_failures = {"test_read_format_rar_multi_lzss_blocks.rar",
                                                "test_read_format_rar_multivolume.part0001.rar"};
    for (const auto& [archive, entries] : rows) {
        SCOPED_TRACE(archive);
        auto reader = open(fixtures() + "/" + archive);
        ASSERT_TRUE(reader);
        const std::string out = tmp / archive;
        auto stats = extract_with(*reader, out, std::nullopt, std::nullopt, {}, {});
        if (crc_failures.count(archive)) {
            ASSERT_FALSE(stats.ok());
            EXPECT_NE(stats.message().find("解压 RAR 失败: File CRC error"), std::string::npos)
                << stats.message();
            continue;
        }
        ASSERT_TRUE(stats.ok()) << stats.message();
        std::uint32_t files = 0;
        for (const auto& e : entries) {
            SCOPED_TRACE(e[1]);
            const std::string path = out + "/" + e[1];
            if (e[2] == "dir") {
                EXPECT_TRUE(test::exists(path));
            } else if (e[2] == "link") {
                ++files;
                struct stat st {};
                EXPECT_EQ(::lstat(path.c_str(), &st), 0);  // made as a link
            } else {
                ++files;
                EXPECT_EQ(sha256(path), e[4]);
            }
        }
        EXPECT_EQ(stats->files, files);
    }
}

TEST_F(Rar, ListsUnicodeNamesAndFolders) {
    REQUIRE_FIXTURES();
    auto reader = open(fixtures() + "/test_read_format_rar_unicode.rar");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->format(), ArchiveFormat::Rar);
    auto list = reader->list();
    ASSERT_TRUE(list.ok()) << list.message();
    std::map<std::string, ArchiveEntry> by_name;
    for (const auto& e : *list) {
        EXPECT_EQ(e.compressed_size, 0u);
        EXPECT_FALSE(e.modified.has_value());
        by_name[e.name] = e;
    }
    ASSERT_TRUE(by_name.count("表だよ"));
    EXPECT_TRUE(by_name["表だよ"].is_dir);
    ASSERT_TRUE(by_name.count("表だよ/漢字長いファイル名long-filename-in-漢字.txt"));
    EXPECT_EQ(by_name["表だよ/漢字長いファイル名long-filename-in-漢字.txt"].size, 5u);
}

TEST_F(Rar, SelectionCountsFoldersAndCancelStopsBetweenFiles) {
    REQUIRE_FIXTURES();
    const std::string archive = fixtures() + "/test_read_format_rar_compress_normal.rar";
    Recorder rec;
    auto stats = extract_with(*open(archive), tmp / "sel", std::nullopt,
                              std::vector<std::string>{"testdir"}, rec.reporter(), {});
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(stats->files, 2u);
    EXPECT_EQ(stats->dirs, 1u);
    EXPECT_EQ(stats->bytes, 20111u + 20u);
    EXPECT_TRUE(test::exists(tmp / "sel/testdir/test.txt"));
    EXPECT_FALSE(test::exists(tmp / "sel/LibarchiveAddingTest.html"));
    ASSERT_FALSE(rec.reports.empty());
    EXPECT_EQ(rec.reports[0].files_total, 2u);
    EXPECT_EQ(rec.reports[0].total_bytes, 20131u);

    CancelFlag cancel;
    int calls = 0;
    auto cancelled = extract_with(
        *open(archive), tmp / "can", std::nullopt, std::nullopt,
        [&](const TaskProgress&) {
            if (++calls == 1) cancel.set();
        },
        cancel);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.message(), "已取消");
    EXPECT_EQ(calls, 1);
}

TEST_F(Rar, EncryptedArchivesFailWithoutAskingForAPassword) {
    REQUIRE_FIXTURES();
    for (const char* name : {"test_read_format_rar_encryption_data.rar",
                             "test_read_format_rar_encryption_partially.rar"}) {
        SCOPED_TRACE(name);
        auto reader = open(fixtures() + "/" + name);
        ASSERT_TRUE(reader);
        ASSERT_TRUE(reader->list().ok());
        auto stats = extract_with(*reader, tmp / "out", std::string("guess"), std::nullopt, {}, {});
        ASSERT_FALSE(stats.ok());
        EXPECT_NE(stats.message().find("解压 RAR 失败: "), std::string::npos) << stats.message();
        EXPECT_FALSE(mentions_password(stats.message())) << stats.message();
    }
    auto header = open(fixtures() + "/test_read_format_rar_encryption_header.rar");
    ASSERT_TRUE(header);
    auto list = header->list();
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.message().rfind("打开 RAR 失败: ", 0), 0u) << list.message();
    EXPECT_FALSE(mentions_password(list.message())) << list.message();
}

TEST_F(Rar, MissingVolumeFails) {
    REQUIRE_FIXTURES();
    struct Case {
        std::string prefix;
        int parts, missing, width;
    };
    for (const Case& c : {Case{"test_read_format_rar5_multiarchive.part", 8, 3, 2},
                          Case{"test_read_format_rar5_multiarchive_solid.part", 4, 4, 2},
                          Case{"test_rar_multivolume_uncompressed_files.part", 10, 5, 2},
                          Case{"test_rar_multivolume_single_file.part", 3, 2, 1}}) {
        SCOPED_TRACE(c.prefix);
        const std::string dir = tmp / c.prefix;
        test::run({"mkdir", "-p", dir});
        auto part = [&](int i) {
            std::string n = std::to_string(i);
            return c.prefix + std::string(c.width - n.size(), '0') + n + ".rar";
        };
        for (int i = 1; i <= c.parts; ++i)
            if (i != c.missing) test::run({"cp", fixtures() + "/" + part(i), dir});
        auto reader = open(dir + "/" + part(1));
        ASSERT_TRUE(reader);
        auto stats = extract_with(*reader, dir + "/out", std::nullopt, std::nullopt, {}, {});
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.message(), "解压 RAR 失败: Could not open next volume");
    }
}

TEST_F(Rar, HostileArchivesGiveMessages) {
    REQUIRE_FIXTURES();
    auto r = test::run({"sh", "-c", "ls " + fixtures() + "/hostile"});
    std::stringstream names(r.out);
    int seen = 0;
    for (std::string name; std::getline(names, name);) {
        SCOPED_TRACE(name);
        ++seen;
        auto reader = open(fixtures() + "/hostile/" + name);
        ASSERT_TRUE(reader);
        auto list = reader->list();
        if (!list.ok()) {
            EXPECT_FALSE(list.message().empty());
        }
        auto stats = extract_with(*reader, tmp / "box/out", std::nullopt, std::nullopt, {}, {});
        if (!stats.ok()) {
            EXPECT_FALSE(stats.message().empty());
        }
    }
    EXPECT_GT(seen, 0);
    auto outside = test::run({"ls", "-A", tmp / "box"});
    EXPECT_EQ(outside.out, "out\n") << "nothing is written beside the destination";
}

TEST_F(Rar, NameRulesOnWrittenArchives) {
    test::write_file(tmp / "names.rar", rar4({{"docs", "", true},
                                              {"docs\\a.txt", "alpha"},
                                              {"__MACOSX\\._a.txt", "junk"},
                                              {"docs\\.DS_Store", "junk"},
                                              {"b.txt", "beta"}}));
    auto reader = open(tmp / "names.rar");
    ASSERT_TRUE(reader);
    auto list = reader->list();
    ASSERT_TRUE(list.ok()) << list.message();
    std::vector<std::string> names;
    for (const auto& e : *list) names.push_back(e.name + (e.is_dir ? "|dir" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"docs|dir", "docs/a.txt", "b.txt"}));

    Recorder rec;
    auto stats = extract_with(*reader, tmp / "out", std::nullopt, std::nullopt, rec.reporter(), {});
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(stats->files, 2u);
    EXPECT_EQ(stats->dirs, 1u);
    EXPECT_EQ(test::read_file(tmp / "out/docs/a.txt"), "alpha");
    EXPECT_FALSE(test::exists(tmp / "out/docs/.DS_Store"));
    EXPECT_FALSE(test::exists(tmp / "out/__MACOSX"));
    ASSERT_EQ(rec.reports.size(), 2u);  // files only, as in every format
    EXPECT_EQ(rec.reports[1].files_done, 1u);
    EXPECT_EQ(rec.reports[1].files_total, 2u);

    test::write_file(tmp / "evil.rar", rar4({{"ok.txt", "ok"}, {"..\\evil.txt", "evil"}}));
    auto evil =
        extract_with(*open(tmp / "evil.rar"), tmp / "d/out", std::nullopt, std::nullopt, {}, {});
    ASSERT_FALSE(evil.ok());
    EXPECT_NE(evil.message().find("包内含非法路径(已拦截,防路径穿越): ../evil.txt"),
              std::string::npos)
        << evil.message();
    EXPECT_EQ(test::read_file(tmp / "d/out/ok.txt"), "ok");
    EXPECT_FALSE(test::exists(tmp / "d/evil.txt"));

    std::string damaged = rar4({{"a.txt", std::string(5000, 'a')}});
    damaged[7 + 13 + 32 + 5 + 100] = 'X';  // inside the stored data
    test::write_file(tmp / "crc.rar", damaged);
    auto crc = extract_with(*open(tmp / "crc.rar"), tmp / "c", std::nullopt, std::nullopt, {}, {});
    ASSERT_FALSE(crc.ok());
    EXPECT_EQ(crc.message(), "a.txt: 解压 RAR 失败: File CRC error");

    test::write_file(tmp / "junk.rar", "Rar!\x1A\x07\x00 not really");
    auto bad = open(tmp / "junk.rar")->list();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.message().rfind("打开 RAR 失败: ", 0), 0u) << bad.message();
}

// Every file under `dir` with its bytes (relative names).
std::map<std::string, std::string> files_under(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            out[it->path().lexically_relative(dir).string()] = test::read_file(it->path().string());
    return out;
}

TEST_F(Rar, EntriesAfterAFailedOneComeFromSoundState) {
    REQUIRE_FIXTURES();
    // Four compressed files, not solid; a byte of test2.bin's data is
    // changed so that it fails in different ways part-way or at its end.
    const std::string original =
        test::read_file(fixtures() + "/test_read_format_rar5_multiple_files.rar");
    test::write_file(tmp / "good.rar", original);
    auto good =
        extract_with(*open(tmp / "good.rar"), tmp / "good", std::nullopt, std::nullopt, {}, {});
    ASSERT_TRUE(good.ok()) << good.message();
    auto expected = files_under(tmp / "good");
    ASSERT_EQ(expected.size(), 4u);
    expected.erase("test2.bin");
    for (int at : {500, 560, 600}) {  // a bad filter, a bad block header, the CRC
        SCOPED_TRACE(at);
        std::string bytes = original;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
        const std::string dir = tmp / ("bad" + std::to_string(at));
        test::write_file(dir + ".rar", bytes);
        auto stats = extract_with(*open(dir + ".rar"), dir, std::nullopt, std::nullopt, {}, {});
        ASSERT_FALSE(stats.ok());
        EXPECT_EQ(stats.kind(), ErrorKind::Damaged) << stats.message();
        EXPECT_EQ(stats.message().rfind("test2.bin: 解压 RAR 失败: ", 0), 0u) << stats.message();
        EXPECT_EQ(files_under(dir), expected);
    }

    // Found by fuzzing: test.bin decodes to more than its header gives and
    // fails; libarchive kept a decoded block pointing into its window, the
    // next header grew the window (realloc) and the next entry's first read
    // handed out the freed block (ASan: heap-use-after-free in pwrite).
    static const char kHex[] =
        "526172211a070100f3e182eb0b01050700060101808080009761822c2102030b000500100000000080000007"
        "746573746469720a030256e731d28a01d501bfba57242402030be90204b00920cd70ca7c8003000874657374"
        "2e62696e0a03023ced7c810d5ad401caf46501276560541f55765dbf949271c9cf6596590c70d9659318c592"
        "1386424924e1909092492424e3924921084924210924909248421212cdb56f7b7d330e807d1d03ae3f9eba9f"
        "f741fef7daf7dd79af3a5fe800400100c8209f9f8f6f5f4f2f1efeeecebeae9e8e7e5e4e3e2e1e0dfdddcdad"
        "9d7d0400000000000000ccac9c8c7c6c5c4c3c1bfbdbcbbb9b8b7b6b5b4b3b2b1afaeadabaaa9a7a5a4a3a2a"
        "1a09f9d9c9b99979694934b2523211e8501f8e8c8a89873a70d9a868482807e7c7b7a7876747372716f6d6b6"
        "9676563615f5d5b595755532137f5fc8fd0253e894e7f84497458a306796176a3829a6299417e642d1769d46"
        "32c338c0a847ffa094c6690a5f6550ac56560b8b019168372e0775e106c00f31048c82799856340ba6a196d8"
        "379b87838060725d0f526172211a0701003d3cdee5020100ff0100443efa570202030b00022e2209ff000488"
        "2281000958e36199ffd1f909291909e722617221071a240053802af40302e7220bffe3bf000031800087c105"
        "0104edab000043ad2a5261722100bdcf1ec1009b3f044500084a4a4a4a4a4e71713e74657374207465787420"
        "646f63756d656e740d0a272f74209032000800000008000000037b44c9b6d14cd83e14300800ffa100007465"
        "73746c696e6bc008d14cd83e505fda3e746573742e747874cde07420903a0014000000140000000342a2c8be"
        "6377da3e14301000a4810000746573746469725c746573742e747874c0cc63c03a3f38fef710e3ebfb21f4fb"
        "48fd0d10f7b5a161e08795950f13221f1ffb87cd001d77565103050460";
    std::string fuzzed;
    for (std::size_t i = 0; kHex[i] && kHex[i + 1]; i += 2)
        fuzzed += static_cast<char>(std::stoi(std::string(kHex + i, 2), nullptr, 16));
    test::write_file(tmp / "fuzzed.rar", fuzzed);
    auto stats =
        extract_with(*open(tmp / "fuzzed.rar"), tmp / "fuzzed", std::nullopt, std::nullopt, {}, {});
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.kind(), ErrorKind::Damaged) << stats.message();
    EXPECT_TRUE(test::exists(tmp / "fuzzed/testdir"));
    EXPECT_TRUE(files_under(tmp / "fuzzed").empty()) << "no damaged file is left";
}

TEST_F(Rar, ExtractsThroughRpc) {
    REQUIRE_FIXTURES();
    std::string cli = test::binary_dir() + "/sorvik-cli";
    if (!test::exists(cli)) GTEST_SKIP() << "sorvik-cli is not built";
    const std::string archive = fixtures() + "/test_read_format_rar5_multiarchive.part01.rar";
    std::string in = R"({"id":1,"cmd":"extract_archive","args":{"path":")" + archive +
                     R"(","dest":")" + tmp / "out" + "\"}}\n";
    auto r = test::run({cli, "rpc"}, in);
    EXPECT_NE(r.out.find(R"("event":"task-done")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("ok":true)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("files":2)"), std::string::npos) << r.out;
    EXPECT_EQ(sha256(tmp / "out/home/antek/temp/build/unrar5/libarchive/bin/bsdtar_test"),
              "30e80423a3ed56cfc27d6fd79e3b40c087d42829aecaec01262e3727762bb2eb");
}

}  // namespace
}  // namespace sorvik
