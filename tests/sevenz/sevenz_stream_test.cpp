// The 7z reader's entry stream against 7-Zip itself: every coder and filter
// 7zz writes, passwords, metadata, damaged input. Archives are written at
// test time by 7zz and the bytes compared with what `7zz x` extracts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/sevenz/sevenz_reader.h"
#include "test_support.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs 7zz in `dir`; fails the test on error.
void sevenzip(const std::string& dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec 7zz \"$@\" >/dev/null", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.out;
}

struct Item {
    ArchiveEntry entry;
    std::string data;
};

struct ReadAll {
    std::map<std::string, Item> items;
    std::optional<Error> error;  // the first failure
    std::vector<std::string> failed;
};

// Reads every entry through the stream; on a failure notes it and goes on
// with next(), as the driver does.
ReadAll read_all(const std::string& path, const Password& password = std::nullopt,
                 const EntryWanted& wanted = {}) {
    ReadAll out;
    auto reader = make_sevenz_reader(path, password);
    auto stream = reader->entries(password, wanted, {});
    if (!stream) {
        out.error = stream.error();
        return out;
    }
    ArchiveEntry e;
    for (int guard = 0; guard < 100000; ++guard) {
        auto more = (*stream)->next(e);
        if (!more) {
            if (!out.error) out.error = more.error();
            out.failed.push_back(e.name);
            continue;
        }
        if (!*more) break;
        Item item{e, {}};
        if (wanted && !wanted(e)) continue;
        for (;;) {
            auto block = (*stream)->read_block();
            if (!block) {
                if (!out.error) out.error = block.error();
                out.failed.push_back(e.name);
                break;
            }
            if (block->size == 0) break;
            EXPECT_EQ(block->offset, item.data.size());
            item.data.append(reinterpret_cast<const char*>(block->data), block->size);
        }
        out.items[e.name] = std::move(item);
    }
    return out;
}

// Every regular file and link under `dir` (relative names) with its bytes or
// target.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = it->path().lexically_relative(dir).string();
        if (it->is_symlink())
            out[rel] = "->" + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[rel] = test::read_file(it->path().string());
        else if (it->is_directory())
            out[rel + "/"] = "";
    }
    return out;
}

std::map<std::string, std::string> tree_of(const ReadAll& r) {
    std::map<std::string, std::string> out;
    for (const auto& [name, item] : r.items) {
        if (item.entry.kind == EntryKind::Symlink)
            out[name] = "->" + item.entry.target;
        else if (item.entry.kind == EntryKind::Dir)
            out[name + "/"] = "";
        else
            out[name] = item.data;
    }
    return out;
}

class SevenZStream : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    }
    // Expects our entries to be what `7zz x` extracts from the archive.
    void expect_same_as_7zz(const std::string& archive, const Password& password = std::nullopt) {
        std::string out = tmp / ("ref" + std::to_string(++refs));
        std::vector<std::string> args = {"x", "-bd", "-y", "-snl", "-o" + out, archive};
        if (password) args.push_back("-p" + *password);
        sevenzip(tmp.path(), args);
        auto ours = read_all(archive, password);
        ASSERT_FALSE(ours.error) << ours.error->message;
        EXPECT_EQ(tree_of(ours), tree(out));
    }
    TempDir tmp;
    int refs = 0;
};

// Bytes with x86 calls, ARM branches and repeats, so that the branch filters
// and the compressors have work to do.
std::string program_bytes(std::size_t n) {
    std::string s;
    std::uint32_t x = 12345;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        switch ((x >> 16) % 4) {
            case 0:
                s += "\xE8" + std::string(reinterpret_cast<const char*>(&x), 4);
                break;
            case 1:
                s += std::string(reinterpret_cast<const char*>(&x), 3) + "\xEB";
                break;
            case 2:
                s += "the quick brown fox ";
                break;
            default:
                s += static_cast<char>(x >> 24);
                break;
        }
    }
    s.resize(n);
    return s;
}

