/*
 * Builds the one dispatcher the core serves by letting each command group register its commands
 * against the shared core state.
 */
#include "core/commands/core.h"

namespace sorvik {

Dispatcher make_dispatcher(Core& core) {
    Dispatcher d;
    register_archive_commands(d, core);
    register_task_commands(d, core);
    register_host_commands(d, core);
    register_shell_commands(d, core);
    register_compress_commands(d, core);
    register_update_commands(d, core);
    register_format_commands(d, core);
    register_path_info_command(d, core);
    return d;
}

}  // namespace sorvik
