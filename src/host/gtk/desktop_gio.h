// GIO glue that needs no display: handing links and folders to the desktop's
// default handler, and turning dropped URIs into paths.
#pragma once

#include <string>
#include <vector>

#include "core/commands/desktop_launcher.h"

namespace sorvik::gtkhost {

// Starts the default handler for the link's scheme or the file's type through
// GIO and returns; the started program is not waited for. The target is an
// http(s) link or an absolute path, handed over as a URI.
class GioLauncher : public DesktopLauncher {
public:
    Status open(const std::string& target) override;
};

// The local paths of a dropped URI list (file: URIs only; others are left
// out), as absolute paths in UTF-8 text.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

}  // namespace sorvik::gtkhost
