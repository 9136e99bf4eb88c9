// Smart extract: where an archive goes when the user just says "extract".
// An archive whose content sits under one top folder goes beside the archive;
// any other into a new folder named after the archive. An archive holding
// nothing but one file named as the folder would be ("notes.txt" in
// "notes.txt.gz", as every single-file stream is) goes beside it too, as
// gunzip puts it: never "notes.txt/notes.txt".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik {

struct TopLevelItem {
    std::string name;
    bool is_folder = false;
};

// One item per distinct first path component, ordered byte-wise.
std::vector<TopLevelItem> top_level_items(const std::vector<std::string>& names);

// The same, one name at a time (no copy of every name is kept).
class TopLevelCollector {
public:
    void add(std::string_view name);
    std::vector<TopLevelItem> items() const;

private:
    std::map<std::string, bool, std::less<>> tops_;  // name -> is folder
};

// The archive path's folder; "." when the path has none.
std::string archive_parent(std::string_view path);

// The archive's file name without its last extension ("x.tar" for "x.tar.gz").
std::string archive_stem(std::string_view path);

std::string suggested_dir(std::string_view parent, std::string_view stem,
                          const std::vector<TopLevelItem>& items);

// Exactly one item, a file, named `stem`: the folder would only hold a file
// of its own name.
bool lone_file_named_as_stem(std::string_view stem, const std::vector<TopLevelItem>& items);

// Exactly one item and it is a folder.
bool single_top_dir(const std::vector<TopLevelItem>& items);

}  // namespace sorvik
