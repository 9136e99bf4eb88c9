/*
 * Checks how archive formats are recognized. detect_format reads a file's leading bytes, and each
 * case is written fresh into a temporary folder. format_by_extension and write_format_for_name
 * look at the name alone, while is_archive needs both the name and the content to agree that the
 * file is an archive. The last test checks that the kFormats and kWriteFormats tables agree with
 * display_name, format_info and write_format. Failures report the case's index or name.
 */
#include "engine/detect/detect.h"
#include <cstdio>

#include "core/texts/error_texts.h"
#include "engine/formats/format_table.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace sorvik {
namespace {

using test::TempDir;
using test::write_file;

TEST(DetectFormat, ByContent) {
    TempDir dir;
    // A case either sets format, with error left value-initialized and unused, or leaves format
    // empty and gives the error code detect_format must return.
    struct Case {
        std::string content;
        std::optional<ArchiveFormat> format;
        ErrorCode error;
    } cases[] = {
        {"", std::nullopt, ErrorCode::TooSmall},
        {"PK\x03", std::nullopt, ErrorCode::TooSmall},
        {"PK\x05\x06", ArchiveFormat::Zip, {}},
        {std::string("PK\x03\x04rest", 8), ArchiveFormat::Zip, {}},
        {std::string("7z\xBC\xAF\x27\x1C\0\x04", 8), ArchiveFormat::SevenZ, {}},
        {"Rar!\x1A\x07\x01", ArchiveFormat::Rar, {}},
        {std::string("\x1F\x8B\x08\x00", 4), ArchiveFormat::Gzip, {}},
        {"BZh91AY", ArchiveFormat::Bzip2, {}},
        {std::string("\xFD"
                     "7zXZ\0\0\x04",
                     8),
         ArchiveFormat::Xz,
         {}},
        {std::string("\x28\xB5\x2F\xFD\x24\x05", 6), ArchiveFormat::Zstd, {}},
        {std::string("\x28\xB5\x2F\xFE", 4), std::nullopt, ErrorCode::UnknownFormat},
        // Short text is no tar, whatever its first bytes look like.
        {std::string(100, 'a'), std::nullopt, ErrorCode::UnknownFormat},
        {std::string("\xFF\xFE\x00\x01", 4), std::nullopt, ErrorCode::UnknownFormat},
        {std::string(600, 'a'), std::nullopt, ErrorCode::UnknownFormat},
    };
    // i is bumped while the file name is built, so inside the loop it is one past the case's
    // index: case 0 is written to f0 but reported as 1.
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
            EXPECT_EQ(r.error().code, c.error) << i;
            EXPECT_EQ(r.error().path, "") << i;  // the caller names the archive
        }
    }
    // Every byte except the marker at offset 257 is 0x01, checksum field included, so this case
    // expects the marker alone to make it a tar.
    std::string ustar(1024, '\x01');
    ustar.replace(257, 5, "ustar");
    write_file(dir / "u", ustar);
    EXPECT_EQ(*detect_format(dir / "u"), ArchiveFormat::Tar);

    // An old-style (v7) tar has no magic: its header checksum tells.
    std::string v7(1024, '\0');
    // The name goes at offset 0, the mode at 100 and the size at 124. The checksum is the byte sum
    // of the 512-byte header with its 8-byte field at 148 counted as spaces, which is where 8 * '
    // ' comes in while the field still holds zeros. Here 495 + 350 + 529 + 256 = 1630, written as
    // "%06o", which gives "003136".
    v7.replace(0, 5, "a.txt");
    v7.replace(100, 7, "0000644");
    v7.replace(124, 11, "00000000001");
    unsigned sum = 8 * ' ';
    for (char c : v7.substr(0, 512)) sum += static_cast<unsigned char>(c);
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum);
    // Six digits and a NUL fill offsets 148 to 154, and offset 155 stays '\0' from the initial
    // fill.
    v7.replace(148, 7, std::string(field, 6) + '\0');
    write_file(dir / "v7", v7);
    EXPECT_EQ(*detect_format(dir / "v7"), ArchiveFormat::Tar);
    // 'b' is one more than 'a', so the real sum becomes 1631 while the stored field still reads
    // 003136; the header no longer checks out and no other signature applies.
    v7[0] = 'b';  // the checksum no longer matches
    write_file(dir / "v7bad", v7);
    EXPECT_FALSE(detect_format(dir / "v7bad").ok());

    auto missing = detect_format(dir / "missing");
    ASSERT_FALSE(missing.ok());
    // For a missing file the message is the system's text for a nonexistent path, not one of the
    // format errors above.
    EXPECT_EQ(missing.message(), "No such file or directory");
}

