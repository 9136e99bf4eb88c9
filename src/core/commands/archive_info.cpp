#include "core/commands/archive_info.h"

#include "engine/detect/detect.h"
#include "engine/names/smart_extract.h"

namespace sorvik {

Json archive_entry_json(const ArchiveEntry& e) {
    Json j;
    j["name"] = e.name;
    j["size"] = e.size;
    j["compressed_size"] = e.compressed_size;
    j["is_dir"] = e.is_dir;
    j["modified"] = e.modified ? Json(*e.modified) : Json(nullptr);
    return j;
}

Result<Json> open_archive_info(const std::string& path) {
    auto reader = open_reader(path);
    if (!reader) return std::move(reader).error();
    auto entries = (*reader)->list();
    if (!entries) return std::move(entries).error();

    std::vector<std::string> names;
    names.reserve(entries->size());
    std::uint64_t file_count = 0, total = 0;
    Json list = Json::array();
    for (const auto& e : *entries) {
        names.push_back(e.name);
        if (!e.is_dir) ++file_count;
        total += e.size;
        list.push_back(archive_entry_json(e));
    }
    auto items = top_level_items(names);
    Json info;
    info["path"] = path;
    info["format"] = std::string(display_name((*reader)->format()));
    info["entries"] = std::move(list);
    info["fileCount"] = file_count;
    info["totalUnpacked"] = total;
    info["suggestedDir"] = suggested_dir(archive_parent(path), archive_stem(path), items);
    info["singleTopDir"] = single_top_dir(items);
    return info;
}

}  // namespace sorvik
