// The core's long-lived state, shared by every command: the task registry,
// the runtime for background work, the start-up launch request, where events
// go, and how the desktop opens links and folders.
#pragma once

#include <memory>
#include <string>

#include "core/commands/desktop_launcher.h"
#include "core/commands/dispatcher.h"
#include "core/launch/launch.h"
#include "core/tasks/events.h"
#include "core/tasks/runtime.h"
#include "core/tasks/task_registry.h"

namespace sorvik {

// The version set once, in the top CMakeLists.txt (project VERSION).
inline constexpr const char* kAppVersion = SORVIK_VERSION;

struct Core {
    Core(EventSinkPtr event_sink, std::optional<LaunchRequest> launch_request,
         std::shared_ptr<DesktopLauncher> desktop)
        : events(std::move(event_sink)),
          launch(std::move(launch_request)),
          launcher(std::move(desktop)) {}

    EventSinkPtr events;
    PendingLaunch launch;
    std::shared_ptr<DesktopLauncher> launcher;
    TaskRegistry tasks;
    Runtime runtime;
    // The path of the running program (for shell integration entries).
    std::string program_path;
};

// Registers every command the core offers.
Dispatcher make_dispatcher(Core& core);

void register_archive_commands(Dispatcher& d, Core& core);
void register_task_commands(Dispatcher& d, Core& core);
void register_host_commands(Dispatcher& d, Core& core);
void register_shell_commands(Dispatcher& d, Core& core);
void register_compress_commands(Dispatcher& d, Core& core);
// update_archive: add, remove and rename entries in place (update_command.cpp).
void register_update_commands(Dispatcher& d, Core& core);
// formats: the format table for the page (format_commands.cpp).
void register_format_commands(Dispatcher& d, Core& core);
Json formats_json();
// path_info: what an item to pack is, a folder's size counted off the caller's
// thread (path_info.cpp).
void register_path_info_command(Dispatcher& d, Core& core);

}  // namespace sorvik
