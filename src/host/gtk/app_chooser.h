// GTK's application chooser for a file no program is registered for: the
// user picks one, and it is started on the file.
#pragma once

#include <string>

#include "engine/common/result.h"

namespace sorvik::gtkhost {

// Shows the chooser for the file (an absolute path) on the main loop and
// waits for the user's answer: the chosen program started, Cancelled when the
// dialog was closed, NoApplication when called on the main thread itself
// (it would wait for itself).
Status choose_application_and_open(const std::string& path);

}  // namespace sorvik::gtkhost
