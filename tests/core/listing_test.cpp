// The open_archive listing as JSON text, written entry by entry.
#include <gtest/gtest.h>

#include "core/commands/archive_info.h"
#include "core/commands/core.h"
#include "engine/names/smart_extract.h"
#include "test_support.h"

namespace sorvik {
namespace {

// Only the name and kind are set here; is_dir is derived from the kind, so a Dir entry always
// reports is_dir true.
ArchiveEntry entry(std::string name, EntryKind kind) {
    ArchiveEntry e;
    e.name = std::move(name);
    e.kind = kind;
    e.is_dir = kind == EntryKind::Dir;
    return e;
}

// The hand-written text must be exactly what the JSON library writes for the
// same object: names with quotes, control characters, CJK, invalid UTF-8.
TEST(Listing, EntryTextMatchesTheJsonLibrary) {
    std::vector<ArchiveEntry> entries = {
        entry("plain/file.txt", EntryKind::File),
        entry("dir/", EntryKind::Dir),
        entry("q\"uote\\back\nline\x01.txt", EntryKind::File),
        entry("中文/报告.docx", EntryKind::File),
        entry("bad\xff\xfe utf8", EntryKind::Other),
        entry("link", EntryKind::Symlink),
        entry("hard", EntryKind::Hardlink),
        entry("unread", EntryKind::Symlink),  // target not read: null
    };
    // The largest uint64 value checks that size is written without loss or a sign. The mode 0755
    // appears in the JSON as its decimal value 493.
    entries[0].size = 18446744073709551615ull;
    entries[0].compressed_size = 12;
    entries[0].modified = 1700000000;
    entries[0].mode = 0755;
    entries[0].encrypted = true;
    entries[5].target = "../t\"x";
    entries[6].target = "plain/file.txt";
    // append_entry_json writes the text by hand, and the loop requires it to match the library's
    // output for the same object exactly.
    for (const auto& e : entries) {
        std::string text;
        append_entry_json(text, e);
        EXPECT_EQ(text, to_json_text(archive_entry_json(e))) << e.name;
    }
    Json first = archive_entry_json(entries[0]);
    EXPECT_EQ(first, Json::parse(R"({"name":"plain/file.txt","size":18446744073709551615,
        "compressed_size":12,"is_dir":false,"modified":1700000000,"kind":"file","mode":493,
        "encrypted":true})"));
    EXPECT_EQ(archive_entry_json(entries[1])["kind"], "dir");
    // The entry built by entry() never had a mode set, so mode comes out null. Likewise, the
    // unread symlink's target is null.
    EXPECT_TRUE(archive_entry_json(entries[1])["mode"].is_null());
    EXPECT_EQ(archive_entry_json(entries[5])["target"], "../t\"x");
    EXPECT_EQ(archive_entry_json(entries[4])["kind"], "other");
    EXPECT_TRUE(archive_entry_json(entries[7])["target"].is_null());

    // The whole object, in pieces, parses to the seven members.
    ArchiveListing listing;
    listing.path = "/a/photos.zip";
    // 3000 files plus one folder entry. The folder is not counted in fileCount, and the whole
    // output must arrive in more than one piece.
    for (int i = 0; i < 3000; ++i)
        listing.entries.push_back(entry("photos/" + std::to_string(i), EntryKind::File));
    listing.entries.push_back(entry("photos/", EntryKind::Dir));
    std::string text;
    int pieces = 0;
    write_listing_json(listing, [&](std::string_view piece) {
        text.append(piece);
        ++pieces;
    });
    EXPECT_GT(pieces, 1);
    Json info = Json::parse(text);
    EXPECT_EQ(info["path"], "/a/photos.zip");
    EXPECT_EQ(info["format"], "ZIP");
    EXPECT_EQ(info["entries"].size(), 3001u);
    EXPECT_EQ(info["fileCount"], 3000);
    // All entries share the single top folder "photos", so the suggested destination is the
    // archive's own folder "/a".
    EXPECT_EQ(info["suggestedDir"], "/a");
    EXPECT_EQ(info["singleTopDir"], true);
}

// The answer's single-top decision agrees with the full set of top-level
// items, though the listing keeps only the first top.
TEST(Listing, SingleTopDirAsTheTopLevelItemsSay) {
    // The cases cover a backslash, leading and doubled slashes, duplicate tops, the same name as a
    // file and as a folder, and an empty list.
    const std::vector<std::vector<std::string>> cases = {
        {"a/x", "a/y"}, {"a/x", "b"},        {"a"}, {"a\\b"}, {"/a/"},    {"a", "a/"}, {"a/", "a"},
        {"//", "a/"},   {"a/", "a/b", "c/"}, {},    {"a//"},  {"a", "a"}, {"\\a\\"},
    };
    for (const auto& names : cases) {
        ArchiveListing listing;
        listing.path = "/tmp/x.zip";
        for (const auto& n : names) {
            ArchiveEntry e;
            e.name = n;
            listing.entries.push_back(e);
        }
        std::string text;
        write_listing_json(listing, [&](std::string_view piece) { text.append(piece); });
        const Json info = Json::parse(text);
        // The expected value comes from top_level_items over all names, not from the listing's own
        // result.
        const bool single = single_top_dir(top_level_items(names));
        EXPECT_EQ(info["singleTopDir"], single) << Json(names).dump();
        // When there is no single top folder, the suggestion is the archive path without its
        // extension: "/tmp/x.zip" gives "/tmp/x".
        EXPECT_EQ(info["suggestedDir"], single ? "/tmp" : "/tmp/x") << Json(names).dump();
    }
}

// Turns column blocks back into the entry objects of the full form.
std::vector<Json> entries_from_blocks(const Json& blocks) {
    // Each block holds count entries. Names are either one newline-joined string ("names") or an
    // array ("nameList"). kinds has one letter per entry, and an upper-case letter marks an
    // encrypted entry. Targets sit in an object keyed by the entry's index as text, and a missing
    // key becomes null.
    std::vector<Json> out;
    for (const Json& b : blocks) {
        const std::size_t n = b["count"];
        std::vector<std::string> names;
        if (b.contains("nameList")) {
            names = b["nameList"].get<std::vector<std::string>>();
        } else {
            std::string all = b["names"];
            std::size_t start = 0;
            for (;;) {
                // When no newline remains, find gives npos and substr takes the rest. For example,
                // "a\nb" splits into "a" and "b", and an empty string gives one empty name.
                std::size_t end = all.find('\n', start);
                names.push_back(all.substr(start, end - start));
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
        const std::string kinds = b["kinds"];
        EXPECT_EQ(names.size(), n);
        EXPECT_EQ(kinds.size(), n);
        for (std::size_t i = 0; i < n && i < names.size() && i < kinds.size(); ++i) {
            const char k = kinds[i];
            // The case is folded by hand, so only A to Z are affected; the original letter is
            // still compared in the encrypted test.
            const char lower = static_cast<char>(k >= 'A' && k <= 'Z' ? k - 'A' + 'a' : k);
            const char* kind = lower == 'f'   ? "file"
                               : lower == 'd' ? "dir"
                               : lower == 'l' ? "symlink"
                               : lower == 'h' ? "hardlink"
                                              : "other";
            Json e;
            e["name"] = names[i];
            e["size"] = b["size"][i];
            e["compressed_size"] = b["packed"][i];
            e["is_dir"] = lower == 'd';
            e["modified"] = b["modified"][i];
            e["kind"] = kind;
            // Only link kinds get a target member, matching the full form, where other kinds have
            // none.
            if (lower == 'l' || lower == 'h')
                e["target"] = b["targets"].value(std::to_string(i), Json());
            e["mode"] = b["mode"][i];
            e["encrypted"] = k != lower;
            out.push_back(e);
        }
    }
    return out;
}

// Holds ten entries: a quote, a control byte, CJK, invalid UTF-8, two links and a name with a
// newline. Encrypted flags and times are set on both a file and a folder, so every column is
// exercised.
ArchiveListing mixed_listing() {
    ArchiveListing listing;
    listing.path = "/a/b/mixed.zip";
    listing.entries = {
        entry("top/plain.txt", EntryKind::File),
        entry("top/dir/", EntryKind::Dir),
        entry("top/q\"uote\\back\x01.txt", EntryKind::File),
        entry("top/中文/报告.docx", EntryKind::File),
        entry("top/bad\xff\xfe utf8", EntryKind::Other),
        entry("top/link", EntryKind::Symlink),
        entry("top/hard", EntryKind::Hardlink),
        entry("top/unread", EntryKind::Symlink),
        entry("top/new\nline.txt", EntryKind::File),
        entry("top/last", EntryKind::File),
    };
    auto& e = listing.entries;
    e[0].size = 18446744073709551615ull;
    e[0].compressed_size = 12;
    e[0].modified = 1700000000;
    e[0].mode = 0755;
    e[0].encrypted = true;
    e[1].encrypted = true;
    e[1].modified = 1;
    e[5].target = "../t\"x";
    e[6].target = "top/plain.txt";
    e[9].size = 7;
    return listing;
}

// The compact form carries exactly what the objects of the full form carry,
// in any block size (a name with a newline turns its block into a list),
// and the same summary.
TEST(Listing, ColumnsCarryWhatTheEntryObjectsCarry) {
    const ArchiveListing listing = mixed_listing();
    std::string full;
    write_listing_json(listing, [&](std::string_view p) { full.append(p); });
    const Json expected = Json::parse(full);
    for (std::size_t block : {1u, 3u, 100u}) {
        std::string text;
        write_listing_columns(
            listing, [&](std::string_view p) { text.append(p); }, block);
        const Json info = Json::parse(text);
        // The expected block count is rounded up: 10 entries in blocks of 3 give 4 blocks, and in
        // blocks of 100 give 1.
        EXPECT_EQ(info["columns"].size(), (listing.entries.size() + block - 1) / block);
        const std::vector<Json> entries = entries_from_blocks(info["columns"]);
        ASSERT_EQ(entries.size(), expected["entries"].size()) << block;
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(entries[i], expected["entries"][i]) << "block " << block << " entry " << i;
        for (const char* key :
             {"path", "format", "fileCount", "totalUnpacked", "suggestedDir", "singleTopDir"})
            EXPECT_EQ(info[key], expected[key]) << key;
        EXPECT_EQ(info["entryCount"], listing.entries.size());
        // Only the block holding the name with a newline lists its names.
        for (const Json& b : info["columns"]) {
            const bool newline = b.contains("nameList");
            // Each block uses exactly one of the two name forms. With a block of 100, every entry
            // shares one block with the newline name, so that block must use the list.
            EXPECT_NE(newline, b.contains("names"));
            if (block == 100) {
                EXPECT_TRUE(newline);
            }
            if (block == 1) {
                const Json& name = newline ? b["nameList"][0] : b["names"];
                EXPECT_EQ(newline, name == "top/new\nline.txt");
            }
        }
    }
    // The default answer is still the full form.
    EXPECT_TRUE(expected["entries"].is_array());
}

// Progressive blocks start small, double up to the bound, follow each other
// without gaps, and the summary after them counts every entry.
TEST(Listing, ProgressiveBlocksGrowAndCoverEveryEntry) {
    ArchiveListing listing;
    listing.path = "/x/many.7z";
    for (int i = 0; i < 100; ++i) {
        ArchiveEntry e;
        e.name = "many/" + std::to_string(i);
        e.size = static_cast<std::uint64_t>(i);
        listing.entries.push_back(e);
    }
    std::vector<std::uint64_t> firsts;
    std::vector<std::size_t> sizes;
    Json blocks = Json::array();
    // Blocks start at 4 entries and double up to the bound of 16: 4, 8, then 16 five times make
    // 92, and the last block takes the remaining 8. Each first index is the sum of the sizes
    // before it.
    const Json summary = stream_listing_columns(
        listing,
        [&](std::uint64_t first, std::string text) {
            Json block = Json::parse(text);
            firsts.push_back(first);
            sizes.push_back(block["count"]);
            blocks.push_back(std::move(block));
        },
        4, 16);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 8, 16, 16, 16, 16, 16, 8}));
    EXPECT_EQ(firsts, (std::vector<std::uint64_t>{0, 4, 12, 28, 44, 60, 76, 92}));
    const auto entries = entries_from_blocks(blocks);
    ASSERT_EQ(entries.size(), 100u);
    EXPECT_EQ(entries[99]["name"], "many/99");
    EXPECT_EQ(entries[99]["size"], 99);
    // totalUnpacked is 0 + 1 + ... + 99 = 4950.
    EXPECT_EQ(summary, Json::parse(R"({"path":"/x/many.7z","format":"ZIP","entryCount":100,
        "fileCount":100,"totalUnpacked":4950,"suggestedDir":"/x","singleTopDir":true})"));
}

// Streamed and ordinary commands answer the same through both calls.
TEST(Listing, DispatcherGivesEveryAnswerBothWays) {
    Dispatcher d;
    // A tree handler registered with add and a text handler registered with add_streamed must each
    // answer through both call and call_streamed, with the same JSON.
    d.add("tree", [](const Json&, Reply reply) { reply(Json{{"a", 1}}); });
    d.add_streamed("text", [](const Json&, StreamedReply reply) {
        reply(JsonWriter([](const TextSink& sink) {
            sink("{\"a\":");
            sink("1}");
        }));
    });
    // A streamed failure reaches call as the error message.
    d.add_streamed("bad", [](const Json&, StreamedReply reply) { reply(fail("不行")); });
    for (const char* name : {"tree", "text"}) {
        Json tree;
        d.call(name, Json::object(), [&](Answer a) { tree = a.value(); });
        EXPECT_EQ(tree, (Json{{"a", 1}})) << name;
        std::string text;
        d.call_streamed(name, Json::object(), [&](StreamedAnswer a) {
            (*a)([&](std::string_view p) { text.append(p); });
        });
        EXPECT_EQ(text, R"({"a":1})") << name;
    }
    std::string error;
    d.call("bad", Json::object(), [&](Answer a) { error = a.message(); });
    EXPECT_EQ(error, "不行");
    // An unknown command fails with a message that names it.
    d.call_streamed("nope", Json::object(), [&](StreamedAnswer a) { error = a.message(); });
    EXPECT_EQ(error, "Command nope not found");
}

}  // namespace
}  // namespace sorvik
