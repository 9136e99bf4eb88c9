#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/common/fs.h"

#include "engine/common/archive_model.h"

namespace sorvik {

// Opens a ZIP archive: reads its central directory and keeps the planning list.
Result<ReaderPtr> open_zip_reader(const std::string& path);

// The same over the parts of a split set read as one file; `disk_starts`
// gives where each disk starts for the records of a spanned set (x.z01 ...
// x.zip), and is empty for a set that is one archive cut in pieces
// (x.zip.001 ...).
Result<ReaderPtr> open_zip_reader(const std::vector<FileSegment>& parts,
                                  const std::vector<std::uint64_t>& disk_starts);

// The parts as one file: the file itself when it is a single whole file.
Result<File> open_archive_file(const std::vector<FileSegment>& parts);

// A stored ZIP name as text: valid UTF-8 as it is, anything else through the
// WHATWG GBK (gb18030) decoder with BOM sniffing, and names that are not
// GBK either as code page 437.
std::string decode_zip_name(std::string_view stored);

}  // namespace sorvik
