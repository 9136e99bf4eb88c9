// The archive files an extraction reads from. Writing an entry over one of
// them (an entry named like the archive, extracted beside it) would destroy
// the archive while it is read; the extraction refuses that.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/result.h"

namespace sorvik {

class SourceFiles {
public:
    void add(const std::string& path);
    // True when `path` exists and is one of the archive files.
    bool contains(const std::string& path) const;
    // True when the file with this device and inode is one of them.
    bool contains(unsigned long long device, unsigned long long inode) const;
    bool empty() const { return ids_.empty(); }

private:
    std::vector<std::pair<unsigned long long, unsigned long long>> ids_;  // device, inode
};

// The failure of an entry that would replace the archive being read
// (OverwritesArchive, naming the entry).
Error overwrites_archive(std::string_view name);

// Its words in `message`, for callers that still show `message` instead of
// the catalogue's words for the code.
std::string overwrites_archive_text(std::string_view name);

}  // namespace sorvik