TEST_F(SevenZStream, EveryCoderAndFilterMatchesSevenZip) {
    test::write_file(tmp / "src/prog.bin", program_bytes(700000));
    test::write_file(tmp / "src/text.txt", std::string(50000, 't') + "end");
    test::write_file(tmp / "src/sub/small.txt", "small");
    test::write_file(tmp / "src/empty.txt", "");
    struct Case {
        std::vector<std::string> args;
        bool needs_own_codec = false;  // PPMd, BCJ2: the project's decoders
    };
    const std::vector<Case> cases = {
        {{"-m0=Copy"}},
        {{"-m0=LZMA"}},
        {{"-m0=LZMA2"}},
        {{"-m0=LZMA2", "-mx9", "-mmt=2"}},
        {{"-m0=PPMd"}, true},
        {{"-m0=BZip2"}},
        {{"-m0=Deflate"}},
        {{"-m0=Deflate64"}},
        {{"-mf=BCJ"}},
        {{"-mf=BCJ2"}, true},
        {{"-mf=ARM"}},
        {{"-mf=ARMT"}},
        {{"-mf=ARM64"}},
        {{"-mf=PPC"}},
        {{"-mf=IA64"}},
        {{"-mf=SPARC"}},
        {{"-mf=Delta:4"}},
        {{"-m0=BCJ", "-m1=PPMd"}, true},
        {{"-m0=ARM", "-m1=LZMA"}},
        {{"-m0=SPARC", "-m1=BZip2"}},
    };
    for (bool solid : {true, false}) {
        for (const auto& c : cases) {
            std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") +
                                (solid ? " solid" : " -ms=off");
            SCOPED_TRACE(label);
#if !SORVIK_HAVE_PPMD7 || !SORVIK_HAVE_BCJ2
            if (c.needs_own_codec) continue;
#endif
            std::string archive = tmp / ("m" + std::to_string(++refs) + ".7z");
            std::vector<std::string> args = {"a", "-bd", solid ? "-ms=on" : "-ms=off", archive,
                                             "."};
            args.insert(args.end(), c.args.begin(), c.args.end());
            sevenzip(tmp / "src", args);
            expect_same_as_7zz(archive);
        }
    }
}

TEST_F(SevenZStream, Passwords) {
    test::write_file(tmp / "src/a.txt", std::string(30000, 'a') + "secret");
    test::write_file(tmp / "src/b.bin", program_bytes(100000));
    struct Case {
        std::vector<std::string> args;
        bool names_encrypted;
    };
    const std::vector<Case> cases = {
        {{"-m0=LZMA2"}, false},
        {{"-m0=LZMA2", "-mhe=on"}, true},
        {{"-m0=Copy"}, false},  // no decoder to trip: the CRC catches a wrong key
        {{"-m0=Deflate", "-ms=off"}, false},
        {{"-m0=LZMA", "-mhe=on", "-ms=off"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.names_encrypted ? " -mhe=on" : ""));
        std::string archive = tmp / ("p" + std::to_string(++refs) + ".7z");
        std::vector<std::string> args = {"a", "-bd", "-p密码 pw", archive, "."};
        args.insert(args.end(), c.args.begin(), c.args.end());
        sevenzip(tmp / "src", args);

        expect_same_as_7zz(archive, std::string("密码 pw"));

        auto listed = make_sevenz_reader(archive)->list();
        if (c.names_encrypted) {
            ASSERT_FALSE(listed.ok());
            EXPECT_EQ(listed.kind(), ErrorKind::NeedsPassword);
            EXPECT_EQ(listed.error().code, ErrorCode::NeedsPassword);
            auto wrong_list = make_sevenz_reader(archive, std::string("nope"))->list();
            ASSERT_FALSE(wrong_list.ok());
            EXPECT_EQ(wrong_list.kind(), ErrorKind::WrongPassword);
            EXPECT_EQ(wrong_list.error().code, ErrorCode::WrongPassword);
            auto right_list = make_sevenz_reader(archive, std::string("密码 pw"))->list();
            ASSERT_TRUE(right_list.ok()) << right_list.message();
            EXPECT_EQ(right_list->size(), 2u);
        } else {
            ASSERT_TRUE(listed.ok()) << listed.message();
            ASSERT_EQ(listed->size(), 2u);
            for (const auto& e : *listed) EXPECT_TRUE(e.encrypted) << e.name;
        }

        for (const Password& pw : {Password{}, Password{"nope"}, Password{""}}) {
            SCOPED_TRACE(pw ? "wrong password" : "no password");
            auto r = read_all(archive, pw);
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->kind, pw ? ErrorKind::WrongPassword : ErrorKind::NeedsPassword);
            EXPECT_EQ(r.error->code, pw ? ErrorCode::WrongPassword : ErrorCode::NeedsPassword);
            // Nothing that failed came out as if it had succeeded.
            for (const auto& [name, item] : r.items) {
                if (!item.data.empty()) {
                    EXPECT_NE(std::find(r.failed.begin(), r.failed.end(), name), r.failed.end())
                        << name << " came out with a wrong key";
                }
            }
        }
    }
}

