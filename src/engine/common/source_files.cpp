/*
 * Remembers archive files by device and inode, so a path reaching one of them under another name
 * or through a link still matches. A path that stat cannot read is neither added nor matched. Also
 * builds the OverwritesArchive failure for an entry.
 */
#include "engine/common/source_files.h"

#include <sys/stat.h>

namespace sorvik {

void SourceFiles::add(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) ids_.emplace_back(st.st_dev, st.st_ino);
}

bool SourceFiles::contains(const std::string& path) const {
    struct stat st {};
    if (ids_.empty() || ::stat(path.c_str(), &st) != 0) return false;
    return contains(st.st_dev, st.st_ino);
}

bool SourceFiles::contains(unsigned long long device, unsigned long long inode) const {
    for (const auto& [dev, ino] : ids_)
        if (dev == device && ino == inode) return true;
    return false;
}

Error overwrites_archive(std::string_view name) {
    Error e = fail(ErrorCode::OverwritesArchive).with_entry(std::string(name));
    // The message is set apart from the code so that overwrites_archive_text holds the one
    // wording.
    e.message = overwrites_archive_text(name);
    return e;
}

std::string overwrites_archive_text(std::string_view name) {
    return "解压出的文件会覆盖正在读取的压缩包: " + std::string(name);
}

}  // namespace sorvik
