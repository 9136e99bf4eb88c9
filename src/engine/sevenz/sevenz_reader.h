#pragma once

#include <string>

#include "engine/common/archive_model.h"

namespace sorvik {

// A reader that holds the path; nothing is read until list() or entries().
ReaderPtr make_sevenz_reader(const std::string& path);

// The same, with the password that opens an archive whose names are
// encrypted; it is also used for the data when entries() gets none.
ReaderPtr make_sevenz_reader(const std::string& path, const Password& password);

}  // namespace sorvik