// LZMA2 streams cut into blocks (as 7-Zip writes them packing on many
// threads) decode their blocks on two threads: plain, under a branch filter,
// and encrypted, where a wrong password must still fail as one.
TEST_F(SevenZStream, LzmaBlocksOnTwoThreadsMatchSevenZip) {
    test::write_file(tmp / "src/big.bin", program_bytes(5 << 20));
    test::write_file(tmp / "src/small.txt", "small");
    const std::vector<std::vector<std::string>> cases = {
        {"-m0=LZMA2:d=512k:c=1m"},
        {"-m0=BCJ", "-m1=LZMA2:d=512k:c=1m"},
        {"-m0=LZMA2:d=512k:c=1m", "-mhe=on", "-p密码"},
        {"-m0=LZMA2:d=512k:c=1m", "-p密码"},  // names in the clear: the data must fail
    };
    for (const auto& options : cases) {
        SCOPED_TRACE(options.back());
        std::string archive = tmp / ("blocks" + std::to_string(++refs) + ".7z");
        std::vector<std::string> args = {"a", "-bd", "-mmt=1", archive, "."};
        args.insert(args.end(), options.begin(), options.end());
        sevenzip(tmp / "src", args);
        const bool encrypted = options.back() == "-p密码";
        expect_same_as_7zz(archive, encrypted ? Password{"密码"} : Password{});
        if (!encrypted) continue;
        auto r = read_all(archive, std::string("nope"));
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind, ErrorKind::WrongPassword);
        if (r.items.count("big.bin")) {
            EXPECT_NE(std::find(r.failed.begin(), r.failed.end(), "big.bin"), r.failed.end())
                << "came out with a wrong key";
        }
    }
}

TEST_F(SevenZStream, KindsModesTimesAndLinks) {
    test::write_file(tmp / "src/top/run.sh", "#!/bin/sh\n");
    test::write_file(tmp / "src/top/empty", "");
    test::write_file(tmp / "src/top/data.txt", "data");
    fs::create_directories(tmp / "src/top/emptydir");
    fs::create_symlink("data.txt", tmp / "src/top/link");
    ::chmod((tmp / "src/top/run.sh").c_str(), 0750);
    ::chmod((tmp / "src/top/data.txt").c_str(), 0604);
    // A time with a sub-second part.
    test::run({"touch", "-d", "2021-03-04 05:06:07.123456789", tmp / "src/top/data.txt"});
    std::string archive = tmp / "k.7z";
    sevenzip(tmp / "src", {"a", "-bd", "-snl", archive, "top"});
    expect_same_as_7zz(archive);
    // A link leaving the tree (7zz x refuses to write it; the target is
    // read as stored, the driver decides).
    fs::create_symlink("../elsewhere/x", tmp / "src/top/dangling");
    sevenzip(tmp / "src", {"a", "-bd", "-snl", archive, "top/dangling"});

    auto r = read_all(archive);
    ASSERT_FALSE(r.error) << r.error->message;
    const auto& items = r.items;
    ASSERT_TRUE(items.count("top/link") && items.count("top/emptydir") && items.count("top/empty"));
    EXPECT_EQ(items.at("top/link").entry.kind, EntryKind::Symlink);
    EXPECT_EQ(items.at("top/link").entry.target, "data.txt");
    EXPECT_EQ(items.at("top/dangling").entry.target, "../elsewhere/x");
    EXPECT_EQ(items.at("top/emptydir").entry.kind, EntryKind::Dir);
    EXPECT_TRUE(items.at("top/emptydir").entry.is_dir);
    EXPECT_EQ(items.at("top/empty").entry.kind, EntryKind::File);
    EXPECT_EQ(items.at("top/empty").entry.size, 0u);
    EXPECT_EQ(items.at("top/run.sh").entry.mode, std::optional<std::uint32_t>(0750));
    EXPECT_EQ(items.at("top/data.txt").entry.mode, std::optional<std::uint32_t>(0604));
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "src/top/data.txt").c_str(), &st), 0);
    const auto& data = items.at("top/data.txt").entry;
    ASSERT_TRUE(data.modified);
    EXPECT_EQ(*data.modified, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    EXPECT_EQ(data.modified_nsec, 123456700u);  // 100 ns precision
    EXPECT_FALSE(data.encrypted);
}

