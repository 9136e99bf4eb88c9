#pragma once

#include <string>

#include "engine/common/archive_model.h"

namespace sorvik {

// A reader that holds the path; nothing is read until list() or entries().
ReaderPtr make_rar_reader(const std::string& path);

// The same, with the password that opens an archive whose headers are
// encrypted; it is also used for the data when entries() gets none.
ReaderPtr make_rar_reader(const std::string& path, const Password& password);

// True when the file carries a RAR archive after a program stub (a
// self-extracting RAR).
bool is_rar_sfx(const std::string& path);

}  // namespace sorvik
