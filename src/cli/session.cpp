/*
 * Runs command-line commands in-process through a Core and its dispatcher, turning asynchronous
 * answers and task events into blocking calls. Sink receives every event from the core: progress
 * reports, conflicts and completions are stored per task id under one mutex, and conflicts and
 * completions write to the wake pipe. run_task starts a task through call, then loops on the main
 * thread taking conflicts and the done payload from the sink, turning Ctrl-C into a cancel,
 * drawing the bar and sleeping on the wakeup descriptor. When the done payload arrives it becomes
 * either stats or an Error.
 */
#include "cli/session.h"

#include <poll.h>

#include <chrono>
#include <future>
#include <thread>

namespace sorvik::cli {

// Keeps the events of the running task: its last report and its end.
class Session::Sink : public EventSink {
public:
    // Called on the worker's thread; events with other names are ignored.
    void emit(const std::string& name, const Json& payload) override {
        if (name == kTaskProgressEvent) {
            TaskProgress p;
            p.current_file = payload.value("currentFile", std::string());
            p.processed_bytes = payload.value("processedBytes", std::uint64_t{0});
            p.total_bytes = payload.value("totalBytes", std::uint64_t{0});
            p.files_done = payload.value("filesDone", std::uint32_t{0});
            p.files_total = payload.value("filesTotal", std::uint32_t{0});
            // The hook is copied under the lock and called outside it, so a slow hook does not
            // hold the mutex the main loop takes.
            ProgressHook hook;
            {
                std::lock_guard lock(mutex_);
                // Only the latest report per task is kept; each one overwrites the previous.
                last_[payload.value("taskId", TaskId{0})] = p;
                hook = hook_;
            }
            if (hook) hook(p);
        } else if (name == "task-conflict") {
            std::lock_guard lock(mutex_);
            // A new conflict for a task replaces one not yet taken by run_task.
            conflicts_[payload.value("taskId", TaskId{0})] = payload;
            // wake() only writes a byte to the non-blocking pipe, so calling it with the lock held
            // does not stall.
            wake();
        } else if (name == kTaskDoneEvent) {
            std::lock_guard lock(mutex_);
            done_[payload.value("taskId", TaskId{0})] = payload;
            wake();
        }
    }

