// Many tasks at once through the command core: extractions of several
// formats (some into the same folder) and compressions, a third of them
// cancelled right after they start. Each task ends with exactly one
// "task-done", nothing of a task follows its "task-done", its progress goes
// forward, and the whole lot finishes (no deadlock).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <random>

#include "core/commands/core.h"
#include "test_support.h"

namespace sorvik {
namespace {

using test::TempDir;

// Tasks emit from their own threads, so every event is appended under the mutex; the test reads
// events only after the core goes idle, while holding the same mutex.
class RecordingSink : public EventSink {
public:
    void emit(const std::string& name, const Json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(name, payload);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
};

class NoLauncher : public DesktopLauncher {
public:
    // Reports success without opening anything, so Core can be built without a desktop.
    Status open(const std::string&) override { return {}; }
};

// The same seed always yields the same bytes, taking only the low 8 bits of each mt19937 draw. The
// final check therefore regenerates each file's expected content instead of keeping it.
std::string noise(unsigned seed, std::size_t n) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Blocks until the dispatcher runs the callback, turning the callback-style call into a plain
// return; the promise lives on this stack frame until then.
Answer call(const Dispatcher& d, const std::string& cmd, const Json& args) {
    std::promise<Answer> answer;
    d.call(cmd, args, [&](Answer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
}

// Some extractions that are never cancelled write into one shared folder
// (a cancelled one could leave a file there cut short).
bool shared(int i) {
    // True only for multiples of 12, which are 0, 12 and 24 among 36 tasks. These have i % 3 == 0,
    // so they are uncancelled extractions, and i % 4 == 0, so all three extract a.zip.
    return i % 4 == 0 && i % 3 == 0;
}

TEST(Load, ManyTasksAtOnceEachEndOnceInOrder) {
    constexpr int kFiles = 4;
    TempDir tmp;
    for (int i = 0; i < kFiles; ++i)
        test::write_file(tmp / ("src/data/f" + std::to_string(i) + ".bin"),
                         noise(static_cast<unsigned>(i), 300 * 1024));
    auto made = test::run({"python3", test::source_dir() + "/tests/faults/make_archives.py",
                           tmp / "src", tmp / "archives"});
    ASSERT_EQ(made.exit_code, 0) << made.out;

    auto sink = std::make_shared<RecordingSink>();
    Core core(sink, std::nullopt, std::make_shared<NoLauncher>());
    const Dispatcher d = make_dispatcher(core);

    // i % 3 picks the role: 0 is a kept extraction, 1 a cancelled extraction, 2 a compression. For
    // example, i = 7 extracts a.rar (7 % 4 = 3) and is cancelled.
    constexpr int kTasks = 36;
    const char* archives[] = {"a.zip", "a.7z", "a.tar.gz", "a.rar"};
    std::map<std::uint32_t, bool> cancelled;  // task -> cancel asked
    std::map<std::uint32_t, std::string> kind;
    for (int i = 0; i < kTasks; ++i) {
        Json args;
        std::string cmd;
        if (i % 3 == 2) {
            cmd = "compress_files";
            // Odd i gives zip and even i gives 7z, so i = 2 writes c2.7z and i = 5 writes c5.zip.
            const std::string format = i % 2 ? "zip" : "7z";
            args = {{"args",
                     {{"sources", {tmp / "src/data"}},
                      {"dest", tmp / ("out/c" + std::to_string(i) + "." + format)},
                      {"format", format},
                      {"level", "fast"}}},
                    {"password", nullptr}};
        } else {
            cmd = "extract_archive";
            const std::string dest =
                shared(i) ? tmp / "out/shared" : tmp / ("out/x" + std::to_string(i));
            args = {{"path", tmp / (std::string("archives/") + archives[i % 4])}, {"dest", dest}};
        }
        Answer a = call(d, cmd, args);
        ASSERT_TRUE(a.ok()) << a.message();
        const auto id = a->get<std::uint32_t>();
        // Ids must come back as 1 to 36 in submission order; the final loop relies on this to map
        // id back to i as i + 1.
        EXPECT_EQ(id, static_cast<std::uint32_t>(i + 1));
        kind[id] = cmd;
        cancelled[id] = i % 3 == 1;
        if (cancelled[id]) {
            // The cancel goes out as soon as the start call has answered, for 12 extractions in
            // all, and must be accepted.
            Answer c = call(d, "cancel_task", {{"taskId", id}});
            ASSERT_TRUE(c.ok());
            EXPECT_EQ(*c, true);
        }
    }

    // Waiting on another thread bounds the wait at five minutes, so a deadlock fails the test
    // instead of stalling at this line.
    auto idle = std::async(std::launch::async, [&] { core.runtime.wait_idle(); });
    ASSERT_EQ(idle.wait_for(std::chrono::minutes(5)), std::future_status::ready)
        << "tasks still running after 5 minutes: deadlock";

    std::map<std::uint32_t, int> done;
    std::map<std::uint32_t, std::uint32_t> files_done;
    std::lock_guard lock(sink->mutex);
    for (const auto& [name, p] : sink->events) {
        // Every event must carry the id of a submitted task, and nothing may follow that task's
        // task-done.
        const auto id = p["taskId"].get<std::uint32_t>();
        ASSERT_TRUE(kind.count(id)) << "event for an unknown task " << id;
        ASSERT_EQ(done[id], 0) << "event after task-done for task " << id << ": " << name;
        if (name == "task-progress") {
            // filesDone may stay the same but never fall; a task with no earlier progress starts
            // from 0.
            EXPECT_GE(p["filesDone"].get<std::uint32_t>(), files_done[id]) << "task " << id;
            files_done[id] = p["filesDone"];
            continue;
        }
        ASSERT_EQ(name, "task-done");
        ++done[id];
        // A cancelled task may still finish successfully if the cancel came too late; only when it
        // fails must the error be the cancel message. Every other task, extraction or compression,
        // must succeed with all four files counted.
        if (cancelled[id]) {
            if (p["ok"] == false) {
                EXPECT_EQ(p["error"], kCancelledMessage) << "task " << id;
            }
        } else {
            ASSERT_EQ(p["ok"], true) << "task " << id << ": " << p.dump();
            EXPECT_EQ(p["stats"]["files"], kFiles) << "task " << id;
        }
    }
    for (const auto& [id, k] : kind) EXPECT_EQ(done[id], 1) << "task " << id << " (" << k << ")";

    // Finished extractions hold the right bytes, shared folder included.
    for (int i = 0; i < kTasks; ++i) {
        const std::uint32_t id = static_cast<std::uint32_t>(i + 1);
        // Compressions and cancelled extractions are skipped; tasks 0, 12 and 24 are all checked
        // against out/shared, and each extraction recreates the data folder beneath its
        // destination.
        if (kind[id] != "extract_archive" || cancelled[id]) continue;
        const std::string dest =
            shared(i) ? tmp / "out/shared" : tmp / ("out/x" + std::to_string(i));
        for (int f = 0; f < kFiles; ++f)
            EXPECT_EQ(test::read_file(dest + "/data/f" + std::to_string(f) + ".bin"),
                      noise(static_cast<unsigned>(f), 300 * 1024))
                << dest << " file " << f;
    }
}

}  // namespace
}  // namespace sorvik
