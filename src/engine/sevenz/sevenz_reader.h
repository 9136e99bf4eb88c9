#pragma once

#include <string>
#include <vector>

#include "engine/common/fs.h"

#include "engine/common/archive_model.h"

namespace sorvik {

// A reader that holds the path; nothing is read until list() or entries().
ReaderPtr make_sevenz_reader(const std::string& path);

// The same, with the password that opens an archive whose names are
// encrypted; it is also used for the data when entries() gets none.
ReaderPtr make_sevenz_reader(const std::string& path, const Password& password);

// A 7z archive read from file ranges one after another: the volumes of a
// set, or the range after a self-extracting stub.
ReaderPtr make_sevenz_reader(const std::vector<FileSegment>& parts, const Password& password);

}  // namespace sorvik
