// The source walk of compression: turns the chosen files and folders into
// archive entries (name, kind, path on disk), in the order they are written.
//
// A folder source is walked in pre-order: the folder itself first, then each
// folder before its contents, entries in the order the file system lists
// them (nothing sorted, nothing filtered, no depth limit). Symbolic links are
// never followed: they become link entries (the archive stores the link's
// target as its data). Hard links are ordinary files, each stored whole
// (the tar formats store later names of one file as hard links).
//
// Each entry is examined once, here: its type, mode, owner, size, identity
// and times travel with it to every writer, which never looks at the file's
// metadata again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"

namespace sorvik {

struct WalkEntry {
    std::string name;  // relative, "/" separators, no trailing "/"
    bool is_dir = false;
    std::string path;        // on disk
    std::uint64_t size = 0;  // recorded at walk time (0 when unknown)
    bool is_link = false;    // a symbolic link, not followed
    std::uint32_t mode = 0;  // st_mode at walk time (type and permissions), 0 when unknown
    // Everything the walk learnt of the entry (links not followed, except a
    // folder given as the root); `st` is all zeros when it was not examined.
    bool examined = false;
    struct stat st {};
    std::optional<struct timespec> birth;  // creation time, where the file system keeps it
};

// Examines `path` (a link itself when `follow` is false) into `e`: its stat,
// birth time, and the mode and size fields. False (errno set) when it
// cannot be examined.
bool examine_entry(const std::string& path, bool follow, WalkEntry& e);

// The entry for one source given by the user (a file, a folder or a link,
// never followed), or nothing when it cannot be examined.
std::optional<WalkEntry> source_entry(const std::string& path, const std::string& name);

// Identifies one file on disk (device and inode).
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of_fd(int fd);

// A source path taken apart lexically: "." components and repeated or
// trailing "/" are ignored.
struct SourceName {
    // The last component, unless the path ends in ".." or has none ("/", "").
    std::optional<std::string> final_name;
};
SourceName source_name(std::string_view path);

// True when the path names a folder, following a link.
bool is_folder(const std::string& path);

// True when the path names a folder itself (a link to one is not).
bool is_real_folder(const std::string& path);

// An archive name from a file-system name: invalid UTF-8 sequences become
// U+FFFD and every "\" becomes "/", unless that would make a "." or ".."
// component (the name then keeps its backslashes).
std::string entry_name_text(std::string_view raw);

class SourceWalk {
public:
    // Walks the folder `root`. `root_name` is the archive name of the folder
    // itself ("" when the folder is its own base: its entry is then skipped
    // and its contents sit at the top level). Entries that are the file
    // `skip` (the archive being written) are left out.
    SourceWalk(std::string root, std::string root_name, std::optional<FileIdentity> skip);
    // The same, leaving out every file in `skip`.
    SourceWalk(std::string root, std::string root_name, std::vector<FileIdentity> skip);

    // The next entry, none at the end. A folder that cannot be listed ends
    // the walk with the system's failure on that folder.
    Result<std::optional<WalkEntry>> next();

private:
    struct Child {
        std::string raw;  // file-system name
        unsigned char type;
    };
    struct Level {
        std::string path;
        std::string name;
        std::vector<Child> children;
        std::size_t index = 0;
    };

    Status open_level(const std::string& path, const std::string& name);

    std::string root_;
    std::string root_name_;
    std::vector<FileIdentity> skip_;
    bool started_ = false;
    std::optional<WalkEntry> pending_dir_;  // folder to descend into next
    std::vector<Level> stack_;
};

}  // namespace sorvik
