// Entries taken out of an archive for the desktop: opened with their default
// application (open_entry) or dragged onto a file manager. They are extracted
// into a private folder of this process (mode 0700, under $XDG_RUNTIME_DIR or
// /tmp), each request into a fresh folder of its own, and the whole private
// folder is removed when the program ends.
#pragma once

#include <string>
#include <vector>

#include "core/commands/dispatcher.h"
#include "engine/common/archive_model.h"
#include "engine/common/result.h"
#include "engine/common/task_context.h"

namespace sorvik {

struct Core;

// Extracts the named entries (folders with their contents) of the archive
// into a fresh private folder and answers the absolute paths of what they
// became there, in the order asked for.
Result<std::vector<std::string>> extract_to_private_folder(const std::string& archive,
                                                           const std::vector<std::string>& entries,
                                                           const Password& password,
                                                           const CancelFlag& cancel);

// The same, reporting progress as it extracts.
Result<std::vector<std::string>> extract_to_private_folder(const std::string& archive,
                                                           const std::vector<std::string>& entries,
                                                           const Password& password,
                                                           const CancelFlag& cancel,
                                                           const ProgressReporter& reporter);

// The private folder, created on first use (empty when never used).
std::string private_folder();

// Removes the private folder with everything in it. Called at the end of the
// program; later requests make a new one.
void remove_private_folder();

// open_entry {path, entry, password?, task?}: extracts the entry, starts its
// default application, and answers the extracted file's path once it is
// ready. With `task` true it answers a task id instead, and the extraction
// reports progress, can be cancelled and ends with "task-done".
void register_open_entry_command(Dispatcher& d, Core& core);

}  // namespace sorvik
