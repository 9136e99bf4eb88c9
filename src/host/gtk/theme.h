// Follows the desktop's light or dark preference. GTK 3 reads only its own
// theme settings; the desktop-wide choice is published by the settings
// portal (org.freedesktop.appearance color-scheme: 0 none, 1 dark, 2 light),
// and the web view's prefers-color-scheme follows GTK's dark-theme setting.
#pragma once

namespace sorvik::gtkhost {

// Reads the preference once and applies later changes. Never starts the
// portal: without a running portal the GTK theme's own choice stays.
void follow_system_color_scheme();

}  // namespace sorvik::gtkhost
