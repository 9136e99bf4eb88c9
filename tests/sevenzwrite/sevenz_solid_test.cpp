// Solid 7z blocks: the layout (order, copies, bounds, big files cut in
// pieces), and archives read back by 7-Zip and by Sorvik's own reader, plain
// and encrypted, the same byte for byte with any number of threads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <set>

#include "../compress/archive_peers.h"
#include "engine/detect/detect.h"
#include "engine/extract/extract_driver.h"
#include "engine/sevenzwrite/sevenz_solid.h"
#include "engine/sevenzwrite/sevenz_writer.h"
#include "test_support.h"

namespace sorvik {
namespace {

using test::TempDir;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::string text_bytes(std::size_t n, int seed) {
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "line " + std::to_string((i * 7919 + seed) % 1013) + " of some text\n";
    s.resize(n);
    return s;
}

// The plan's files in packing order, one folder per inner list, each file as
// "name" or "name@offset+length" when cut.
std::vector<std::vector<std::string>> layout(const std::vector<SevenZipPlanFile>& files,
                                             std::uint64_t bound) {
    SevenZipSolidPlan plan = sevenz_plan_solid(files, bound);
    std::vector<std::vector<std::string>> out;
    for (const auto& folder : plan.folders) {
        out.emplace_back();
        for (std::size_t p = folder.first_piece; p < folder.first_piece + folder.pieces; ++p) {
            for (const auto& s : plan.pieces[p].segments) {
                std::string n = files[s.file].name;
                if (s.length != files[s.file].size)
                    n += "@" + std::to_string(s.offset) + "+" + std::to_string(s.length);
                out.back().push_back(n);
            }
        }
    }
    return out;
}

TEST(SevenZipSolidPlan, OrderCopiesBoundsAndPieces) {
    using L = std::vector<std::vector<std::string>>;
    // By extension, then base name, then full name; files without data are
    // not planned; a copy (same size and content key) follows its first.
    EXPECT_EQ(layout({{"b/z.h", 10},
                      {"a/y.c", 10},
                      {"a/z.h", 10},
                      {"Makefile", 10},
                      {"empty", 0},
                      {"q/copy.txt", 10, 77},
                      {"a/orig.c", 10, 77}},
                     100),
              (L{{"Makefile", "a/orig.c", "q/copy.txt", "a/y.c", "a/z.h", "b/z.h"}}));
    // A block takes files while they fit; a bigger file gets a block of its
    // own, after the others, cut in pieces of the bound.
    EXPECT_EQ(layout({{"a.1", 40}, {"b.1", 40}, {"c.1", 40}, {"d.2", 250}, {"e.3", 5}}, 100),
              (L{{"a.1", "b.1"}, {"c.1", "e.3"}, {"d.2@0+100", "d.2@100+100", "d.2@200+50"}}));
    // Executables go to blocks of their own, never cut (BCJ runs through).
    std::vector<SevenZipPlanFile> exe = {
        {"x.so", 250, 0, true}, {"t.txt", 5}, {"y.so", 5, 0, true}};
    EXPECT_EQ(layout(exe, 100), (L{{"t.txt"}, {"y.so"}, {"x.so"}}));
    SevenZipSolidPlan plan = sevenz_plan_solid(exe, 100);
    ASSERT_EQ(plan.folders.size(), 3u);
    EXPECT_FALSE(plan.folders[0].x86);
    EXPECT_TRUE(plan.folders[2].x86);
    EXPECT_EQ(plan.folders[2].pieces, 1u);
}

class SevenZipSolid : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
        // A tree with text of several kinds, incompressible data, copies,
        // an empty file, a file bigger than the block bound used below.
        add("src/main.c", text_bytes(30000, 1));
        add("src/util.c", text_bytes(20000, 2));
        add("include/util.h", text_bytes(9000, 3));
        add("vendor/include/util.h", text_bytes(9000, 3));  // a copy
        add("data/noise.bin", random_bytes(70000, 4));
        add("data/empty", "");
        add("docs/中文 说明.txt", text_bytes(5000, 5));
        add("big/log.txt", text_bytes(700000, 6));
    }

    void add(const std::string& name, const std::string& bytes) {
        test::write_file(src + "/" + name, bytes);
        SevenZipSolidFile f;
        f.name = name;
        f.path = src + "/" + name;
        f.size = bytes.size();
        f.times.modified = *sevenz_time(1700000000 + static_cast<int>(files.size()), 0);
        f.attributes = 0x20 | 0x8000 | ((S_IFREG | 0640u) << 16);
        files.push_back(f);
        contents[name] = bytes;
    }

    // Packs the tree with a 256 KiB block bound.
    Status pack(const std::string& archive, unsigned threads, SevenZipWriteSettings settings = {}) {
        settings.solid_block = 256 << 10;
        auto w = SevenZipWriter::create(archive, settings);
        if (!w) return std::move(w).error();
        (*w)->add_directory("data", {});
        SevenZipSolidFile link;
        link.name = "link";
        link.data = "src/main.c";
        link.size = link.data->size();
        link.attributes = 0x20 | 0x8000 | ((S_IFLNK | 0777u) << 16);
        std::vector<SevenZipSolidFile> all = files;
        all.push_back(link);
        SevenZipSolidOptions options;
        options.threads = threads;
        options.progress = [this](const std::string&, std::uint64_t bytes, std::uint64_t) {
            last_progress = bytes;
        };
        auto st = (*w)->add_solid(all, options);
        if (!st) return st;
        return (*w)->finish();
    }

