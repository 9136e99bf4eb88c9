#include "engine/detect/detect.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace sorvik {
namespace {

using test::TempDir;
using test::write_file;

TEST(DetectFormat, ByContent) {
    TempDir dir;
    struct Case {
        std::string content;
        std::optional<ArchiveFormat> format;
        const char* error;
    } cases[] = {
        {"", std::nullopt, "文件过小或无法读取"},
        {"PK\x03", std::nullopt, "文件过小或无法读取"},
        {"PK\x05\x06", ArchiveFormat::Zip, nullptr},
        {std::string("PK\x03\x04rest", 8), ArchiveFormat::Zip, nullptr},
        {std::string("7z\xBC\xAF\x27\x1C\0\x04", 8), ArchiveFormat::SevenZ, nullptr},
        {"Rar!\x1A\x07\x01", ArchiveFormat::Rar, nullptr},
        {std::string("\x1F\x8B\x08\x00", 4), ArchiveFormat::Gzip, nullptr},
        {"BZh91AY", ArchiveFormat::Bzip2, nullptr},
        {std::string("\xFD"
                     "7zXZ\0\0\x04",
                     8),
         ArchiveFormat::Xz, nullptr},
        {std::string(100, 'a'), ArchiveFormat::Tar, nullptr},  // old-style tar name
        {std::string("\xFF\xFE\x00\x01", 4), std::nullopt,
         "无法识别的压缩格式(支持 ZIP/7Z/RAR/TAR/GZ/BZ2/XZ)"},
        {std::string(600, 'a'), std::nullopt, "无法识别的压缩格式(支持 ZIP/7Z/RAR/TAR/GZ/BZ2/XZ)"},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string path = dir / ("f" + std::to_string(i++));
        write_file(path, c.content);
        auto r = detect_format(path);
        if (c.format) {
            ASSERT_TRUE(r.ok()) << i << ": " << r.message();
            EXPECT_EQ(*r, *c.format) << i;
        } else {
            ASSERT_FALSE(r.ok()) << i;
            EXPECT_EQ(r.message(), c.error) << i;
        }
    }
    std::string ustar(1024, '\x01');
    ustar.replace(257, 5, "ustar");
    write_file(dir / "u", ustar);
    EXPECT_EQ(*detect_format(dir / "u"), ArchiveFormat::Tar);

    auto missing = detect_format(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "No such file or directory");
}

TEST(FormatByExtension, LastExtensionOnly) {
    EXPECT_EQ(format_by_extension("/a/x.tar.gz"), ArchiveFormat::Gzip);
    EXPECT_EQ(format_by_extension("DATA.ZIP"), ArchiveFormat::Zip);
    EXPECT_EQ(format_by_extension("b.Docx"), ArchiveFormat::Zip);
    EXPECT_EQ(format_by_extension("x.rev"), ArchiveFormat::Rar);
    EXPECT_EQ(format_by_extension("x.tbz2"), ArchiveFormat::Bzip2);
    EXPECT_EQ(format_by_extension("setup.exe"), std::nullopt);
    EXPECT_EQ(format_by_extension(".zip"), std::nullopt);
    EXPECT_EQ(format_by_extension("zip"), std::nullopt);
    EXPECT_EQ(format_by_extension("x.zip."), std::nullopt);
    EXPECT_EQ(format_by_extension("x\xFF.zip"), std::nullopt);
    EXPECT_EQ(format_by_extension("dir.zip/file"), std::nullopt);
}

TEST(IsArchive, NeedsExtensionAndContent) {
    TempDir dir;
    write_file(dir / "notes.zip", std::string(400, 't'));
    write_file(dir / "setup.exe", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    write_file(dir / "DATA.ZIP", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    write_file(dir / "a.zip", std::string("7z\xBC\xAF\x27\x1C\0\x04", 8));
    EXPECT_FALSE(is_archive(dir / "notes.zip"));
    EXPECT_FALSE(is_archive(dir / "setup.exe"));
    EXPECT_TRUE(is_archive(dir / "DATA.ZIP"));
    EXPECT_TRUE(is_archive(dir / "a.zip"));
    EXPECT_FALSE(is_archive(dir / "missing.zip"));
}

}  // namespace
}  // namespace sorvik
