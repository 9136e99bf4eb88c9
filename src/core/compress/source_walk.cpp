/*
 * Walks a source folder depth-first for the archive writers, and derives entry names from paths.
 * SourceWalk keeps a stack of fully listed folder levels plus one pending folder: a folder entry
 * is returned first and only listed on the following next() call, so its children come straight
 * after it. Children are examined with lstat, so links are reported as links and never descended
 * into. A child whose device and inode match the skip identity is left out, and each child's name
 * passes through entry_name_text.
 */
#include "core/compress/source_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"

namespace sorvik {

namespace {

// The message for a folder that cannot be opened or read, with the system's text for the errno
// value.
std::string walk_error(const std::string& path, int err) {
    return "IO error for operation on " + path + ": " + system_error_text(err);
}

}  // namespace

// Device and inode of an open descriptor; the tar writer passes its output descriptor so the walk
// can leave the archive itself out. nullopt when fstat fails.
std::optional<FileIdentity> identity_of_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

// Splits on '/' and keeps the last part that is neither empty nor ".". Example: "a/b/./" gives
// "b"; "", "/" and "." give nothing, and so does a path whose last such part is "..", which the
// tar writer reports as an invalid source.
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

// Follows links (stat), unlike is_real_folder below (lstat): a link to a folder counts as a folder
// here only.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_folder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<WalkEntry> source_entry(const std::string& path, const std::string& name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    WalkEntry e;
    e.name = name;
    e.path = path;
    e.is_dir = S_ISDIR(st.st_mode);
    e.is_link = S_ISLNK(st.st_mode);
    e.mode = st.st_mode;
    // A link's size is the length of its target text; folders and special files keep the default
    // size.
    if (S_ISREG(st.st_mode) || e.is_link) e.size = static_cast<std::uint64_t>(st.st_size);
    return e;
}

// Repairs invalid UTF-8 first, then turns backslashes into slashes. Example: "a\b" becomes "a/b",
// but "..\x" would become "../x", whose ".." part makes the function return the repaired text with
// its backslashes.
std::string entry_name_text(std::string_view raw) {
    const std::string text = to_valid_utf8(raw);
    std::string out = text;
    for (char& c : out)
        if (c == '\\') c = '/';
    // A file named "..\x" must not become an entry that climbs out of its
    // folder ("../x"): such a name keeps its backslashes.
    std::size_t i = 0;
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
    : root_(std::move(root)), root_name_(std::move(root_name)), skip_(skip) {}

// Reads the whole listing before pushing the level and closes the DIR at once, so at most one
// directory handle is open however deep the walk goes. Each child keeps its d_type as a fallback
// for a later failed lstat.
Status SourceWalk::open_level(const std::string& path, const std::string& name) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return fail(walk_error(path, errno));
    Level level;
    level.path = path;
    level.name = name;
    for (;;) {
        // readdir returns null both at the end and on failure; clearing errno first is the only
        // way to tell them apart.
        errno = 0;
        struct dirent* d = ::readdir(dir);
        if (!d) {
            int err = errno;
            ::closedir(dir);
            if (err != 0) return fail(walk_error(path, err));
            break;
        }
        std::string_view n(d->d_name);
        if (n == "." || n == "..") continue;
        level.children.push_back({std::string(n), d->d_type});
    }
    stack_.push_back(std::move(level));
    return {};
}

// Returns an empty optional when the walk is done and an error when a folder cannot be opened. The
// first call yields the root under root_name_, with its mode from stat (following a link, as
// is_folder does); the mode stays at its default if stat fails.
Result<std::optional<WalkEntry>> SourceWalk::next() {
    if (!started_) {
        started_ = true;
        WalkEntry root;
        root.name = root_name_;
        root.is_dir = true;
        root.path = root_;
        struct stat st {};
        if (::stat(root_.c_str(), &st) == 0) root.mode = st.st_mode;
        // The root is only marked pending here, so its listing, and any error from it, comes on
        // the next call, after the caller has seen the root.
        pending_dir_ = root;
        return std::optional<WalkEntry>(std::move(root));
    }
    for (;;) {
        if (pending_dir_) {
            WalkEntry dir = std::move(*pending_dir_);
            pending_dir_.reset();
            auto st = open_level(dir.path, dir.name);
            if (!st) return std::move(st).error();
        }
        if (stack_.empty()) return std::optional<WalkEntry>();
        Level& level = stack_.back();
        // A finished level is dropped and the loop goes on with its parent's next child.
        if (level.index >= level.children.size()) {
            stack_.pop_back();
            continue;
        }
        const Child& child = level.children[level.index++];
        WalkEntry e;
        e.path = join_path(level.path, child.raw);
        std::string shown = entry_name_text(child.raw);
        // Names nest on the parent's name, so a child "b" of the root named "a" becomes "a/b";
        // with an empty level name the child's own name stands alone.
        e.name = level.name.empty() ? shown : level.name + "/" + shown;

        struct stat st {};
        bool have_stat = ::lstat(e.path.c_str(), &st) == 0;
        if (!have_stat) {
            // The entry vanished (or cannot be examined) after the folder was
            // listed: take the listing's view; opening it reports the error.
            e.is_dir = child.type == DT_DIR;
        } else if (S_ISLNK(st.st_mode)) {
            // A link is stored as a link: its target is its data.
            e.is_link = true;
            e.mode = st.st_mode;
            e.size = static_cast<std::uint64_t>(st.st_size);
        } else {
            e.is_dir = S_ISDIR(st.st_mode);
            e.mode = st.st_mode;
            // The skipped entry is not returned; continue moves to the next child of the same
            // level.
            if (skip_ && FileIdentity{st.st_dev, st.st_ino} == *skip_) continue;
            if (S_ISREG(st.st_mode)) e.size = static_cast<std::uint64_t>(st.st_size);
        }
        // A folder is listed on the next call, so its contents follow it before its later
        // siblings.
        if (e.is_dir) pending_dir_ = e;
        return std::optional<WalkEntry>(std::move(e));
    }
}

}  // namespace sorvik
