// Format detection by content (open_reader, open_archive) and by name
// (is_archive).
#pragma once

#include <optional>
#include <string>

#include "engine/common/archive_model.h"
#include "engine/common/result.h"

namespace sorvik {

// Failures: TooSmall, UnknownFormat, or the system's failure to read.
Result<ArchiveFormat> detect_format(const std::string& path);
std::optional<ArchiveFormat> format_by_extension(const std::string& path);
bool is_archive(const std::string& path);

// Detects the format and opens the reader for it (ZIP reads its directory now).
// A part of a volume set ("x.7z.002", "x.zip.001", "x.z01" or the "x.zip"
// beside it) opens the whole set; a part that is missing fails with
// ErrorCode::MissingVolume naming it. A ZIP or 7z behind a stub (a
// self-extracting program) is found and read as ZIP or 7z.
Result<ReaderPtr> open_reader(const std::string& path);
// The same for an archive that may need a password before it can be listed
// (a 7z archive with encrypted names). Without one such an archive fails
// with ErrorKind::NeedsPassword, with a wrong one with WrongPassword.
Result<ReaderPtr> open_reader(const std::string& path, const Password& password);

}  // namespace sorvik
