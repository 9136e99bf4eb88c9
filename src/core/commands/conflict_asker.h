// Asking the page about a file in the way, for any task that meets one
// (extraction's existing files, packing's existing archive).
#pragma once

#include "core/commands/core.h"
#include "engine/extract/extract_driver.h"

namespace sorvik {

// Emits "task-conflict" for task `id` and waits until resolve_conflict or
// cancel_task answers for it (archive_commands.cpp).
ConflictAsker conflict_asker(Core& core, TaskId id, CancelFlag cancel);

}  // namespace sorvik
