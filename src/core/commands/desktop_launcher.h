// Hands a link or a folder to the desktop's default handler without waiting.
#pragma once

#include <string>

#include "engine/common/result.h"

namespace sorvik {

class DesktopLauncher {
public:
    virtual ~DesktopLauncher() = default;
    // Starts the default handler for the target; does not wait for it.
    virtual Status open(const std::string& target) = 0;
};

// Starts `xdg-open TARGET` directly (no shell) and reaps it in the background.
class XdgOpenLauncher : public DesktopLauncher {
public:
    Status open(const std::string& target) override;
};

}  // namespace sorvik
