#pragma once

#include <string>
#include <string_view>

#include "engine/common/archive_model.h"

namespace sorvik {

// Opens a ZIP archive: reads its central directory and keeps the planning list.
Result<ReaderPtr> open_zip_reader(const std::string& path);

// A stored ZIP name as text: valid UTF-8 as it is, anything else through the
// WHATWG GBK (gb18030) decoder with BOM sniffing, and names that are not
// GBK either as code page 437.
std::string decode_zip_name(std::string_view stored);

}  // namespace sorvik
