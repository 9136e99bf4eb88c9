// The single-instance hand-over, on GIO alone (no GTK, no WebKit): whether a
// copy of the app already runs for this user, and sending it a later start's
// command line. The small `sorvik` launcher uses it before anything heavy is
// loaded; the window uses it too.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace sorvik::gtkhost {

// The application identifier the running copy owns on the session bus.
inline constexpr const char* kApplicationId = "org.sorvik.Sorvik";
// The running copy's action that takes a later start's command line, and its
// parameter: that start's argv and working folder, as byte strings so that
// nothing is lost before the parser repairs the text.
inline constexpr const char* kLaunchAction = "launch";
inline constexpr const char* kLaunchParameterType = "(aayay)";

// Whether a copy already owns the application's name on the session bus.
bool copy_is_running();

// A plain GApplication that forwards the start's startup notification id or
// activation token with its calls, as GtkApplication does, so that the
// running copy may take the foreground.
GApplication* new_handover_application();

// Sends argv (program path first) and the working folder to the running
// copy through `app` (registered and remote); true once it left.
bool send_launch(GApplication* app, const std::vector<std::string>& argv);

// SORVIK_STARTUP_TRACE=1 prints the start's milestones on stderr as
// "sorvik-startup MILESTONE MS", MS on CLOCK_MONOTONIC, so that a benchmark
// can tell where the time of a start goes (bench/page/startup.sh).
void trace_startup(const char* milestone);

}  // namespace sorvik::gtkhost