TEST_F(SevenZStream, DamageIsNamedAndConfinedToItsFolder) {
    // Three files in three folders (-ms=off), stored so that the damage
    // lands at a known place.
    test::write_file(tmp / "src/a.bin", program_bytes(200000));
    test::write_file(tmp / "src/b.bin", program_bytes(150000));
    test::write_file(tmp / "src/c.bin", program_bytes(100000));
    std::string archive = tmp / "d.7z";
    sevenzip(tmp / "src", {"a", "-bd", "-ms=off", "-m0=LZMA2", archive, "a.bin", "b.bin", "c.bin"});
    const std::string good = test::read_file(archive);
    auto listed = make_sevenz_reader(archive)->list();
    ASSERT_TRUE(listed.ok());

    for (bool wanted_all : {true, false}) {
        SCOPED_TRACE(wanted_all ? "all wanted" : "damaged one not wanted");
        std::string bad = good;
        // The first folder starts at 32; damage its middle.
        for (std::size_t i = 32 + 60000; i < 32 + 60100; ++i)
            bad[i] = static_cast<char>(bad[i] ^ 0x5A);
        test::write_file(tmp / "bad.7z", bad);
        EntryWanted wanted;
        if (!wanted_all) wanted = [](const ArchiveEntry& e) { return e.name != "a.bin"; };
        auto r = read_all(tmp / "bad.7z", std::nullopt, wanted);
        EXPECT_EQ(r.items.at("b.bin").data, program_bytes(150000));
        EXPECT_EQ(r.items.at("c.bin").data, program_bytes(100000));
        if (wanted_all) {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->kind, ErrorKind::Damaged);
            EXPECT_EQ(r.failed, std::vector<std::string>{"a.bin"});
        } else {
            EXPECT_FALSE(r.error) << r.error->message;
        }
    }

    // A CRC mismatch in a stored solid block fails that file only.
    sevenzip(tmp / "src", {"a", "-bd", "-m0=Copy", "../copy.7z", "a.bin", "b.bin"});
    std::string copy = test::read_file(tmp / "copy.7z");
    copy[32 + 100] = static_cast<char>(copy[32 + 100] ^ 1);
    test::write_file(tmp / "copy.7z", copy);
    auto r = read_all(tmp / "copy.7z");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, ErrorKind::Damaged);
    EXPECT_EQ(r.failed, std::vector<std::string>{"a.bin"});
    EXPECT_EQ(r.items.at("b.bin").data, program_bytes(150000));

    // Truncated anywhere: a failure, never success with missing bytes.
    for (std::size_t cut : {std::size_t{0}, std::size_t{20}, std::size_t{33}, good.size() / 3,
                            good.size() - 200, good.size() - 1}) {
        SCOPED_TRACE(cut);
        test::write_file(tmp / "cut.7z", good.substr(0, cut));
        auto t = read_all(tmp / "cut.7z");
        ASSERT_TRUE(t.error);
        EXPECT_FALSE(t.error->message.empty());
        EXPECT_NE(t.error->kind, ErrorKind::WrongPassword);
    }
}

}  // namespace
}  // namespace sorvik

