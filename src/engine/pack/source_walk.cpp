/*
 * Turns a chosen folder into archive entries, one per call of SourceWalk::next(), along with
 * helpers that examine a path, take a source path apart and make archive names. examine_entry
 * fills each WalkEntry with a statx result converted into a struct stat, so writers read ordinary
 * stat fields. The walk keeps a stack of Levels, each a folder's full listing and a cursor into
 * it. pending_dir_ holds a folder just returned, so that the next call lists it before moving on,
 * which gives pre-order.
 */
#include "engine/pack/source_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"

namespace sorvik {

bool examine_entry(const std::string& path, bool follow, WalkEntry& e) {
    struct statx sx {};
    const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    // STATX_BTIME is only requested; the call still succeeds on file systems that do not keep a
    // creation time.
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return false;
    struct stat& st = e.st;
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    // Cleared first so an entry that is examined again does not keep a birth time from an earlier
    // call.
    e.birth.reset();
    if (sx.stx_mask & STATX_BTIME) e.birth = timespec{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    e.examined = true;
    e.mode = st.st_mode;
    e.is_dir = S_ISDIR(st.st_mode);
    e.is_link = S_ISLNK(st.st_mode);
    // For a link, st_size is the length of its target; folders and special files count 0.
    e.size = S_ISREG(st.st_mode) || e.is_link ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
}

std::optional<FileIdentity> identity_of_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

// Example: "a/b/./" splits into "a", "b", "." and "", so the last kept part is "b"; "a/.." ends in
// ".." and "/" has no parts, so both give no name.
SourceName source_name(std::string_view path) {
    std::string_view last;
    bool any = false;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") {
            last = part;
            any = true;
        }
        i = j + 1;
    }
    if (!any || last == "..") return {};
    return {std::string(last)};
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_folder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<WalkEntry> source_entry(const std::string& path, const std::string& name) {
    WalkEntry e;
    e.name = name;
    e.path = path;
    if (!examine_entry(path, false, e)) return std::nullopt;
    return e;
}

std::string entry_name_text(std::string_view raw) {
    const std::string text = to_valid_utf8(raw);
    std::string out = text;
    for (char& c : out)
        if (c == '\\') c = '/';
    // A file named "..\x" must not become an entry that climbs out of its
    // folder ("../x"): such a name keeps its backslashes.
    std::size_t i = 0;
    // The <= also visits an empty final part, and the loop ends because i then passes the size.
    // Example: "..\x" becomes "../x", whose first part ".." sends back the backslash form.
    while (i <= out.size()) {
        std::size_t j = out.find('/', i);
        if (j == std::string::npos) j = out.size();
        std::string_view part(out.data() + i, j - i);
        if (part == "." || part == "..") return text;
        i = j + 1;
    }
    return out;
}

SourceWalk::SourceWalk(std::string root, std::string root_name, std::optional<FileIdentity> skip)
    : root_(std::move(root)), root_name_(std::move(root_name)) {
    if (skip) skip_.push_back(*skip);
}

SourceWalk::SourceWalk(std::string root, std::string root_name, std::vector<FileIdentity> skip)
    : root_(std::move(root)), root_name_(std::move(root_name)), skip_(std::move(skip)) {}

// The whole listing is read and the directory closed before the level is pushed, so no descriptor
// stays open across deeper levels. errno is zeroed so a null from readdir can tell the end of the
// listing apart from a failure.
Status SourceWalk::open_level(const std::string& path, const std::string& name) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return system_failure(errno, path);
    Level level;
    level.path = path;
    level.name = name;
    for (;;) {
        errno = 0;
        struct dirent* d = ::readdir(dir);
        if (!d) {
            int err = errno;
            ::closedir(dir);
            if (err != 0) return system_failure(err, path);
            break;
        }
        std::string_view n(d->d_name);
        if (n == "." || n == "..") continue;
        level.children.push_back({std::string(n), d->d_type});
    }
    stack_.push_back(std::move(level));
    return {};
}

Result<std::optional<WalkEntry>> SourceWalk::next() {
    if (!started_) {
        started_ = true;
        WalkEntry root;
        root.name = root_name_;
        root.is_dir = true;
        root.path = root_;
        // The root is the folder the user chose, even through a link.
        (void)examine_entry(root_, true, root);
        // Set again because examine_entry overwrites is_dir from what it found at the path.
        root.is_dir = true;
        pending_dir_ = root;
        return std::optional<WalkEntry>(std::move(root));
    }
    for (;;) {
        // The folder returned by the previous call is listed only now, after its own entry, so its
        // children follow it.
        if (pending_dir_) {
            WalkEntry dir = std::move(*pending_dir_);
            pending_dir_.reset();
            auto st = open_level(dir.path, dir.name);
            if (!st) return std::move(st).error();
        }
        if (stack_.empty()) return std::optional<WalkEntry>();
        Level& level = stack_.back();
        // An exhausted level is dropped and the loop resumes at the parent's cursor.
        if (level.index >= level.children.size()) {
            stack_.pop_back();
            continue;
        }
        const Child& child = level.children[level.index++];
        WalkEntry e;
        e.path = join_path(level.path, child.raw);
        std::string shown = entry_name_text(child.raw);
        e.name = level.name.empty() ? shown : level.name + "/" + shown;

        if (!examine_entry(e.path, false, e)) {
            // The entry vanished (or cannot be examined) after the folder was
            // listed: take the listing's view; opening it reports the error.
            e.is_dir = child.type == DT_DIR;
        } else if (!e.is_link && std::find(skip_.begin(), skip_.end(),
                                           FileIdentity{e.st.st_dev, e.st.st_ino}) != skip_.end()) {
            // A skipped entry is neither returned nor descended into; links are never skipped,
            // since their identity is the link's own.
            continue;
        }
        if (e.is_dir) pending_dir_ = e;
        return std::optional<WalkEntry>(std::move(e));
    }
}

}  // namespace sorvik
