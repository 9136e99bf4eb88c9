/*
 * Keeps one cancel flag and one conflict-question slot per task, all under one mutex with one
 * condition variable, and builds the JSON of the progress and done events. start_worker runs a
 * worker on the runtime, emits a progress event per report and one done event with the outcome.
 */
#include "core/tasks/task_registry.h"

#include "core/texts/error_texts.h"

namespace sorvik {

CancelFlag TaskRegistry::register_task(TaskId id) {
    CancelFlag flag;
    std::lock_guard lock(mutex_);
    // Registering an id again replaces its stored flag.
    flags_.insert_or_assign(id, flag);
    return flag;
}

bool TaskRegistry::cancel(TaskId id) {
    std::lock_guard lock(mutex_);
    auto it = flags_.find(id);
    if (it == flags_.end()) return false;
    it->second.set();
    // Wakes await_answer so a worker waiting for an answer sees the cancel.
    answered_.notify_all();
    return true;
}

void TaskRegistry::expect_answer(TaskId id) {
    std::lock_guard lock(mutex_);
    // Must come before await_answer; without an entry the wait ends at once with no decision. An
    // earlier unanswered question for the id is reset.
    waiting_[id] = Question{};
}

std::optional<ConflictDecision> TaskRegistry::await_answer(TaskId id, const CancelFlag& cancel) {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] {
        auto it = waiting_.find(id);
        return cancel.is_set() || it == waiting_.end() || it->second.decision.has_value();
    });
    std::optional<ConflictDecision> decision;
    // The entry is erased in every case, so each question needs its own expect_answer.
    if (auto it = waiting_.find(id); it != waiting_.end()) {
        decision = it->second.decision;
        waiting_.erase(it);
    }
    // A cancel wins even over an answer that already arrived.
    if (cancel.is_set()) return std::nullopt;
    return decision;
}

bool TaskRegistry::answer(TaskId id, ConflictDecision decision) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    // Rejected when no question is open or it was already answered: the first answer wins.
    if (it == waiting_.end() || it->second.decision) return false;
    it->second.decision = decision;
    answered_.notify_all();
    return true;
}

Json task_progress_payload(TaskId id, const TaskProgress& p) {
    return Json{{"taskId", id},
                {"processedBytes", p.processed_bytes},
                {"totalBytes", p.total_bytes},
                {"currentFile", p.current_file},
                {"filesDone", p.files_done},
                {"filesTotal", p.files_total}};
}

namespace {

Json notes_json(const std::vector<EntryNote>& notes) {
    Json list = Json::array();
    for (const auto& n : notes) {
        Json note{{"entry", n.entry}, {"reason", note_text(n)}};
        // The kind is added only when the cause carries a code or a message.
        if (n.cause.code != ErrorCode::Unspecified || !n.cause.message.empty())
            note["kind"] = error_kind_name(n.cause.kind);
        list.push_back(std::move(note));
    }
    return list;
}

}  // namespace

Json task_stats_json(const TaskStats& s) {
    Json j{{"files", s.files}, {"dirs", s.dirs}, {"bytes", s.bytes}, {"outputDir", s.output_dir}};
    // Each list is left out when empty.
    if (!s.skipped.empty()) j["skipped"] = notes_json(s.skipped);
    if (!s.renamed.empty()) j["renamed"] = notes_json(s.renamed);
    if (!s.failed.empty()) j["failed"] = notes_json(s.failed);
    return j;
}

Json task_done_payload(TaskId id, const TaskOutcome& outcome) {
    if (outcome.ok())
        return Json{{"taskId", id}, {"ok", true}, {"stats", task_stats_json(*outcome)}};
    const Error& error = outcome.error();
    Json j{{"taskId", id},
           {"ok", false},
           {"error", error_text(error)},
           {"kind", error_kind_name(error.kind)}};
    // A failed task may still carry the stats gathered before it failed.
    if (error.stats) j["stats"] = task_stats_json(*error.stats);
    return j;
}

void start_worker(Runtime& runtime, EventSinkPtr events, TaskId id, CancelFlag cancel,
                  TaskWorker worker) {
    runtime.spawn([events = std::move(events), id, cancel = std::move(cancel),
                   worker = std::move(worker)]() mutable {
        // Each report is emitted synchronously on the worker's thread, keeping the progress events
        // in order.
        ProgressReporter reporter = [&events, id](const TaskProgress& p) {
            events->emit(kTaskProgressEvent, task_progress_payload(id, p));
        };
        TaskOutcome outcome = worker(reporter, cancel);
        // Release the worker's inputs (open archive, paths) before announcing the end.
        worker = nullptr;
        events->emit(kTaskDoneEvent, task_done_payload(id, outcome));
    });
}

}  // namespace sorvik
