/*
 * Derives the names the command line proposes for outputs: a default archive name from the input
 * paths, a free numbered destination path, an absolute lexically tidied path, and an lstat-based
 * existence check. unique_dest_path takes its existence test as a callback, so entry_exists or any
 * other predicate can be passed in.
 */
#include "cli/naming.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "engine/common/fs.h"
#include "engine/pack/private_output.h"

namespace sorvik::cli {

namespace {

// The page's baseName: the last component, ignoring trailing separators.
std::string base_name(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Only trailing slashes are stripped and a lone "/" is kept, so file_name sees "a/b" for
    // "a/b/" and gives "b".
    return file_name(path);
}

}  // namespace

std::string default_archive_name(const std::vector<std::string>& paths) {
    if (paths.empty()) return "新建压缩包";
    if (paths.size() == 1) {
        std::string name = base_name(paths[0]);
        auto dot = name.rfind('.');
        // dot > 0 keeps a leading-dot name whole (".bashrc"); "x.tar.gz" gives "x.tar"; "a." and
        // "a.." stay whole because nothing but dots follows the last dot.
        if (dot != std::string::npos && dot + 1 < name.size() &&
            name.find_first_not_of('.', dot + 1) != std::string::npos && dot > 0)
            return name.substr(0, dot);
        return name;
    }
    std::string first = paths[0];
    while (first.size() > 1 && first.back() == '/') first.pop_back();
    // The folder holding the first path names the archive, e.g. {"/home/u/pics/a.jpg", ...} gives
    // "pics"; the trailing slash is removed first so "pics/" itself is the item and its parent is
    // used.
    std::string parent = base_name(parent_path(first));
    if (parent.empty() || parent == "." || parent == "/") return "新建压缩包";
    return parent;
}

std::string unique_dest_path(const std::string& path,
                             const std::function<bool(const std::string&)>& exists) {
    if (!exists(path)) return path;
    for (unsigned d = 2; d <= 999; ++d) {
        std::string candidate = numbered_path(path, d);
        if (!exists(candidate)) return candidate;
    }
    // Once numbers 2 to 999 are all taken, the suffix is milliseconds modulo 10^9, and that
    // candidate is not checked with exists.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return numbered_path(path, static_cast<unsigned>(ms % 1000000000));
}

std::string absolute_path(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    // If the absolute form cannot be built, the path as given is normalised instead.
    if (ec) p = fs::path(path);
    std::string out = p.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool entry_exists(const std::string& path) {
    struct stat st {};
    // lstat rather than stat, so a dangling symlink counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace sorvik::cli
