#pragma once

#include <string>

#include "engine/common/archive_model.h"

namespace sorvik {

// A reader that holds the path; nothing is read until list() or extract().
ReaderPtr make_sevenz_reader(const std::string& path);

}  // namespace sorvik