// Only the text after the last dot of the last path component counts, compared without case, so
// "x.tar.gz" gives Gzip and "dir.zip/file" gives nothing. A name that is only an extension, has no
// dot, or ends in a dot yields no format.
TEST(FormatByExtension, LastExtensionOnly) {
    EXPECT_EQ(format_by_extension("/a/x.tar.gz"), ArchiveFormat::Gzip);
    EXPECT_EQ(format_by_extension("DATA.ZIP"), ArchiveFormat::Zip);
    EXPECT_EQ(format_by_extension("b.Docx"), ArchiveFormat::Zip);
    EXPECT_EQ(format_by_extension("x.tbz2"), ArchiveFormat::Bzip2);
    EXPECT_EQ(format_by_extension("x.tar.zst"), ArchiveFormat::Zstd);
    EXPECT_EQ(format_by_extension("x.TZST"), ArchiveFormat::Zstd);
    // A RAR recovery volume is not an archive that can be opened.
    EXPECT_EQ(format_by_extension("x.rev"), std::nullopt);
    EXPECT_EQ(format_by_extension("setup.exe"), std::nullopt);
    EXPECT_EQ(format_by_extension(".zip"), std::nullopt);
    EXPECT_EQ(format_by_extension("zip"), std::nullopt);
    EXPECT_EQ(format_by_extension("x.zip."), std::nullopt);
    EXPECT_EQ(format_by_extension("x\xFF.zip"), std::nullopt);
    EXPECT_EQ(format_by_extension("dir.zip/file"), std::nullopt);
}

// notes.zip fails on content and setup.exe fails on its name. a.zip passes with content that the
// table above detects as SevenZ, so the detected format need not match the one the extension
// names.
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

// Every name ending the table offers for writing comes back as its format,
// and the one-word spellings of the compressed tars too.
TEST(WriteFormatForName, FromTheEnding) {
    // A null value means write_format_for_name must return nothing for that name.
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"a.zip", "zip"},         {"/x/b.7Z", "7z"},        {"c.tar", "tar"},
        {"d.tar.gz", "tar.gz"},   {"e.TGZ", "tar.gz"},      {"f.tar.xz", "tar.xz"},
        {"g.txz", "tar.xz"},      {"h.tar.zst", "tar.zst"}, {"i.tzst", "tar.zst"},
        {"j.tar.bz2", "tar.bz2"}, {"k.tbz2", "tar.bz2"},    {"dir.tar.gz/x.zip", "zip"},
        {"notes.gz", nullptr},    {"x.rar", nullptr},       {".zip", nullptr},
        {"tar.gz", nullptr},      {"plain", nullptr},
    };
    for (const auto& c : cases) {
        auto got = write_format_for_name(c.name);
        if (!c.value) {
            EXPECT_FALSE(got) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->value, c.value) << c.name;
        // The entry found by name must carry the same format that write_format returns for its
        // value string, so the two lookups agree.
        EXPECT_EQ(write_format(c.value)->format, got->format) << c.name;
    }
}

// Every format has exactly one row, a name and a signature, and the written
// formats are detected as the row that lists them.
TEST(FormatTable, Consistent) {
    for (auto f :
         {ArchiveFormat::Zip, ArchiveFormat::SevenZ, ArchiveFormat::Rar, ArchiveFormat::Tar,
          ArchiveFormat::Gzip, ArchiveFormat::Bzip2, ArchiveFormat::Xz, ArchiveFormat::Zstd}) {
        int rows = 0;
        // Each kFormats row adds one when it names f, so a missing row gives 0 and a duplicated
        // one gives 2.
        for (const auto& row : kFormats) rows += row.format == f;
        EXPECT_EQ(rows, 1) << display_name(f);
        EXPECT_FALSE(display_name(f).empty());
        EXPECT_FALSE(format_info(f).signatures.empty());
    }
    EXPECT_EQ(display_name(ArchiveFormat::Zstd), "ZSTD");
    for (const auto& w : kWriteFormats) {
        bool listed = false;
        // Each kWriteFormats entry must appear among the writers of the format it names.
        for (const auto& v : format_info(w.format).writers) listed = listed || v.value == w.value;
        EXPECT_TRUE(listed) << w.value;
    }
}

}  // namespace
}  // namespace sorvik
