#pragma once

#include <string>
#include <string_view>

#include "engine/common/archive_model.h"

namespace sorvik {

// True when the 512-byte block is a tar header: the "ustar" magic, or (old
// v7 tars have no magic) a header checksum that matches, as tar readers
// check it.
bool looks_like_tar_header(std::string_view block);

// The tar-family reader (TAR, GZIP, BZIP2, XZ, ZSTD) for a detected format;
// nothing is read until list() or the entries are read.
ReaderPtr make_tar_reader(const std::string& path, ArchiveFormat format);

}  // namespace sorvik
