#include "core/tasks/task_registry.h"

namespace sorvik {

CancelFlag TaskRegistry::register_task(TaskId id) {
    CancelFlag flag;
    std::lock_guard lock(mutex_);
    flags_.insert_or_assign(id, flag);
    return flag;
}

bool TaskRegistry::cancel(TaskId id) {
    std::lock_guard lock(mutex_);
    auto it = flags_.find(id);
    if (it == flags_.end()) return false;
    it->second.set();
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

Json task_done_payload(TaskId id, const TaskOutcome& outcome) {
    if (outcome.ok()) {
        const TaskStats& s = outcome.value();
        return Json{{"taskId", id},
                    {"ok", true},
                    {"stats",
                     {{"files", s.files},
                      {"dirs", s.dirs},
                      {"bytes", s.bytes},
                      {"outputDir", s.output_dir}}}};
    }
    return Json{{"taskId", id}, {"ok", false}, {"error", outcome.message()}};
}

void start_worker(Runtime& runtime, EventSinkPtr events, TaskId id, CancelFlag cancel,
                  TaskWorker worker) {
    runtime.spawn([events = std::move(events), id, cancel = std::move(cancel),
                   worker = std::move(worker)]() mutable {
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
