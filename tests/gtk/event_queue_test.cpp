/*
 * Tests EventQueue, which collects named events with JSON payloads for the UI thread. The callback
 * given to the constructor is a wake signal that fires on the first push after the queue has been
 * emptied, not on every push. take hands over everything pending in push order. The optional
 * capacity limits only task-progress events: extra ones are counted in dropped() while other kinds
 * are always kept. After close, pending and later events are discarded and counted. QueueEventSink
 * lets worker threads emit into a shared queue.
 */
#include "host/gtk/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sorvik::gtkhost {
namespace {

Json progress(int task, int n) {
    return Json{{"taskId", task}, {"filesDone", n}};
}

TEST(EventQueue, WakesOncePerBatchAndKeepsOrder) {
    int wakes = 0;
    // The wake callback is the only signal to the consumer, so it must fire exactly when the queue
    // goes from empty to non-empty.
    EventQueue q([&] { ++wakes; });
    q.push("task-progress", progress(1, 1));
    q.push("task-progress", progress(1, 2));
    q.push("task-done", Json{{"taskId", 1}});
    EXPECT_EQ(wakes, 1);
    auto batch = q.take();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].payload["filesDone"], 1);
    EXPECT_EQ(batch[1].payload["filesDone"], 2);
    EXPECT_EQ(batch[2].name, "task-done");
    EXPECT_TRUE(q.take().empty());
    // After take has emptied the queue, the next push wakes the consumer again, making 2 wakes.
    q.push("launch-action", Json::object());
    EXPECT_EQ(wakes, 2);
}

TEST(EventQueue, APageThatFallsBehindLosesProgressButNeverTheEnd) {
    // Capacity 3: of the ten progress events, numbers 0 to 2 are kept and the later 7 are dropped.
    EventQueue q([] {}, 3);
    for (int i = 0; i < 10; ++i) q.push("task-progress", progress(1, i));
    q.push("task-done", Json{{"taskId", 1}});
    q.push("launch-action", Json{{"type", "open"}});
    auto batch = q.take();
    ASSERT_EQ(batch.size(), 5u);
    // The oldest progress events survive, so the one at index 2 carries filesDone 2.
    EXPECT_EQ(batch[2].payload["filesDone"], 2);
    EXPECT_EQ(batch[3].name, "task-done");
    EXPECT_EQ(batch[4].name, "launch-action");
    EXPECT_EQ(q.dropped(), 7u);
    // Room again once the page took the batch.
    q.push("task-progress", progress(2, 0));
    EXPECT_EQ(q.take().size(), 1u);

    q.push("task-progress", progress(3, 0));
    // close discards the pending progress(3, 0), and the task-done pushed after it is refused, so
    // dropped rises from 7 to 9.
    q.close();
    q.push("task-done", Json{{"taskId", 3}});
    EXPECT_TRUE(q.take().empty());
    EXPECT_EQ(q.dropped(), 9u);
}

// Several workers emit at once; each one's events arrive in its own order and
// none is lost while the UI thread keeps taking.
TEST(EventQueue, EventsFromManyThreadsKeepEachThreadsOrder) {
    constexpr int kThreads = 4, kEach = 2000;
    // Atomic because the wake callback runs on whichever worker thread pushes.
    std::atomic<int> wakes{0};
    // Capacity kThreads * kEach is 8000, room for every progress event even if the UI thread never
    // takes, so dropped must stay 0.
    auto q = std::make_shared<EventQueue>([&] { ++wakes; }, kThreads * kEach);
    QueueEventSink sink(q);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&sink, t] {
            for (int i = 0; i < kEach; ++i) sink.emit("task-progress", progress(t, i));
            sink.emit("task-done", Json{{"taskId", t}});
        });
    std::vector<PageEvent> seen;
    std::atomic<bool> running{true};
    std::thread ui([&] {
        while (running || !seen.empty()) {
            auto batch = q->take();
            // Leaves the loop once the workers have finished and a take comes back empty.
            if (batch.empty() && !running) break;
            seen.insert(seen.end(), batch.begin(), batch.end());
        }
    });
    for (auto& w : workers) w.join();
    running = false;
    ui.join();
    // Collects anything the UI thread left before it stopped.
    auto rest = q->take();
    seen.insert(seen.end(), rest.begin(), rest.end());

    std::vector<int> next(kThreads, 0);
    std::vector<bool> done(kThreads, false);
    for (const PageEvent& e : seen) {
        int t = e.payload["taskId"];
        // No event from a thread may arrive after that thread's task-done.
        ASSERT_FALSE(done[t]) << "event after task-done of " << t;
        if (e.name == "task-done") {
            done[t] = true;
            continue;
        }
        // Each thread's filesDone values must arrive as 0, 1, 2 … with no gap, which shows
        // per-thread order and no loss.
        ASSERT_EQ(e.payload["filesDone"], next[t]++);
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(done[t]);
        EXPECT_EQ(next[t], kEach);
    }
    EXPECT_EQ(q->dropped(), 0u);
}

}  // namespace
}  // namespace sorvik::gtkhost
