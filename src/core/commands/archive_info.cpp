#include "core/commands/archive_info.h"

#include <charconv>
#include <optional>

#include "engine/common/utf8.h"
#include "engine/detect/detect.h"
#include "engine/names/smart_extract.h"

namespace sorvik {

namespace {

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
    return e.is_dir ? EntryKind::Dir : e.kind;
}

bool is_link(EntryKind kind) {
    return kind == EntryKind::Symlink || kind == EntryKind::Hardlink;
}

void append_number(std::string& out, std::uint64_t n) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

// A JSON string as to_json_text writes it: valid UTF-8 without quotes,
// backslashes or control characters is copied, anything else goes through
// the JSON library (escapes, invalid UTF-8).
void append_string(std::string& out, std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s) {
        if (c < 0x20 || c == '"' || c == '\\') {
            out += to_json_text(Json(std::string(s)));
            return;
        }
        ascii = ascii && c < 0x80;
    }
    if (!ascii && !is_valid_utf8(s)) {
        out += to_json_text(Json(std::string(s)));
        return;
    }
    out += '"';
    out.append(s);
    out += '"';
}

// What the smart-extract decision needs of the top-level items: whether
// there is exactly one and it is a folder. Only the first top is kept, so
// a flat listing of a million files holds no set of a million names.
class TopLevel {
public:
    void add(std::string_view name) {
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
        if (many_) items.push_back(TopLevelItem{"", false});
        return items;
    }

private:
    static bool is_sep(char c) { return c == '/' || c == '\\'; }
    std::optional<TopLevelItem> first_;
    bool many_ = false;
};

}  // namespace

Status ArchiveListing::for_each(const EntryVisitor& visit) const {
    if (reader) return reader->visit_listing(visit);
    for (const auto& e : entries) visit(e);
    return {};
}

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
    out += single_top_dir(items) ? ",\"singleTopDir\":true}" : ",\"singleTopDir\":false}";
    sink(out);
}

Result<Json> open_archive_info(const std::string& path, const Password& password) {
    auto listing = list_archive(path, password);
    if (!listing) return std::move(listing).error();
    std::string text;
    write_listing_json(*listing, [&text](std::string_view piece) { text.append(piece); });
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace sorvik
