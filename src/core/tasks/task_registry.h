// Task identifiers, the registry of cancel flags, and the task runner that
// turns a worker's outcome into exactly one "task-done" event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/tasks/json.h"

#include "core/tasks/events.h"
#include "core/tasks/runtime.h"
#include "engine/common/task_context.h"

namespace sorvik {

using TaskId = std::uint32_t;

inline constexpr const char* kTaskProgressEvent = "task-progress";
inline constexpr const char* kTaskDoneEvent = "task-done";

// Map from TaskId to CancelFlag for the life of the process; never pruned.
class TaskRegistry {
public:
    // Takes the next identifier (1, 2, 3, ...) in one atomic step.
    TaskId next_id() { return counter_.fetch_add(1); }

    // Creates the task's flag and records it (replacing an older entry).
    CancelFlag register_task(TaskId id);

    // Sets the task's flag; false when the identifier was never registered.
    bool cancel(TaskId id);

private:
    std::atomic<TaskId> counter_{1};
    std::mutex mutex_;
    std::unordered_map<TaskId, CancelFlag> flags_;
};

// The worker of a task: does the work with the task context.
using TaskWorker = std::function<TaskOutcome(const ProgressReporter&, const CancelFlag&)>;

// Starts the worker on the runtime. Its reporter emits "task-progress"; when
// it returns, one "task-done" is emitted with its outcome.
void start_worker(Runtime& runtime, EventSinkPtr events, TaskId id, CancelFlag cancel,
                  TaskWorker worker);

Json task_progress_payload(TaskId id, const TaskProgress& progress);
Json task_done_payload(TaskId id, const TaskOutcome& outcome);

}  // namespace sorvik
