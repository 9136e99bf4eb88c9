// Task identifiers, the registry of cancel flags, and the task runner that
// turns a worker's outcome into exactly one "task-done" event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/tasks/json.h"

#include "core/tasks/events.h"
#include "core/tasks/runtime.h"
#include "engine/common/task_context.h"

namespace sorvik {

using TaskId = std::uint32_t;

inline constexpr const char* kTaskProgressEvent = "task-progress";
inline constexpr const char* kTaskDoneEvent = "task-done";

// What the user chose for a task that asked about a file conflict.
enum class ConflictReply { Overwrite, Skip, Rename };

struct ConflictDecision {
    ConflictReply reply = ConflictReply::Overwrite;
    bool apply_to_all = false;
};

// Map from TaskId to CancelFlag for the life of the process; never pruned.
// A task's worker can also wait here for the user's answer to a question
// (a file conflict); cancel() wakes such a waiter.
class TaskRegistry {
public:
    // Takes the next identifier (1, 2, 3, ...) in one atomic step.
    TaskId next_id() { return counter_.fetch_add(1); }

    // Creates the task's flag and records it (replacing an older entry).
    CancelFlag register_task(TaskId id);

    // Sets the task's flag; false when the identifier was never registered.
    // Also wakes the task if it waits for an answer.
    bool cancel(TaskId id);

    // Marks the task as waiting for an answer (before the question is sent,
    // so that an answer arriving at once finds it waiting).
    void expect_answer(TaskId id);
    // Blocks, without spinning, until answer() or cancel() for the task.
    // Nothing when the task was cancelled; the task no longer waits after.
    std::optional<ConflictDecision> await_answer(TaskId id, const CancelFlag& cancel);
    // Hands the answer to the waiting task; false when it does not wait.
    bool answer(TaskId id, ConflictDecision decision);

private:
    struct Question {
        std::optional<ConflictDecision> decision;
    };

    std::atomic<TaskId> counter_{1};
    std::mutex mutex_;
    std::condition_variable answered_;
    std::unordered_map<TaskId, CancelFlag> flags_;
    std::unordered_map<TaskId, Question> waiting_;
};

// The worker of a task: does the work with the task context.
using TaskWorker = std::function<TaskOutcome(const ProgressReporter&, const CancelFlag&)>;

// Starts the worker on the runtime. Its reporter emits "task-progress"; when
// it returns, one "task-done" is emitted with its outcome.
void start_worker(Runtime& runtime, EventSinkPtr events, TaskId id, CancelFlag cancel,
                  TaskWorker worker);

Json task_progress_payload(TaskId id, const TaskProgress& progress);
// "task-done": {taskId, ok: true, stats} or {taskId, ok: false, error, kind}
// (the catalogue's words and error_kind_name), the failure with `stats` too
// when the error carries what was done before it.
Json task_done_payload(TaskId id, const TaskOutcome& outcome);
// {files, dirs, bytes, outputDir}, plus "skipped", "renamed" and "failed"
// ([{entry, reason}, ...], with "kind" for a note that carries its failure)
// when not empty.
Json task_stats_json(const TaskStats& stats);

}  // namespace sorvik
