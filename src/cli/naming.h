// Names the command line proposes: the archive name for `compress` without
// --output (the same proposal as the app's compress view) and the absolute,
// tidied form of paths given on the command line.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sorvik::cli {

// The proposed archive name without extension. One path: its file name
// without a final extension (a last "." followed by at least one character
// other than "."), or the whole file name when nothing would be left. Several
// paths: the name of the first path's folder, or "新建压缩包" when that folder
// has no name.
std::string default_archive_name(const std::vector<std::string>& paths);

// The path itself when `exists` says it is free, else the first free
// "{stem} ({d}){ext}" for d = 2..999, else one numbered with the current time
// in milliseconds. The extension starts at the last "." of the file name.
std::string unique_dest_path(const std::string& path,
                             const std::function<bool(const std::string&)>& exists);

// The path made absolute against the working folder and tidied lexically:
// "." and ".." resolved, repeated and trailing "/" removed ("/" stays "/").
std::string absolute_path(const std::string& path);

// True when something (even a dangling link) is at the path.
bool entry_exists(const std::string& path);

}  // namespace sorvik::cli