    std::mutex mutex_;
    std::map<TaskId, TaskProgress> last_;
    std::map<TaskId, Json> done_;
    std::map<TaskId, Json> conflicts_;
    ProgressHook hook_;
};

namespace {

// A missing key or a non-array value gives an empty list; an item's "kind", when present, gives
// its note a cause Error whose text is the reason.
std::vector<EntryNote> notes_from_json(const Json& stats, const char* key) {
    std::vector<EntryNote> notes;
    auto it = stats.find(key);
    if (it == stats.end() || !it->is_array()) return notes;
    for (const auto& n : *it) {
        EntryNote note{n.value("entry", std::string()), n.value("reason", std::string())};
        if (n.contains("kind"))
            note.cause = Error(note.reason, error_kind_from_name(n.value("kind", std::string())));
        notes.push_back(std::move(note));
    }
    return notes;
}

}  // namespace

TaskStats stats_from_json(const Json& st) {
    TaskStats stats;
    // A non-object, such as the null read when "stats" is absent, yields zeroed stats.
    if (!st.is_object()) return stats;
    stats.files = st.value("files", std::uint32_t{0});
    stats.dirs = st.value("dirs", std::uint32_t{0});
    stats.bytes = st.value("bytes", std::uint64_t{0});
    stats.output_dir = st.value("outputDir", std::string());
    stats.skipped = notes_from_json(st, "skipped");
    stats.renamed = notes_from_json(st, "renamed");
    stats.failed = notes_from_json(st, "failed");
    return stats;
}

// Members are built in declaration order: the sink before the core that receives it, the core
// before the dispatcher made from it.
Session::Session()
    : sink_(std::make_shared<Sink>()),
      core_(std::make_unique<Core>(sink_, std::nullopt, std::make_shared<XdgOpenLauncher>())),
      dispatcher_(make_dispatcher(*core_)) {}

Session::~Session() {
    // Waits for running work to finish before the dispatcher and core are destroyed.
    core_->runtime.wait_idle();
}

Answer Session::call(std::string_view command, const Json& args) {
    // The promise is held by shared_ptr so the callback's copy keeps it alive; future.get() blocks
    // until the callback has run, whichever thread runs it.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    dispatcher_.call(command, args, [promise](Answer answer) { promise->set_value(answer); });
    return future.get();
}

TaskResult Session::run_task(std::string_view command, const Json& args, const TaskView& view) {
    // Until run_task returns, the first Ctrl-C only sets interrupted() instead of ending the
    // program.
    DeferInterrupts defer;
    TaskResult result;
    {
        std::lock_guard lock(sink_->mutex_);
        // The hook is set before the start call, so reports emitted as soon as the task starts
        // already reach it.
        sink_->hook_ = view.hook;
    }
    Answer started = call(command, args);
    if (!started) {
        std::lock_guard lock(sink_->mutex_);
        // A command that fails to start leaves no hook behind, and result.started stays false.
        sink_->hook_ = nullptr;
        result.outcome = std::move(started).error();
        return result;
    }
    result.started = true;
    if (view.bar) view.bar->restart();
    // The start answer's value is the task id that keys every map in the sink.
    const TaskId id = started->get<TaskId>();
    bool cancel_sent = false;
    Json done;
    for (;;) {
        TaskProgress last;
        std::optional<Json> conflict;
        {
            std::lock_guard lock(sink_->mutex_);
            if (auto c = sink_->conflicts_.find(id); c != sink_->conflicts_.end()) {
                // The conflict is taken out of the map so each one is handled once.
                conflict = std::move(c->second);
                sink_->conflicts_.erase(c);
            }
            if (auto it = sink_->done_.find(id); it != sink_->done_.end()) {
                // On done, the last report becomes result.last and this task's entries are
                // removed, so the maps do not grow across tasks.
                done = it->second;
                if (auto l = sink_->last_.find(id); l != sink_->last_.end())
                    result.last = l->second;
                sink_->done_.erase(it);
                sink_->last_.erase(id);
                sink_->hook_ = nullptr;
                break;
            }
            if (auto l = sink_->last_.find(id); l != sink_->last_.end()) last = l->second;
        }
        if (conflict && !cancel_sent) {
            if (view.bar) view.bar->clear();
            // Without a prompt every conflict is answered Skip; a prompt giving nothing, or Ctrl-C
            // during it, cancels the task instead. After a cancel, further conflicts are taken and
            // left unanswered.
            std::optional<ConflictDecision> decision = ConflictDecision{ConflictReply::Skip, false};
            if (view.prompt) decision = view.prompt(*conflict);
            if (!decision || interrupted()) {
                core_->tasks.cancel(id);
                cancel_sent = true;
            } else {
                core_->tasks.answer(id, *decision);
            }
            // Goes round again without sleeping, so a done event or another conflict is seen at
            // once.
            continue;
        }
        // Cancel is sent once; the loop then keeps waiting for the task's own done event.
        if (interrupted() && !cancel_sent) {
            core_->tasks.cancel(id);
            cancel_sent = true;
        }
        if (view.bar && view.bar->enabled()) {
            ProgressState s;
            s.files_done = last.files_done;
            // Totals the task reports win; the view's known totals fill in only where the task
            // reports 0.
            s.files_total = last.files_total ? last.files_total : view.files_total;
            s.bytes_done = last.processed_bytes;
            if (view.extra_bytes) s.bytes_done += view.extra_bytes(last);
            s.bytes_total = last.total_bytes ? last.total_bytes : view.bytes_total;
            s.current = last.current_file;
            view.bar->draw(s);
        }
        // Sleeps until the task ends, Ctrl-C is pressed or the bar is due.
        pollfd wait_for{wakeup_fd(), POLLIN, 0};
        // Waits at most 100 ms so the bar is redrawn about ten times a second; without a pipe it
        // falls back to 50 ms sleeps.
        if (wait_for.fd >= 0) {
            ::poll(&wait_for, 1, 100);
            drain_wakeups();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (view.bar) view.bar->clear();
    // The worker ends right after its "task-done"; let it go before moving on.
    core_->runtime.wait_idle();
    // A payload without "ok" counts as a failure.
    if (done.value("ok", false)) {
        result.outcome = stats_from_json(done["stats"]);
    } else {
        // The words as the core gave them (already the user's language), the
        // kind for deciding what to do.
        Error error(done.value("error", std::string()),
                    error_kind_from_name(done.value("kind", std::string())));
        if (done.contains("stats"))
            error.stats = std::make_shared<const TaskStats>(stats_from_json(done["stats"]));
        result.outcome = std::move(error);
    }
    return result;
}

}  // namespace sorvik::cli
