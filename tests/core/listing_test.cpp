// The open_archive listing as JSON text, written entry by entry.
#include <gtest/gtest.h>

#include "core/commands/archive_info.h"
#include "core/commands/core.h"
#include "engine/names/smart_extract.h"
#include "test_support.h"

namespace sorvik {
namespace {

// The hand-written text must be exactly what the JSON library writes for the
// same object: names with quotes, control characters, CJK, invalid UTF-8.
TEST(Listing, EntryTextMatchesTheJsonLibrary) {
    auto entry = [](std::string name, EntryKind kind) {
        ArchiveEntry e;
        e.name = std::move(name);
        e.kind = kind;
        e.is_dir = kind == EntryKind::Dir;
        return e;
    };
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
    entries[0].size = 18446744073709551615ull;
    entries[0].compressed_size = 12;
    entries[0].modified = 1700000000;
    entries[0].mode = 0755;
    entries[0].encrypted = true;
    entries[5].target = "../t\"x";
    entries[6].target = "plain/file.txt";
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
    EXPECT_TRUE(archive_entry_json(entries[1])["mode"].is_null());
    EXPECT_EQ(archive_entry_json(entries[5])["target"], "../t\"x");
    EXPECT_EQ(archive_entry_json(entries[4])["kind"], "other");
    EXPECT_TRUE(archive_entry_json(entries[7])["target"].is_null());

    // The whole object, in pieces, parses to the seven members.
    ArchiveListing listing;
    listing.path = "/a/photos.zip";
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
    EXPECT_EQ(info["suggestedDir"], "/a");
    EXPECT_EQ(info["singleTopDir"], true);
}

// The answer's single-top decision agrees with the full set of top-level
// items, though the listing keeps only the first top.
TEST(Listing, SingleTopDirAsTheTopLevelItemsSay) {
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
        const bool single = single_top_dir(top_level_items(names));
        EXPECT_EQ(info["singleTopDir"], single) << Json(names).dump();
        EXPECT_EQ(info["suggestedDir"], single ? "/tmp" : "/tmp/x") << Json(names).dump();
    }
}

// Streamed and ordinary commands answer the same through both calls.
TEST(Listing, DispatcherGivesEveryAnswerBothWays) {
    Dispatcher d;
    d.add("tree", [](const Json&, Reply reply) { reply(Json{{"a", 1}}); });
    d.add_streamed("text", [](const Json&, StreamedReply reply) {
        reply(JsonWriter([](const TextSink& sink) {
            sink("{\"a\":");
            sink("1}");
        }));
    });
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
    d.call_streamed("nope", Json::object(), [&](StreamedAnswer a) { error = a.message(); });
    EXPECT_EQ(error, "Command nope not found");
}

}  // namespace
}  // namespace sorvik
