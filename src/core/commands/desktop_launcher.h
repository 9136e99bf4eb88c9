// Hands a link or a file to the desktop's default handler, and shows a file
// in its folder, without waiting for the program started.
#pragma once

#include <string>
#include <vector>

#include "engine/common/result.h"

namespace sorvik {

class DesktopLauncher {
public:
    virtual ~DesktopLauncher() = default;
    // Starts the default handler for the target (an absolute path or an
    // http(s) URL); does not wait for it.
    virtual Status open(const std::string& target) = 0;
    // Shows the item at the absolute path selected in its folder through the
    // file manager's session-bus interface; without one, opens the folder.
    // Never opens the item itself.
    virtual Status reveal(const std::string& path);
};

// Starts `xdg-open URI` directly (no shell) and reaps it in the background.
// The argument is always a file: or http(s): URI, never an option.
class XdgOpenLauncher : public DesktopLauncher {
public:
    Status open(const std::string& target) override;
};

// The URI handed to an opener: http(s) links as they are, anything else is an
// absolute path made a file: URI. Empty for a relative path.
std::string uri_for_target(const std::string& target);

// Asks org.freedesktop.FileManager1 on the session bus to show the file: URIs
// selected in their folders. Fails when no session bus or no file manager
// answers within a few seconds.
Status show_items_in_file_manager(const std::vector<std::string>& uris);

// Checks a link for open_url: an absolute http or https URL with a host,
// without whitespace or control characters. Answers it as GLib prints it.
Result<std::string> checked_web_url(const std::string& url);

}  // namespace sorvik
