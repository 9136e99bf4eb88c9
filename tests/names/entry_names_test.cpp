/*
 * Checks the rules for names read from archive entries. safe_entry_path either places a name under
 * a destination or refuses it with UnsafePath, and is_junk_entry spots Mac metadata.
 * entry_selected matches a name against an optional selection, and normalize_entry_name composes
 * decomposed text. Each test runs fixed names through one function and compares the result or the
 * error.
 */
#include "engine/names/entry_names.h"

#include <gtest/gtest.h>

namespace sorvik {
namespace {

// Backslashes count as separators and leading separators are dropped, so absolute and server-style
// names land under /d. A "." segment in the middle, a colon after the first segment and a trailing
// slash are all kept.
TEST(SafeEntryPath, AcceptsNamesInsideTheDestination) {
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"a.txt", "/d/a.txt"},
        {"/etc/passwd", "/d/etc/passwd"},
        {"\\\\server\\share\\x", "/d/server/share/x"},
        {"a/./b", "/d/a/./b"},
        {"docs/a:b", "/d/docs/a:b"},
        {"dir/", "/d/dir/"},
        {"docs\\a.txt", "/d/docs/a.txt"},
    };
    for (const auto& c : cases) {
        auto r = safe_entry_path("/d", c.name);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
        EXPECT_EQ(*r, c.path) << c.name;
    }
}

// The error's entry repeats the name as given, embedded NUL included, except that "\\/etc/x" is
// reported without its leading backslash. "./a" is refused although "a/./b" is accepted, and
// drive-letter forms with or without a separator are refused.
TEST(SafeEntryPath, RefusesNamesThatLeaveOrNameAnotherRoot) {
    struct Case {
        std::string name;
        std::string shown;
    } cases[] = {
        {"../x", "../x"},
        {"a/../../x", "a/../../x"},
        {"a/..", "a/.."},
        {"./a", "./a"},
        {".", "."},
        {"a\\..\\..\\x", "a\\..\\..\\x"},
        {"C:\\Windows\\x", "C:\\Windows\\x"},
        {"c:x", "c:x"},
        {"\\/etc/x", "/etc/x"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        auto r = safe_entry_path("/d", c.name);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().code, ErrorCode::UnsafePath);
        EXPECT_EQ(r.error().entry, c.shown);
    }
}

// Names made only of separators count as empty and fail with this fixed message.
TEST(SafeEntryPath, EmptyNames) {
    for (const char* name : {"", "/", "///", "/\\"}) {
        auto r = safe_entry_path("/d", name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.message(), "包内条目路径为空") << name;
    }
}

// __MACOSX is junk only as the first component, even behind leading separators, and only when a
// forward slash or nothing follows it. The name "._" alone is kept, and ".DS_Store" is junk only
// as the last component without a trailing slash.
TEST(JunkEntry, MacMetadata) {
    for (const char* junk : {"__MACOSX", "__MACOSX/", "__MACOSX/a/._b", "/__MACOSX/x",
                             "a/.DS_Store", "a\\._b", "._x", "\\/__MACOSX/x"})
        EXPECT_TRUE(is_junk_entry(junk)) << junk;
    for (const char* keep : {"__MACOSX_old/x", "a/._", "a/.DS_Store/", "__MACOSX\\a.txt", "._",
                             "x/__MACOSX", "readme"})
        EXPECT_FALSE(is_junk_entry(keep)) << keep;
}

// A selection of "docs/" matches the folder with or without its slash and everything under it with
// either separator, ignoring a leading slash. A bare prefix such as "docs2" does not match. With
// no selection everything matches, while an empty list, or one holding only "/", matches nothing.
TEST(EntrySelected, FoldersSelectWhatIsInside) {
    std::optional<std::vector<std::string>> docs{{"docs/"}};
    for (const char* yes : {"docs", "docs/", "docs/a.txt", "docs\\sub\\b.txt", "/docs/x"})
        EXPECT_TRUE(entry_selected(yes, docs)) << yes;
    for (const char* no : {"docs2/a.txt", "doc", "", "/"})
        EXPECT_FALSE(entry_selected(no, docs)) << no;

    EXPECT_FALSE(entry_selected("a", std::optional<std::vector<std::string>>({"/"})));
    EXPECT_FALSE(
        entry_selected("a", std::optional<std::vector<std::string>>(std::vector<std::string>{})));
    EXPECT_TRUE(entry_selected("anything", std::nullopt));
    EXPECT_FALSE(entry_selected("Docs/a", docs));  // case-sensitive
}

TEST(NormalizeEntryName, ComposesDecomposedText) {
    EXPECT_EQ(normalize_entry_name("caf"
                                   "e\xCC\x81"),
              "caf\xC3\xA9");
    // Hangul jamo compose into a syllable.
    EXPECT_EQ(normalize_entry_name("\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"), "\xED\x95\x9C");
    EXPECT_EQ(normalize_entry_name("plain/ascii.txt"), "plain/ascii.txt");
    EXPECT_EQ(normalize_entry_name("\xFF"
                                   "a"),
              "\xEF\xBF\xBD"
              "a");
}

}  // namespace
}  // namespace sorvik
