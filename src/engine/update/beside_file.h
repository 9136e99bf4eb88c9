// The new archive's file while it is being written: in the original's folder
// (so that the final rename stays on one file system), without a name
// (O_TMPFILE) so that a killed process leaves nothing behind, or under a
// hidden private name removed on every way out where the file system has no
// unnamed files.
#pragma once

#include <sys/stat.h>

#include <string>

#include "engine/common/fs.h"
#include "engine/common/result.h"

namespace sorvik::update {

class BesideFile {
public:
    // A new empty file, readable and writable, beside `target`.
    static Result<BesideFile> create(const std::string& target);

    BesideFile(BesideFile&& other) noexcept;
    BesideFile& operator=(BesideFile&&) = delete;
    BesideFile(const BesideFile&) = delete;
    ~BesideFile();

    int fd() const { return file_.fd(); }
    File& file() { return file_; }
    // A path that opens this same file (for writers that open by path).
    std::string open_path() const;

    // Makes the file durable, gives it the original's permission bits (and
    // owner, where allowed) and renames it over `target` in one step.
    Status replace(const std::string& target, const struct stat& original);

private:
    BesideFile(File file, std::string dir, std::string named)
        : file_(std::move(file)), dir_(std::move(dir)), named_(std::move(named)) {}

    File file_;
    std::string dir_;
    std::string named_;  // the hidden name, when the file has one
    bool done_ = false;
};

}  // namespace sorvik::update