// The bytes held through operator new while `g_tracking` is on, and their
// peak: a hostile header must not make the reader allocate much.
namespace {
std::atomic<bool> g_tracking{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    if (g_tracking.load(std::memory_order_relaxed)) {
        const std::int64_t live =
            g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
            static_cast<std::int64_t>(malloc_usable_size(p));
        std::int64_t peak = g_peak.load();
        while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
        }
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (p && g_tracking.load(std::memory_order_relaxed))
        g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
// Every other form goes through the two above, so that what one form
// allocates another may free (the library's stable_sort takes its buffer
// with the nothrow form and gives it back with the plain one).
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
    return operator new(n, tag);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    operator delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    operator delete(p);
}

namespace sorvik {
namespace {

// A 7z file around a hand-written header: the signature header with its
// CRCs, the packed bytes, then the header.
std::string hand_made(const std::string& packed, const std::string& header) {
    auto put = [](std::string& s, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto crc = [](const std::string& s) {
        return crc32_z(0, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    std::string start;
    put(start, packed.size(), 8);
    put(start, header.size(), 8);
    put(start, crc(header), 4);
    std::string out = std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8);
    put(out, crc(start), 4);
    return out + start + packed + header;
}

TEST(SevenZHostile, HeadersFailCheaply) {
    TempDir tmp;
    auto bytes = [](std::initializer_list<int> v) {
        std::string out;
        for (int b : v) out += static_cast<char>(b);
        return out;
    };
    // The files part: one file named "a".
    const std::string one_file = bytes({0x05, 0x01, 0x11, 0x05, 0x00, 'a', 0, 0, 0, 0x00, 0x00});
    const std::string pack_info = bytes({0x06, 0x00, 0x01, 0x09, 0x0A, 0x00});
    struct Case {
        const char* what;
        std::string packed;
        std::string header;
        bool lists;  // the header is sound; the data is not
    };
    const std::vector<Case> cases = {
        {"pack streams beyond the file", "",
         bytes({0x01, 0x04, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         false},
        {"file count beyond the header", "",
         bytes({0x01, 0x05, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00}), false},
        {"pack size beyond the file", std::string(10, 'x'),
         bytes(
             {0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0xFE, 0, 0, 0, 0, 0, 0, 0x04, 0x00, 0x00, 0x00}),
         false},
        {"a huge unpack size over ten packed bytes", std::string(10, '\x5A'),
         bytes({0x01, 0x04}) +
             pack_info + bytes({0x07, 0x0B, 0x01, 0x00, 0x01, 0x23, 0x03, 0x01,
                                0x01, 0x05, 0x5D, 0x00, 0x00, 0x01, 0x00,  // LZMA, 64 KiB
                                0x0C, 0xFE, 0,    0,    0,    0,    0,    0,
                                0x04, 0x00, 0x00}) +  // 2^50 bytes
             one_file +
             bytes({0x00}),
         true},
        {"a folder of 64 coders", std::string(10, 'x'),
         bytes({0x01, 0x04}) + pack_info + bytes({0x07, 0x0B, 0x01, 0x00, 0x40, 0x01, 0x00}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(tmp / "h.7z", hand_made(c.packed, c.header));
        g_live = 0;
        g_peak = 0;
        g_tracking = true;
        auto listed = make_sevenz_reader(tmp / "h.7z")->list();
        const bool listed_ok = listed.ok();
        const std::string listed_error = listed_ok ? "" : listed.message();
        auto r = read_all(tmp / "h.7z");
        g_tracking = false;
        ASSERT_EQ(listed_ok, c.lists) << listed_error;
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind, ErrorKind::Damaged) << r.error->message;
        // Buffers of a few hundred KiB at most, never sized from the counts.
        EXPECT_LT(g_peak.load(), std::int64_t{8} << 20);
    }
}

// A non-solid archive of many small files with a few big ones between them:
// the reader's workers take the small folders in runs. Every byte must match
// 7-Zip's extraction, with everything wanted and with a selection that skips
// folders inside runs.
TEST_F(SevenZStream, ManySmallFoldersMatchSevenZip) {
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
        const std::size_t size = i % 97 == 5 ? 300000 : 100 + static_cast<std::size_t>(i) * 37;
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.bin", i);
        test::write_file(tmp / ("many/" + std::string(name)), program_bytes(size).substr(i % 7));
        names.push_back(name);
    }
    std::string archive = tmp / "many.7z";
    sevenzip(tmp / "many", {"a", "-bd", "-ms=off", archive, "."});
    expect_same_as_7zz(archive);

    auto every_third = [](const ArchiveEntry& e) {
        return e.name.size() > 3 && e.name[3] % 3 == 0;
    };
    auto some = read_all(archive, std::nullopt, every_third);
    ASSERT_FALSE(some.error) << some.error->message;
    std::size_t seen = 0;
    for (const auto& name : names) {
        const bool wanted = name[3] % 3 == 0;
        if (!wanted) continue;
        ++seen;
        ASSERT_TRUE(some.items.count(name)) << name;
        EXPECT_EQ(some.items.at(name).data, test::read_file(tmp / ("many/" + name))) << name;
    }
    EXPECT_GT(seen, 100u);
}

}  // namespace
}  // namespace sorvik
