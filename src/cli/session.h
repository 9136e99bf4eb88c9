// The command line's way into the core: the same dispatcher, commands and
// task machinery as the app, called in-process. Inline commands answer at
// once; a task command is started and waited for, with its progress shown and
// Ctrl-C turned into the task's cancel flag.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cli/terminal.h"
#include "core/commands/core.h"
#include "engine/common/task_context.h"

namespace sorvik::cli {

// What the bar should show besides the task's own reports; called on the main
// thread between reports (for example the size of the file being written).
using ExtraBytes = std::function<std::uint64_t(const TaskProgress& last)>;

// Called on the worker's thread with each report, before the entry is
// written (the `test` subcommand removes finished files here).
using ProgressHook = std::function<void(const TaskProgress&)>;

// Asks the user about a "task-conflict" (its payload) on the main thread;
// nothing cancels the task.
using ConflictPrompt = std::function<std::optional<ConflictDecision>(const Json& conflict)>;

struct TaskView {
    ProgressBar* bar = nullptr;
    std::uint32_t files_total = 0;  // known totals, used when the task reports none
    std::uint64_t bytes_total = 0;
    ExtraBytes extra_bytes;
    ProgressHook hook;
    ConflictPrompt prompt;  // none: conflicts are skipped
};

// The stats of a "task-done" payload ({files, dirs, bytes, outputDir} and
// the optional entry lists).
TaskStats stats_from_json(const Json& stats);

struct TaskResult {
    // A failure keeps the stats of what was done before it in error().stats.
    TaskOutcome outcome = fail("");
    TaskProgress last;     // the last report seen
    bool started = false;  // the command answered a task id
};

class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs an inline command and gives its answer.
    Answer call(std::string_view command, const Json& args);

    // Starts a task command, waits for its "task-done" and gives its outcome.
    // Ctrl-C while it runs sets the task's cancel flag.
    TaskResult run_task(std::string_view command, const Json& args, const TaskView& view);

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::unique_ptr<Core> core_;
    Dispatcher dispatcher_;
};

}  // namespace sorvik::cli
