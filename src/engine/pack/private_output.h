// Where a new archive is written: a private file beside the destination,
// renamed over it only once the archive is complete and checked. Until then
// the destination is not touched, and a failure, a cancel or the object going
// away removes the private file. A process killed outright leaves its private
// file; the next packing into that folder removes it (its name carries the
// process id, and that process no longer runs).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "engine/common/result.h"

namespace sorvik {

// "{stem} ({n}){ext}", the extension starting at the last "." of the file
// name: the name a second copy is kept under.
std::string numbered_path(const std::string& path, unsigned n);

class PrivateOutput {
public:
    // Creates the private file in `dest`'s folder (exclusively, readable and
    // writable as a new file would be; with the permissions of the file it
    // replaces when `dest` exists). Private files left by processes that no
    // longer run are removed from that folder first.
    static Result<PrivateOutput> create(const std::string& dest);

    PrivateOutput(PrivateOutput&& other) noexcept;
    PrivateOutput& operator=(PrivateOutput&&) = delete;
    PrivateOutput(const PrivateOutput&) = delete;
    ~PrivateOutput();

    const std::string& path() const { return path_; }

    // Flushes the private file to the disk.
    Status sync() const;
    // Renames it to the destination, replacing whatever is there.
    Status replace();
    // Renames it to the destination, or to the first free numbered_path of
    // it when something is there already (never replacing anything);
    // answers the name taken.
    Result<std::string> keep_both();

private:
    explicit PrivateOutput(std::string path) : path_(std::move(path)) {}
    void sync_folder(const std::string& dest) const;
    std::string path_;  // empty once renamed
    std::string dest_;  // failures name it
};

// True for the name of a private file (of packing) made by process `pid`;
// any pid when it is nothing.
bool is_private_output_name(const std::string& name, std::optional<pid_t> pid = std::nullopt);

}  // namespace sorvik
