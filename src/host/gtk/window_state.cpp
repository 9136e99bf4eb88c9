/*
 * Saves and restores the main window's geometry as a GKeyFile in the "window" group.
 * load_window_state accepts a file only when width and height both lie between the given minimum
 * and kMaxSide. Position and scale are optional, and each is kept only when valid.
 * scaled_window_state converts saved logical pixels to the current scale. save_window_state
 * creates the folder and writes every field.
 */
#include "host/gtk/window_state.h"

#include <glib.h>
#include <glib/gstdio.h>

namespace sorvik::gtkhost {

namespace {

constexpr const char* kGroup = "window";
constexpr int kMaxSide = 16384;

std::optional<int> read_int(GKeyFile* file, const char* key) {
    GError* error = nullptr;
    int value = g_key_file_get_integer(file, kGroup, key, &error);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::string window_state_path(const std::string& state_home, const std::string& home) {
    std::string base;
    // A relative or empty state home falls back to HOME: an empty state home with HOME "/home/u"
    // gives "/home/u/.local/state/sorvik/window.ini", and with both empty there is no path.
    if (state_home.starts_with("/"))
        base = state_home;
    else if (!home.empty())
        base = home + "/.local/state";
    else
        return {};
    return base + "/sorvik/window.ini";
}

std::optional<WindowState> load_window_state(const std::string& path, int min_width,
                                             int min_height) {
    if (path.empty()) return std::nullopt;
    GKeyFile* file = g_key_file_new();
    std::optional<WindowState> out;
    // A missing or unreadable file gives no state.
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        auto width = read_int(file, "width");
        auto height = read_int(file, "height");
        if (width && height && *width >= min_width && *height >= min_height && *width <= kMaxSide &&
            *height <= kMaxSide) {
            WindowState state;
            state.width = *width;
            state.height = *height;
            auto x = read_int(file, "x");
            auto y = read_int(file, "y");
            // The position is kept only when both coordinates are present and lie strictly within
            // plus or minus kMaxSide.
            if (x && y && *x > -kMaxSide && *x<kMaxSide&& * y> - kMaxSide && *y < kMaxSide) {
                state.x = x;
                state.y = y;
            }
            // A missing key reads as false.
            state.maximized = g_key_file_get_boolean(file, kGroup, "maximized", nullptr);
            auto scale = read_int(file, "scale");
            // Scales outside 1 to 8 leave the default of 1.
            if (scale && *scale >= 1 && *scale <= 8) state.scale = *scale;
            out = state;
        }
    }
    g_key_file_free(file);
    return out;
}

WindowState scaled_window_state(const WindowState& state, int scale) {
    // A scale below 1 or equal to the saved one returns the state unchanged.
    if (scale < 1 || scale == state.scale) return state;
    WindowState out = state;
    // Integer division truncates: width 1601 saved at scale 1 becomes 800 at scale 2, and 800 at
    // scale 2 becomes 1600 at scale 1.
    auto convert = [&](int v) { return v * state.scale / scale; };
    out.width = convert(state.width);
    out.height = convert(state.height);
    if (state.x) out.x = convert(*state.x);
    if (state.y) out.y = convert(*state.y);
    out.scale = scale;
    return out;
}

bool save_window_state(const std::string& path, const WindowState& state) {
    if (path.empty()) return false;
    char* folder = g_path_get_dirname(path.c_str());
    // Missing folders are created readable by the owner only.
    bool made = g_mkdir_with_parents(folder, 0700) == 0;
    g_free(folder);
    if (!made) return false;
    GKeyFile* file = g_key_file_new();
    g_key_file_set_integer(file, kGroup, "width", state.width);
    g_key_file_set_integer(file, kGroup, "height", state.height);
    // A position missing either coordinate is not written, so a later load restores none.
    if (state.x && state.y) {
        g_key_file_set_integer(file, kGroup, "x", *state.x);
        g_key_file_set_integer(file, kGroup, "y", *state.y);
    }
    g_key_file_set_boolean(file, kGroup, "maximized", state.maximized);
    g_key_file_set_integer(file, kGroup, "scale", state.scale);
    // Written to a new file and renamed over the old one.
    bool ok = g_key_file_save_to_file(file, path.c_str(), nullptr);
    g_key_file_free(file);
    return ok;
}

}  // namespace sorvik::gtkhost
