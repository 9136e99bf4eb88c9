#pragma once

#include <string>

#include "engine/common/archive_model.h"

namespace sorvik {

// The tar-family reader (TAR, GZIP, BZIP2, XZ) for a detected format; nothing
// is read until list() or extract().
ReaderPtr make_tar_reader(const std::string& path, ArchiveFormat format);

}  // namespace sorvik
