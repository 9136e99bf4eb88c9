/*
 * Decides where a smart extract goes. TopLevelCollector reduces entry names to their first path
 * component and records whether each is a folder. suggested_dir combines those items with the stem
 * and parent from archive_stem and archive_parent, choosing between the parent itself and a new
 * folder under it. The collector's map keeps names unique and sorted, so items() and
 * top_level_items come out byte-ordered.
 */
#include "engine/names/smart_extract.h"

#include <map>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"

namespace sorvik {

void TopLevelCollector::add(std::string_view raw) {
    std::string name(raw);
    for (char& c : name)
        if (c == '\\') c = '/';
    std::string top;
    int segments = 0;
    std::size_t start = 0;
    // Counts non-empty segments and keeps the first: "/a//b/" gives top "a" with 2 segments. "a/"
    // is one segment but a folder by its trailing "/", and "/" alone has none and is ignored.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (end > start) {
            if (segments == 0) top = name.substr(start, end - start);
            ++segments;
        }
        start = end + 1;
    }
    if (segments == 0) return;
    const bool folder = segments > 1 || name.back() == '/';
    auto [it, inserted] = tops_.emplace(top, folder);
    // A name seen first as a file and later as a folder ("a", then "a/b") ends as a folder and is
    // never turned back into a file.
    if (!inserted && folder) it->second = true;
}

std::vector<TopLevelItem> TopLevelCollector::items() const {
    std::vector<TopLevelItem> items;
    items.reserve(tops_.size());
    for (const auto& [name, folder] : tops_) items.push_back({name, folder});
    return items;
}

std::vector<TopLevelItem> top_level_items(const std::vector<std::string>& names) {
    TopLevelCollector collector;
    for (const auto& name : names) collector.add(name);
    return collector.items();
}

std::string archive_parent(std::string_view path) {
    std::string parent = parent_path(path);
    return parent.empty() ? "." : parent;
}

std::string archive_stem(std::string_view path) {
    std::string name = file_name(path);
    // An empty stem here means there is no usable file name.
    if (name.empty() || name == "." || name == "..") return "";
    auto dot = name.rfind('.');
    // dot > 0 keeps a leading-dot name such as ".bashrc" whole.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return to_valid_utf8(name);
}

namespace {

// Unicode White_Space code points, as UTF-8.
bool strip_space_prefix(std::string_view& s, bool at_end) {
    // Removes the first table entry found at the chosen end and reports whether one was removed;
    // callers loop until none is.
    static const char* const kSpaces[] = {"\t",           "\n",           "\v",
                                          "\f",           "\r",           " ",
                                          "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                          "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
                                          "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                          "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                          "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                          "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                          "\xE3\x80\x80"};
    for (const char* sp : kSpaces) {
        std::string_view w(sp);
        if (at_end ? s.ends_with(w) : s.starts_with(w)) {
            if (at_end)
                s.remove_suffix(w.size());
            else
                s.remove_prefix(w.size());
            return true;
        }
    }
    return false;
}

}  // namespace

std::string suggested_dir(std::string_view parent, std::string_view stem,
                          const std::vector<TopLevelItem>& items) {
    // One top folder, or a lone file named as the stem, extracts straight into parent.
    if (single_top_dir(items) || lone_file_named_as_stem(stem, items)) return std::string(parent);
    std::string name(stem);
    // Characters refused in folder names become '_': "a:b" gives "a_b".
    for (char& c : name) {
        switch (c) {
            case '"':
            case '*':
            case '/':
            case ':':
            case '<':
            case '>':
            case '?':
            case '\\':
            case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    std::string_view trimmed = name;
    while (strip_space_prefix(trimmed, false)) {
    }
    while (strip_space_prefix(trimmed, true)) {
    }
    while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
    // Spaces are trimmed before dots, so "doc. " gives "doc". A stem of only spaces and dots falls
    // back to the fixed name.
    std::string folder = trimmed.empty() ? "sorvik_extract" : std::string(trimmed);
    return join_path(parent, folder);
}

bool lone_file_named_as_stem(std::string_view stem, const std::vector<TopLevelItem>& items) {
    // The stem must not be empty, so an empty stem never matches an empty-named item.
    return items.size() == 1 && !items[0].is_folder && !stem.empty() && items[0].name == stem;
}

bool single_top_dir(const std::vector<TopLevelItem>& items) {
    return items.size() == 1 && items[0].is_folder;
}

}  // namespace sorvik
