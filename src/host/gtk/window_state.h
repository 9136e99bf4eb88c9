// The main window's size and position, kept between runs in
// $XDG_STATE_HOME/sorvik/window.ini (~/.local/state/sorvik/ by default).
// No GTK here: the window code reads and writes these values.
#pragma once

#include <optional>
#include <string>

namespace sorvik::gtkhost {

struct WindowState {
    int width = 0;
    int height = 0;
    std::optional<int> x, y;  // absent where the window system keeps positions
    bool maximized = false;
    // The window's scale factor when it was saved: sizes and places are in
    // its logical pixels, which a start at another scale converts (see
    // scaled_window_state). Files without it were written at scale 1.
    int scale = 1;
};

// The state as the same physical size and place at `scale`.
WindowState scaled_window_state(const WindowState& state, int scale);

// The state file for the given XDG_STATE_HOME and HOME values (either may be
// empty; the state home is used only when it is absolute).
std::string window_state_path(const std::string& state_home, const std::string& home);

// The saved state, when the file holds a usable one (sizes between the
// minimum and 16384 pixels).
std::optional<WindowState> load_window_state(const std::string& path, int min_width,
                                             int min_height);

// Writes the state (replacing the file whole), making the folder first.
bool save_window_state(const std::string& path, const WindowState& state);

}  // namespace sorvik::gtkhost
