/*
 * Tests the task machinery. TaskRegistry hands out ids, registers cancel flags, and passes one
 * conflict answer from another thread to a waiting worker. start_worker runs a job on the Runtime,
 * turning each report into a task-progress event and its outcome into a single task-done event on
 * the sink. RecordingSink stores the events under a mutex, since workers emit from their own
 * threads. The payload builders are checked against exact JSON text, including the order of keys
 * and which keys appear.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "core/tasks/task_registry.h"

namespace sorvik {
namespace {

class RecordingSink : public EventSink {
public:
    // The lock is needed because several workers may emit at once. events keeps the order of
    // arrival.
    void emit(const std::string& name, const Json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(name, payload);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
};

TEST(TaskRegistry, IdentifiersAndCancel) {
    TaskRegistry registry;
    EXPECT_EQ(registry.next_id(), 1u);
    EXPECT_EQ(registry.next_id(), 2u);
    // next_id only reserves an id. cancel is false for an id that is reserved but unregistered,
    // and true for a registered one, even when repeated.
    EXPECT_FALSE(registry.cancel(1));  // taken but never registered
    CancelFlag flag = registry.register_task(3);
    EXPECT_FALSE(flag.is_set());
    EXPECT_TRUE(registry.cancel(3));
    EXPECT_TRUE(registry.cancel(3));
    EXPECT_TRUE(flag.is_set());
    EXPECT_FALSE(registry.cancel(99));
}

TEST(TaskRunner, PayloadsAndExactlyOneDonePerTask) {
    Runtime runtime;
    auto sink = std::make_shared<RecordingSink>();
    TaskRegistry registry;
    constexpr int kTasks = 40;
    for (int t = 0; t < kTasks; ++t) {
        TaskId id = registry.next_id();
        CancelFlag flag = registry.register_task(id);
        // 40 tasks: t % 3 == 0 succeed, 1 fail with boom, and 2 are cancelled just after starting.
        // A task may finish before it sees its flag, so its done event may also be ok.
        start_worker(runtime, sink, id, flag,
                     [t](const ProgressReporter& report, const CancelFlag& cancel) -> TaskOutcome {
                         for (std::uint32_t i = 0; i < 20; ++i) {
                             if (cancel.is_set()) return cancelled();
                             // Report fields: the current file, processed bytes i * 10 out of 200,
                             // and files done i out of 20.
                             report({"f" + std::to_string(i), i * 10, 200, i, 20});
                         }
                         if (t % 3 == 1) return fail("boom");
                         TaskStats stats;
                         stats.files = 20;
                         stats.dirs = 1;
                         stats.bytes = 200;
                         stats.output_dir = "/out";
                         return stats;
                     });
        if (t % 3 == 2) registry.cancel(id);
    }
    // Once the runtime is idle, no worker writes to events, so it is read without the lock.
    runtime.wait_idle();

    std::map<std::uint32_t, std::uint32_t> next_file;
    std::map<std::uint32_t, int> done;
    for (const auto& [name, p] : sink->events) {
        std::uint32_t id = p["taskId"];
        // No event of a task may follow its task-done.
        ASSERT_EQ(done[id], 0) << "event after task-done for " << id;
        if (name == "task-progress") {
            // filesDone must run 0, 1, 2 and so on for each task, so the reports of one task
            // arrive in order.
            EXPECT_EQ(p["filesDone"], next_file[id]++) << "out of order";
            EXPECT_EQ(p.size(), 6u);
        } else {
            ASSERT_EQ(name, "task-done");
            ++done[id];
            if (p["ok"] == true) {
                EXPECT_FALSE(p.contains("error"));
                EXPECT_EQ(p["stats"],
                          Json::parse(R"({"files":20,"dirs":1,"bytes":200,"outputDir":"/out"})"));
            } else {
                EXPECT_FALSE(p.contains("stats"));
                EXPECT_TRUE(p["error"] == "boom" || p["error"] == "已取消") << p.dump();
            }
        }
    }
    // Every task produced exactly one task-done.
    EXPECT_EQ(done.size(), static_cast<std::size_t>(kTasks));
}

TEST(TaskRunner, ProgressPayloadKeys) {
    // The text fixes the key order: taskId, processedBytes, totalBytes, currentFile, filesDone,
    // filesTotal.
    Json p = task_progress_payload(7, {"a/b.txt", 1, 2, 3, 4});
    EXPECT_EQ(
        to_json_text(p),
        R"({"taskId":7,"processedBytes":1,"totalBytes":2,"currentFile":"a/b.txt","filesDone":3,"filesTotal":4})");
    EXPECT_EQ(to_json_text(task_done_payload(2, cancelled())),
              R"({"taskId":2,"ok":false,"error":"已取消","kind":"cancelled"})");
}

TEST(TaskRegistry, ConflictAnswersWakeTheWaiterOnce) {
    TaskRegistry registry;
    CancelFlag flag = registry.register_task(1);
    // An answer is refused until expect_answer announces a question.
    EXPECT_FALSE(registry.answer(1, {}));  // nobody waits yet
    registry.expect_answer(1);
    // An answer that comes before the wait starts is kept for it.
    EXPECT_TRUE(registry.answer(1, {ConflictReply::Rename, true}));
    EXPECT_FALSE(registry.answer(1, {ConflictReply::Skip, false}));  // one answer per question
    auto got = registry.await_answer(1, flag);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->reply, ConflictReply::Rename);
    EXPECT_TRUE(got->apply_to_all);
    EXPECT_FALSE(registry.answer(1, {}));  // answered: no longer waiting

    // From another thread, while the worker sleeps on the wait.
    registry.expect_answer(1);
    // The answer is retried until the registry accepts it.
    std::thread answerer([&] {
        while (!registry.answer(1, {ConflictReply::Skip, false})) std::this_thread::yield();
    });
    got = registry.await_answer(1, flag);
    answerer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->reply, ConflictReply::Skip);

    // cancel() wakes a waiter, which then has no answer.
    registry.expect_answer(1);
    std::thread canceller([&] { registry.cancel(1); });
    // After cancel, await_answer returns empty. A later answer is refused because the question was
    // dropped.
    EXPECT_FALSE(registry.await_answer(1, flag));
    canceller.join();
    EXPECT_FALSE(registry.answer(1, {}));
}

TEST(TaskRunner, DonePayloadCarriesStatsOfAFailureAndEntryNotes) {
    TaskStats stats;
    stats.files = 2;
    stats.bytes = 9;
    stats.output_dir = "/o";
    stats.failed = {{"a.txt", "CRC 校验失败"}, {"b.txt", "数据损坏"}};
    stats.renamed = {{"c.txt", "c (2).txt"}};
    // A failure can carry partial stats. renamed is written before failed, and its reason holds
    // the new name.
    Error error = fail(ErrorKind::Damaged, "2 个条目失败: a.txt: CRC 校验失败");
    error.stats = std::make_shared<const TaskStats>(stats);
    EXPECT_EQ(
        to_json_text(task_done_payload(3, TaskOutcome(error))),
        R"({"taskId":3,"ok":false,"error":"2 个条目失败: a.txt: CRC 校验失败","kind":"damaged","stats":{"files":2,"dirs":0,"bytes":9,"outputDir":"/o","renamed":[{"entry":"c.txt","reason":"c (2).txt"}],"failed":[{"entry":"a.txt","reason":"CRC 校验失败"},{"entry":"b.txt","reason":"数据损坏"}]}})");
    // A note that carries its failure: the catalogue's words and its kind.
    stats.failed = {{"a.txt", "", fail(ErrorCode::ChecksumMismatch)}};
    error.stats = std::make_shared<const TaskStats>(stats);
    Json failed = task_done_payload(3, TaskOutcome(error))["stats"]["failed"];
    ASSERT_EQ(failed.size(), 1u);
    // An entry with an empty reason but an Error gets its reason from the catalogue, plus a kind.
    EXPECT_EQ(
        failed[0],
        (Json{{"entry", "a.txt"}, {"reason", "数据已损坏 (校验值不符)"}, {"kind", "damaged"}}));
    // A success lists only what is not empty.
    stats.failed.clear();
    stats.renamed.clear();
    stats.skipped = {{"dev/null", "设备文件未创建"}};
    // Zero counts such as dirs still appear, while empty lists are left out.
    EXPECT_EQ(
        to_json_text(task_done_payload(4, TaskOutcome(stats))),
        R"({"taskId":4,"ok":true,"stats":{"files":2,"dirs":0,"bytes":9,"outputDir":"/o","skipped":[{"entry":"dev/null","reason":"设备文件未创建"}]}})");
}

}  // namespace
}  // namespace sorvik
