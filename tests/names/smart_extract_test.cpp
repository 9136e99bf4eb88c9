/*
 * Checks how an extraction folder is chosen. top_level_items groups entry names by their first
 * component, and single_top_dir tells whether that leaves one folder. suggested_dir then picks
 * between the archive's parent and a folder named from its cleaned stem. archive_stem and
 * archive_parent split the archive's path into those two inputs.
 */
#include "engine/names/smart_extract.h"

#include <gtest/gtest.h>

namespace sorvik {
namespace {

TEST(TopLevelItems, FoldersByShapeOfNames) {
    // A first component is a folder when some name continues past a separator after it, here
    // "docs/" and the names under it.
    auto items = top_level_items({"docs/", "docs/a.txt", "docs/img/b.png"});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "docs");
    EXPECT_TRUE(items[0].is_folder);
    EXPECT_TRUE(single_top_dir(items));

    items = top_level_items({"docs\\a.txt", "docs/b.txt"});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].is_folder);

    // The empty and "/" names add no item, leaving two files sorted byte-wise, so there is no
    // single top folder.
    items = top_level_items({"b.txt", "a.txt", "", "/"});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "a.txt");  // byte-wise order
    EXPECT_FALSE(single_top_dir(items));

    items = top_level_items({"readme.txt"});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].is_folder);

    items = top_level_items({"x", "x/y"});  // a later entry marks it a folder
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].is_folder);

    // The __MACOSX entry stays a separate item, so junk is not filtered out at this step.
    items = top_level_items({"folder/x", "__MACOSX/folder/._x"});
    EXPECT_EQ(items.size(), 2u);
}

TEST(SuggestedDir, SingleTopFolderExtractsBesideTheArchive) {
    // One top folder extracts straight into the parent; otherwise the contents go into
    // parent/stem.
    EXPECT_EQ(suggested_dir("/home/u", "photos", {{"photos", true}}), "/home/u");
    EXPECT_EQ(suggested_dir("/home/u", "notes", {{"a.txt", false}, {"b.txt", false}}),
              "/home/u/notes");
    EXPECT_EQ(suggested_dir("/home/u", "readme", {{"readme.txt", false}}), "/home/u/readme");
}

// A single-file stream (notes.txt.gz) lists one file named as its stem: it
// goes beside the archive, never into notes.txt/notes.txt.
TEST(SuggestedDir, LoneFileNamedAsTheFolderGoesBeside) {
    // A lone item named exactly as the stem goes to the parent whether or not it is a folder; once
    // a second item sits beside it, the stem folder is used.
    EXPECT_EQ(suggested_dir("/home/u", "notes.txt", {{"notes.txt", false}}), "/home/u");
    EXPECT_EQ(suggested_dir("/home/u", "notes.txt", {{"notes.txt", true}}), "/home/u");
    EXPECT_EQ(suggested_dir("/home/u", "notes.txt", {{"other.txt", false}}), "/home/u/notes.txt");
    EXPECT_EQ(suggested_dir("/home/u", "notes", {{"notes", false}, {"b", false}}), "/home/u/notes");
}

// Spaces and dots are trimmed from both ends, and each of : ? < > | * becomes an underscore. A
// stem left empty falls back to "sorvik_extract", and the last case's leading bytes and trailing
// tab are trimmed.
TEST(SuggestedDir, FolderNameFromStem) {
    struct Case {
        const char* stem;
        const char* folder;
    } cases[] = {
        {" report. ", "report"},
        {"a:b?", "a_b_"},
        {"...", "sorvik_extract"},
        {"", "sorvik_extract"},
        {"x<y>|z*", "x_y__z_"},
        {"\xE3\x80\x80"
         "报告\t",
         "报告"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(suggested_dir("/p", c.stem, {}), std::string("/p/") + c.folder) << c.stem;
}

// Only the last extension is dropped, a name starting with a dot stays whole, and a trailing slash
// leaves an empty stem. A bare name's parent is ".", and a file at the root has "/".
TEST(ArchivePathParts, StemAndParent) {
    EXPECT_EQ(archive_stem("/a/backup.tar.gz"), "backup.tar");
    EXPECT_EQ(archive_stem("/a/x.zip"), "x");
    EXPECT_EQ(archive_stem("x"), "x");
    EXPECT_EQ(archive_stem("/a/.profile"), ".profile");
    EXPECT_EQ(archive_stem("/a/"), "");
    EXPECT_EQ(archive_parent("/a/x.zip"), "/a");
    EXPECT_EQ(archive_parent("x.zip"), ".");
    EXPECT_EQ(archive_parent("/x.zip"), "/");
}

}  // namespace
}  // namespace sorvik
