// Changing an archive in place: entries added (or replaced), removed and
// renamed, in ZIP, 7z and the tar family.
//
// The original file is never written to. The new archive is built beside it
// in an unnamed file of the same folder (O_TMPFILE; a hidden named file where
// the file system has no unnamed ones), read back, and only then given the
// original's name in one rename. A failure, a cancel, a full disk or a killed
// process leaves the original as it was and, with an unnamed file, nothing
// else behind.
//
// What does not change is not recompressed: ZIP entries are copied as stored
// (compressed and encrypted bytes alike) with only their central records
// rewritten where the offsets move; 7z blocks whose files all stay are copied
// as stored under a new header, a block that loses files is decoded and its
// kept files packed again; tar streams are decoded and encoded again, there
// being no index to patch.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/archive_model.h"
#include "engine/common/task_context.h"

namespace sorvik {

// One entry to add, found on disk by the caller's walk of what the user chose.
struct UpdateSource {
    std::string name;  // entry name: relative, "/" separators, no trailing "/"
    std::string path;  // on disk
    bool is_dir = false;
    bool is_link = false;    // a symbolic link, stored as a link
    std::uint32_t mode = 0;  // st_mode (type and permissions), 0 when unknown
    std::uint64_t size = 0;  // at walk time, for progress
};

enum class UpdateLevel { Fast, Normal, Max };

struct UpdateRequest {
    // Added in this order; an entry of the same name in the archive is
    // replaced.
    std::vector<UpdateSource> add;
    // Entries to drop; a folder takes its contents with it.
    std::vector<std::string> remove;
    // Old name -> new name; a folder takes its contents with it.
    std::vector<std::pair<std::string, std::string>> rename;
    // Encrypts what is added. An archive holding encrypted entries needs it
    // (and it is checked against one of them) before anything is added.
    Password password;
    UpdateLevel level = UpdateLevel::Normal;
};

// Applies the request to the archive at `path`. stats: files and folders
// added, the bytes read for them; output_dir: the archive's path.
TaskOutcome update_archive(const std::string& path, const UpdateRequest& request,
                           const ProgressReporter& reporter, const CancelFlag& cancel);

}  // namespace sorvik