    // Every file's bytes in an extracted tree.
    void expect_tree(const std::string& dir) {
        for (const auto& [name, bytes] : contents)
            EXPECT_EQ(test::read_file(dir + "/" + name), bytes) << name;
    }

    TempDir tmp;
    std::string src = tmp / "src";
    std::vector<SevenZipSolidFile> files;
    std::map<std::string, std::string> contents;
    std::uint64_t last_progress = 0;
};

TEST_F(SevenZipSolid, ReadBackByPeersAndSorvikSameWithAnyThreads) {
    const std::string one = tmp / "one.7z";
    ASSERT_TRUE(pack(one, 1));
    EXPECT_EQ(last_progress, 843000u + 10u);  // every byte read, the link's too
    for (unsigned threads : {2u, 5u}) {
        const std::string many = tmp / ("t" + std::to_string(threads) + ".7z");
        ASSERT_TRUE(pack(many, threads));
        EXPECT_EQ(test::read_file(many), test::read_file(one)) << threads;
    }
    test::expect_peers_accept_7z(one);

    // Solid blocks: many files in a block, the big file a block of its own.
    auto list = test::sevenz_list(one);
    std::map<std::string, test::Fields> by_name;
    std::set<std::string> blocks;
    for (auto& e : list) {
        by_name[e["Path"]] = e;
        if (!e["Block"].empty()) blocks.insert(e["Block"]);
    }
    EXPECT_EQ(blocks.size(), 2u);  // the small files, the big file
    EXPECT_EQ(by_name["src/main.c"]["Block"], by_name["src/util.c"]["Block"]);
    EXPECT_EQ(by_name["include/util.h"]["Block"], by_name["vendor/include/util.h"]["Block"]);
    EXPECT_EQ(by_name["src/main.c"]["Block"], by_name["data/noise.bin"]["Block"]);
    EXPECT_EQ(by_name["src/main.c"]["Method"], "LZMA2:18");  // 256 KiB: what the block needs
    EXPECT_EQ(by_name["big/log.txt"]["Method"], "LZMA2:20");
    EXPECT_EQ(by_name["data/empty"]["Block"], "");
    EXPECT_EQ(by_name["data/empty"]["Size"], "0");
    EXPECT_EQ(by_name["big/log.txt"]["Size"], "700000");
    EXPECT_EQ(by_name["src/main.c"]["Modified"], "2023-11-14 22:13:20.0000000");

    TempDir x;
    auto r = test::run({"7zz", "x", "-y", "-o" + (x / "7"), one});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    expect_tree(x / "7");
    std::string target(256, '\0');
    auto n = ::readlink((x / "7/link").c_str(), target.data(), target.size());
    ASSERT_GT(n, 0);
    EXPECT_EQ(target.substr(0, static_cast<std::size_t>(n)), "src/main.c");

    auto reader = open_reader(one);
    ASSERT_TRUE(reader) << reader.message();
    ExtractOptions options;
    options.dest_dir = x / "s";
    ::mkdir(options.dest_dir.c_str(), 0755);
    auto done = extract_entries(**reader, options, nullptr, CancelFlag{});
    ASSERT_TRUE(done) << done.message();
    expect_tree(x / "s");
}

TEST_F(SevenZipSolid, EncryptedBlocksAndNames) {
    for (bool names : {false, true}) {
        SCOPED_TRACE(names);
        SevenZipWriteSettings settings;
        settings.password = "pw-秘密";
        settings.encrypt_header = names;
        const std::string archive = tmp / (names ? "names.7z" : "plain-names.7z");
        ASSERT_TRUE(pack(archive, 2, settings));
        const std::string bytes = test::read_file(archive);
        EXPECT_EQ(bytes.find("line 1"), std::string::npos);
        auto t = test::run({"7zz", "t", "-ppw-秘密", archive});
        EXPECT_EQ(t.exit_code, 0) << t.out;
        auto wrong = test::run({"7zz", "t", "-pwrong", archive});
        EXPECT_NE(wrong.exit_code, 0);
        auto l = test::run({"7zz", "l", "-pwrong", archive});
        EXPECT_EQ(l.out.find("main.c") == std::string::npos, names) << l.out;
        TempDir x;
        auto r = test::run({"7zz", "x", "-y", "-ppw-秘密", "-o" + x.path(), archive});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        expect_tree(x.path());
    }
}

TEST_F(SevenZipSolid, UnreadableFileOrCancelFailsAndStops) {
    {
        // A file gone since it was listed: the failure names it.
        ::unlink((src + "/src/util.c").c_str());
        auto w = SevenZipWriter::create(tmp / "gone.7z");
        ASSERT_TRUE(w);
        auto st = (*w)->add_solid(files, {});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().code, ErrorCode::SystemError);
        EXPECT_EQ(st.error().entry, "src/util.c");
        EXPECT_EQ(st.error().sys_errno, ENOENT);
        EXPECT_FALSE((*w)->add_solid(files, {}));  // no more writing after it
    }
    test::write_file(src + "/src/util.c", contents["src/util.c"]);
    for (unsigned threads : {1u, 2u}) {
        auto w = SevenZipWriter::create(tmp / "cancel.7z");
        ASSERT_TRUE(w);
        SevenZipSolidOptions options;
        options.threads = threads;
        options.cancel.set();
        auto st = (*w)->add_solid(files, options);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind, ErrorKind::Cancelled);
    }
}

}  // namespace
}  // namespace sorvik
