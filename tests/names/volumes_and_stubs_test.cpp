// Opening what is not one plain archive file: volume sets (x.7z.001...,
// x.zip.001..., x.z01 + x.zip) from whichever part is opened, ZIP and 7z
// archives behind a self-extracting stub, and the other formats read
// through libarchive, each compared with what went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "engine/detect/detect.h"
#include "engine/extract/extract_driver.h"
#include "test_support.h"

namespace sorvik {
namespace {

using test::TempDir;

void sh(const std::string& script) {
    auto r = test::run({"sh", "-c", script});
    ASSERT_EQ(r.exit_code, 0) << script << "\n" << r.out;
}

// Files of varied content, big enough to span several volumes of 64 KiB.
void make_tree(const std::string& dir) {
    std::string text;
    for (int i = 0; i < 30000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
    test::write_file(dir + "/src/a.txt", text);
    test::write_file(dir + "/src/sub/b.txt", "bee");
    sh("head -c 150000 /dev/urandom > " + dir + "/src/sub/random.bin");
}

std::map<std::string, std::string> files_under(const std::string& dir) {
    std::map<std::string, std::string> out;
    auto r = test::run({"sh", "-c", "cd '" + dir + "' && find . -type f | sort"});
    std::size_t start = 0;
    while (start < r.out.size()) {
        auto end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::string rel = r.out.substr(start + 2, end - start - 2);
        out[rel] = test::read_file(dir + "/" + rel);
        start = end + 1;
    }
    return out;
}

Result<TaskStats> extract_all(ArchiveReader& reader, const std::string& dest) {
    ExtractOptions options;
    options.dest_dir = dest;
    return extract_entries(reader, options, {}, {});
}

// The archive opened from `path` holds the tree: listed under its format,
// and extracted equal to the source.
void expect_tree(const std::string& path, ArchiveFormat format, const std::string& dest,
                 const std::map<std::string, std::string>& want) {
    SCOPED_TRACE(path);
    auto reader = open_reader(path);
    ASSERT_TRUE(reader.ok()) << reader.message();
    EXPECT_EQ((*reader)->format(), format);
    auto list = (*reader)->list();
    ASSERT_TRUE(list.ok()) << list.message() << " " << static_cast<int>(list.error().code) << " "
                           << list.error().detail;
    auto stats = extract_all(**reader, dest);
    ASSERT_TRUE(stats.ok()) << stats.message();
    EXPECT_EQ(files_under(dest), want);
}

class Volumes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::have_tool("7zz") || !test::have_tool("zip"))
            GTEST_SKIP() << "7zz or zip missing";
        make_tree(tmp.path());
        want = files_under(tmp / "src");
        for (auto& [name, _] : want) (void)name;
        std::map<std::string, std::string> prefixed;
        for (auto& [name, data] : want) prefixed["src/" + name] = data;
        want = prefixed;
    }
    TempDir tmp;
    std::map<std::string, std::string> want;
};

TEST_F(Volumes, SplitSetsOpenFromAnyPart) {
    sh("cd " + tmp.path() +
       " && 7zz a -bso0 -bsp0 -v64k -mx=1 s.7z src && 7zz a -bso0 -bsp0 -tzip -v64k s.zip src"
       " && zip -q -r -s 64k z.zip src && ls");
    ASSERT_TRUE(test::exists(tmp / "s.7z.003"));
    ASSERT_TRUE(test::exists(tmp / "z.z02"));
    const struct {
        const char* part;
        ArchiveFormat format;
    } cases[] = {
        {"s.7z.001", ArchiveFormat::SevenZ}, {"s.7z.003", ArchiveFormat::SevenZ},
        {"s.zip.001", ArchiveFormat::Zip},   {"s.zip.002", ArchiveFormat::Zip},
        {"z.zip", ArchiveFormat::Zip},       {"z.z01", ArchiveFormat::Zip},
    };
    for (const auto& c : cases)
        expect_tree(tmp / c.part, c.format, tmp / (std::string("out-") + c.part), want);
    EXPECT_TRUE(is_archive(tmp / "s.7z.002"));
    EXPECT_TRUE(is_archive(tmp / "z.z01"));
}

// A missing part fails the opening with the part's name, whichever part is
// missing and whichever is opened.
TEST_F(Volumes, MissingPartIsNamed) {
    sh("cd " + tmp.path() +
       " && 7zz a -bso0 -bsp0 -v64k -mx=1 s.7z src && 7zz a -bso0 -bsp0 -tzip -v64k s.zip src"
       " && zip -q -r -s 64k z.zip src");
    const struct {
        const char* remove;
        const char* open;
        const char* missing;
    } cases[] = {
        {"s.7z.002", "s.7z.001", "s.7z.002"}, {"s.7z.002", "s.7z.003", "s.7z.002"},
        {"s.7z.001", "s.7z.002", "s.7z.001"}, {"s.zip.002", "s.zip.001", "s.zip.002"},
        {"z.z01", "z.zip", "z.z01"},          {"z.zip", "z.z02", "z.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remove);
        sh("cd " + tmp.path() + " && mkdir -p keep && cp " + c.remove + " keep/ && rm " + c.remove);
        auto r = open_reader(tmp / c.open);
        sh("cd " + tmp.path() + " && mv keep/" + c.remove + " .");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, ErrorCode::MissingVolume) << r.message();
        EXPECT_EQ(r.error().volume, tmp / c.missing);
    }
    // The last parts gone: the set is shorter than its headers say.
    sh("cd " + tmp.path() + " && rm s.7z.00[3-9]* s.zip.00[3-9]*");
    for (const char* open : {"s.7z.001", "s.zip.001"}) {
        auto r = open_reader(tmp / open);
        ASSERT_FALSE(r.ok()) << open;
        EXPECT_EQ(r.error().code, ErrorCode::MissingVolume) << open << ": " << r.message();
    }
}

TEST_F(Volumes, ArchivesBehindAStub) {
    sh("cd " + tmp.path() +
       " && 7zz a -bso0 -bsp0 -mx=1 p.7z src && 7zz a -bso0 -bsp0 -tzip p.zip src"
       " && head -c 70000 /dev/urandom > stub"
       " && cat stub p.7z > sfx7z.exe && cat stub p.zip > sfxzip.exe");
    expect_tree(tmp / "sfxzip.exe", ArchiveFormat::Zip, tmp / "o-zip", want);
    expect_tree(tmp / "sfx7z.exe", ArchiveFormat::SevenZ, tmp / "o-7z", want);
    // A signature in the stub whose header CRC does not hold is passed over.
    sh("cd " + tmp.path() +
       " && printf '7z\\274\\257\\047\\034\\000\\004garbage-garbage-garbage-garbage' > fake"
       " && (printf MZ; cat fake stub p.7z) > sfx7z2.exe");
    expect_tree(tmp / "sfx7z2.exe", ArchiveFormat::SevenZ, tmp / "o-7z2", want);
    test::write_file(tmp / "plain.exe", std::string(100000, 'x'));
    auto r = open_reader(tmp / "plain.exe");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::UnknownFormat);
}

}  // namespace
}  // namespace sorvik
