/*
 * Builds the open_archive answer as JSON text written by hand, from a listing that either holds
 * its entries or keeps a reader to walk again. Three shapes share one entry walk through for_each:
 * write_listing_json emits one object per entry, write_listing_columns emits fixed-size column
 * blocks, and stream_listing_columns passes growing blocks to a callback and returns only the
 * summary. While entries pass, TopLevel and Totals gather the counts and the single-top-folder
 * test that feed suggestedDir and singleTopDir. Strings take a fast path when they need no
 * escaping and fall back on the JSON library otherwise.
 */
#include "core/commands/archive_info.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "engine/common/utf8.h"
#include "engine/detect/detect.h"
#include "engine/names/smart_extract.h"

namespace sorvik {

namespace {

// Protocol name of an entry kind; any value outside the four named cases is reported as "other".
std::string_view kind_name(EntryKind kind) {
    switch (kind) {
        case EntryKind::File:
            return "file";
        case EntryKind::Dir:
            return "dir";
        case EntryKind::Symlink:
            return "symlink";
        case EntryKind::Hardlink:
            return "hardlink";
        case EntryKind::Other:
            break;
    }
    return "other";
}

// A reader that marks folders only by is_dir still lists them as folders.
EntryKind kind_of(const ArchiveEntry& e) {
    // is_dir overrides kind: an entry marked both File and is_dir is listed as a folder.
    return e.is_dir ? EntryKind::Dir : e.kind;
}

bool is_link(EntryKind kind) {
    return kind == EntryKind::Symlink || kind == EntryKind::Hardlink;
}

void append_number(std::string& out, std::uint64_t n) {
    // 24 bytes exceed the 20 digits of the largest uint64, so to_chars cannot run out of room.
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

// A JSON string's text without its quotes, as to_json_text writes it:
// valid UTF-8 without quotes, backslashes or control characters is copied,
// anything else goes through the JSON library (escapes, invalid UTF-8).
void append_string_body(std::string& out, std::string_view s) {
    // ascii stays true only while every byte is below 0x80; then the UTF-8 check is skipped. The
    // scan stops at the first byte that needs an escape.
    bool ascii = true;
    bool plain = true;
    for (unsigned char c : s) {
        if (c < 0x20 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
        ascii = ascii && c < 0x80;
    }
    if (plain && (ascii || is_valid_utf8(s))) {
        out.append(s);
        return;
    }
    // The library always writes the string with its surrounding quotes, so one character is
    // dropped from each end. Example: a\"b becomes "a\\\"b" and a\\\"b is appended.
    const std::string text = to_json_text(Json(std::string(s)));
    out.append(text, 1, text.size() - 2);
}

void append_string(std::string& out, std::string_view s) {
    out += '"';
    append_string_body(out, s);
    out += '"';
}

// What the smart-extract decision needs of the top-level items: whether
// there is exactly one and it is a folder. Only the first top is kept, so
// a flat listing of a million files holds no set of a million names.
class TopLevel {
public:
    // Example: "docs//a.txt" gives top "docs", and rest stops at 'a' short of the end, so it is a
    // folder. "readme" ends with end at the size, so it is not a folder. "docs/" is a folder
    // through the trailing separator. "/" alone is ignored.
    void add(std::string_view name) {
        // Once a second top name is seen nothing can change the answer, so later names are not
        // even split.
        if (many_) return;
        // The first non-empty component ("/" and "\\" both separate).
        std::size_t start = 0;
        while (start < name.size() && is_sep(name[start])) ++start;
        if (start == name.size()) return;
        std::size_t end = start;
        while (end < name.size() && !is_sep(name[end])) ++end;
        std::size_t rest = end;
        while (rest < name.size() && is_sep(name[rest])) ++rest;
        const bool folder = rest < name.size() || end < name.size();
        const std::string_view top = name.substr(start, end - start);
        // The same top seen again only widens folderness: "a" then "a/x" leaves one item "a" that
        // is a folder.
        if (!first_) {
            first_ = TopLevelItem{std::string(top), folder};
        } else if (first_->name == top) {
            first_->is_folder = first_->is_folder || folder;
        } else {
            many_ = true;
        }
    }
    // One item, or two standing for "more than one".
    std::vector<TopLevelItem> items() const {
        std::vector<TopLevelItem> items;
        if (first_) items.push_back(*first_);
        // The nameless second item stands for "more than one"; only the count of items and the
        // first one matter to the decision.
        if (many_) items.push_back(TopLevelItem{"", false});
        return items;
    }

private:
    static bool is_sep(char c) { return c == '/' || c == '\\'; }
    std::optional<TopLevelItem> first_;
    bool many_ = false;
};

}  // namespace

// With a reader, its walk status is returned; the stored-entries path always succeeds.
Status ArchiveListing::for_each(const EntryVisitor& visit) const {
    if (reader) return reader->visit_listing(visit);
    for (const auto& e : entries) visit(e);
    return {};
}

// The reader opened here is kept only when it walks its listing; otherwise its entries are listed
// once into the vector.
Result<ArchiveListing> list_archive(const std::string& path, const Password& password) {
    auto opened = open_reader(path, password);
    if (!opened) return std::move(opened).error();
    ArchiveListing listing;
    listing.path = path;
    listing.format = (*opened)->format();
    if ((*opened)->walks_listing()) {
        listing.reader = std::move(*opened);
        return listing;
    }
    auto entries = (*opened)->list();
    if (!entries) return std::move(entries).error();
    listing.entries = std::move(*entries);
    return listing;
}

// The tree form of the object that append_entry_json writes as text; an empty target of a link
// becomes null, and non-links get no target member.
Json archive_entry_json(const ArchiveEntry& e) {
    Json j;
    j["name"] = e.name;
    j["size"] = e.size;
    j["compressed_size"] = e.compressed_size;
    j["is_dir"] = e.is_dir;
    j["modified"] = e.modified ? Json(*e.modified) : Json(nullptr);
    j["kind"] = std::string(kind_name(kind_of(e)));
    if (is_link(kind_of(e))) j["target"] = e.target.empty() ? Json(nullptr) : Json(e.target);
    j["mode"] = e.mode ? Json(*e.mode) : Json(nullptr);
    j["encrypted"] = e.encrypted;
    return j;
}

// Members, order and null rules match archive_entry_json and must be kept in step with it.
void append_entry_json(std::string& out, const ArchiveEntry& e) {
    out += "{\"name\":";
    append_string(out, e.name);
    out += ",\"size\":";
    append_number(out, e.size);
    out += ",\"compressed_size\":";
    append_number(out, e.compressed_size);
    out += e.is_dir ? ",\"is_dir\":true" : ",\"is_dir\":false";
    out += ",\"modified\":";
    if (e.modified)
        append_number(out, *e.modified);
    else
        out += "null";
    out += ",\"kind\":\"";
    out += kind_name(kind_of(e));
    out += '"';
    if (is_link(kind_of(e))) {
        out += ",\"target\":";
        if (e.target.empty())
            out += "null";
        else
            append_string(out, e.target);
    }
    out += ",\"mode\":";
    if (e.mode)
        append_number(out, *e.mode);
    else
        out += "null";
    out += e.encrypted ? ",\"encrypted\":true}" : ",\"encrypted\":false}";
}

void write_listing_json(const ArchiveListing& listing, const TextSink& sink) {
    // Text is handed to the sink whenever the buffer passes 64 KiB; the extra reserve leaves room
    // for the entry that crosses the mark.
    constexpr std::size_t kPiece = 64 * 1024;
    std::string out;
    out.reserve(kPiece + 4096);
    out += "{\"path\":";
    append_string(out, listing.path);
    out += ",\"format\":";
    append_string(out, display_name(listing.format));
    out += ",\"entries\":[";
    TopLevel tops;
    std::uint64_t file_count = 0, total = 0;
    bool first = true;
    // A reader that walks its listing does not fail after opening; should
    // one, the entries written so far still close as a whole answer.
    (void)listing.for_each([&](const ArchiveEntry& e) {
        tops.add(e.name);
        // fileCount counts every non-folder, links and others included, while totalUnpacked adds
        // the size of every entry.
        if (!e.is_dir) ++file_count;
        total += e.size;
        if (!first) out += ',';
        first = false;
        append_entry_json(out, e);
        if (out.size() >= kPiece) {
            sink(out);
            out.clear();
        }
    });
    auto items = tops.items();
    out += "],\"fileCount\":";
    append_number(out, file_count);
    out += ",\"totalUnpacked\":";
    append_number(out, total);
    out += ",\"suggestedDir\":";
    append_string(out,
                  suggested_dir(archive_parent(listing.path), archive_stem(listing.path), items));
    // Closes the object opened at "{\"path\"", leaving the last piece to the final sink call.
    out += single_top_dir(items) ? ",\"singleTopDir\":true}" : ",\"singleTopDir\":false}";
    sink(out);
}

namespace {

char kind_letter(const ArchiveEntry& e) {
    char c = 'o';
    switch (kind_of(e)) {
        case EntryKind::File:
            c = 'f';
            break;
        case EntryKind::Dir:
            c = 'd';
            break;
        case EntryKind::Symlink:
            c = 'l';
            break;
        case EntryKind::Hardlink:
            c = 'h';
            break;
        case EntryKind::Other:
            break;
    }
    // Encrypted entries get the upper-case letter, for example 'f' becomes 'F' and 'o' becomes
    // 'O'.
    return e.encrypted ? static_cast<char>(c - 'a' + 'A') : c;
}

// What the listing's summary needs, gathered while its entries go by.
struct Totals {
    TopLevel tops;
    // entries counts folders too; files counts non-folders only.
    std::uint64_t entries = 0, files = 0, unpacked = 0;
    void add(const ArchiveEntry& e) {
        tops.add(e.name);
        ++entries;
        if (!e.is_dir) ++files;
        unpacked += e.size;
    }
};

}  // namespace

void ColumnBlock::add(const ArchiveEntry& e) {
    // The columns are appended in lockstep, so the i-th member of every column belongs to the i-th
    // entry of the block; the first entry takes no comma.
    const char* sep = count_ == 0 ? "" : ",";
    names_.push_back(e.name);
    kinds_ += kind_letter(e);
    size_ += sep;
    append_number(size_, e.size);
    packed_ += sep;
    append_number(packed_, e.compressed_size);
    modified_ += sep;
    if (e.modified)
        append_number(modified_, *e.modified);
    else
        modified_ += "null";
    mode_ += sep;
    if (e.mode)
        append_number(mode_, *e.mode);
    else
        mode_ += "null";
    // Only links get a target, keyed by their index within the block: a symlink as the third entry
    // adds "2":"target". Its comma is decided by targets_ being empty, not by count_.
    if (is_link(kind_of(e))) {
        if (!targets_.empty()) targets_ += ',';
        targets_ += '"';
        append_number(targets_, count_);
        targets_ += "\":";
        if (e.target.empty())
            targets_ += "null";
        else
            append_string(targets_, e.target);
    }
    ++count_;
}

std::string ColumnBlock::take() {
    std::string out;
    // 256 covers the fixed keys and 4 per name covers quotes and separators; names that grow by
    // escaping can still exceed the reserve.
    std::size_t length = 256 + kinds_.size() + size_.size() + packed_.size() + modified_.size() +
                         mode_.size() + targets_.size();
    bool newline = false;
    for (const auto& n : names_) {
        length += n.size() + 4;
        newline = newline || n.find('\n') != std::string::npos;
    }
    out.reserve(length);
    out += "{\"count\":";
    append_number(out, count_);
    // A name that holds a newline would break the "\n" join, so the whole block falls back to an
    // array of strings.
    if (newline) {
        out += ",\"nameList\":[";
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (i > 0) out += ',';
            append_string(out, names_[i]);
        }
        out += ']';
    } else {
        out += ",\"names\":\"";
        for (std::size_t i = 0; i < names_.size(); ++i) {
            // The two-character JSON escape is appended, so the decoded string splits on real
            // newlines.
            if (i > 0) out += "\\n";
            append_string_body(out, names_[i]);
        }
        out += '"';
    }
    out += ",\"kinds\":\"";
    out += kinds_;
    out += "\",\"size\":[";
    out += size_;
    out += "],\"packed\":[";
    out += packed_;
    out += "],\"modified\":[";
    out += modified_;
    out += "],\"mode\":[";
    out += mode_;
    out += "],\"targets\":{";
    out += targets_;
    out += "}}";
    *this = ColumnBlock();
    return out;
}

namespace {

// Writes the summary members and the closing brace; the caller must already have opened the object
// with append_head and a comma.
void append_summary(std::string& out, const ArchiveListing& listing, const Totals& t) {
    auto items = t.tops.items();
    out += "\"entryCount\":";
    append_number(out, t.entries);
    out += ",\"fileCount\":";
    append_number(out, t.files);
    out += ",\"totalUnpacked\":";
    append_number(out, t.unpacked);
    out += ",\"suggestedDir\":";
    append_string(out,
                  suggested_dir(archive_parent(listing.path), archive_stem(listing.path), items));
    out += single_top_dir(items) ? ",\"singleTopDir\":true}" : ",\"singleTopDir\":false}";
}

void append_head(std::string& out, const ArchiveListing& listing) {
    out += "{\"path\":";
    append_string(out, listing.path);
    out += ",\"format\":";
    append_string(out, display_name(listing.format));
}

}  // namespace

void write_listing_columns(const ArchiveListing& listing, const TextSink& sink, std::size_t block) {
    // A zero block size is taken as one entry per block.
    if (block == 0) block = 1;
    std::string out;
    append_head(out, listing);
    out += ",\"columns\":[";
    Totals totals;
    ColumnBlock columns;
    bool first = true;
    // The first sink call carries the head, "[" and the first block; each later one carries a
    // comma and one block. Example with 3 entries and block 2: head with 2 entries, then 1 entry,
    // then "]," and the summary.
    auto flush = [&] {
        if (!first) out += ',';
        first = false;
        out += columns.take();
        sink(out);
        out.clear();
    };
    (void)listing.for_each([&](const ArchiveEntry& e) {
        totals.add(e);
        columns.add(e);
        if (columns.size() >= block) flush();
    });
    // A partly filled last block is still sent; with no entries at all, the head, "]," and the
    // summary go out in the single final call.
    if (columns.size() > 0) flush();
    out += "],";
    append_summary(out, listing, totals);
    sink(out);
}

Json stream_listing_columns(const ArchiveListing& listing, const BlockSink& on_block,
                            std::size_t first_block, std::size_t max_block) {
    // Block sizes double after each flush up to max_block, which is raised to at least the first
    // size. With 1024 and 65536, blocks start at entries 0, 1024, 3072, 7168 and so on.
    std::size_t block = first_block == 0 ? 1 : first_block;
    max_block = std::max(max_block, block);
    Totals totals;
    ColumnBlock columns;
    std::uint64_t first = 0;
    auto flush = [&] {
        const std::size_t n = columns.size();
        on_block(first, columns.take());
        first += n;
        block = std::min(block * 2, max_block);
    };
    (void)listing.for_each([&](const ArchiveEntry& e) {
        totals.add(e);
        columns.add(e);
        if (columns.size() >= block) flush();
    });
    if (columns.size() > 0) flush();
    std::string out;
    append_head(out, listing);
    out += ',';
    append_summary(out, listing, totals);
    // The summary is written with the same helpers as the text forms and then parsed; with
    // exceptions off, text that fails to parse yields a discarded value instead of throwing.
    return Json::parse(out, nullptr, /*allow_exceptions=*/false);
}

// Gathers every piece of write_listing_json into one string and parses it into a tree, so the
// whole listing is held twice for a moment.
Result<Json> open_archive_info(const std::string& path, const Password& password) {
    auto listing = list_archive(path, password);
    if (!listing) return std::move(listing).error();
    std::string text;
    write_listing_json(*listing, [&text](std::string_view piece) { text.append(piece); });
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace sorvik
