// Format detection by content (open_reader, open_archive) and by name
// (is_archive).
#pragma once

#include <optional>
#include <string>

#include "engine/common/archive_model.h"
#include "engine/common/result.h"

namespace sorvik {

inline constexpr const char* kTooSmallMessage = "文件过小或无法读取";
inline constexpr const char* kUnknownFormatMessage =
    "无法识别的压缩格式(支持 ZIP/7Z/RAR/TAR/GZ/BZ2/XZ/ZST)";

Result<ArchiveFormat> detect_format(const std::string& path);
std::optional<ArchiveFormat> format_by_extension(const std::string& path);
bool is_archive(const std::string& path);

// Detects the format and opens the reader for it (ZIP reads its directory now).
Result<ReaderPtr> open_reader(const std::string& path);

}  // namespace sorvik
