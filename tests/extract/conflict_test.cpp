// What extract_archive does with files that already exist (onConflict, the
// "task-conflict" question and resolve_conflict) and with damaged entries,
// through the JSON-lines transport.
#include <gtest/gtest.h>

#include <fstream>

#include "core/tasks/json.h"
#include "rpc_lines.h"
#include "rpc_session.h"
#include "test_support.h"

namespace sorvik {
namespace {

using test::TempDir;

// Builds one request line as the transport reads it: an id, a command name and an arguments
// object. The id comes back on that command's answer.
Json request(int id, const std::string& cmd, Json args) {
    return Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

// Collects the payload of each "task-done" line, in arrival order. Lines without an "event" key
// are skipped because value() falls back to "". The pointers point into `lines`, so `lines` must
// outlive the result.
std::vector<const Json*> dones(const std::vector<Json>& lines) {
    std::vector<const Json*> out;
    for (const auto& l : lines)
        if (l.value("event", "") == "task-done") out.push_back(&l["payload"]);
    return out;
}

// Python's zipfile, stored entries (data readable in the file, for damaging it).
void make_zip(const std::string& path, const std::string& entries_py) {
    // The (name, data) pairs arrive as a Python list literal spliced into the script text, and the
    // archive path is passed as sys.argv[1]. ZIP_STORED leaves each entry's bytes as written,
    // which is what lets damage() find and alter them.
    auto r = test::python(
        "import zipfile, sys\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED)\n"
        "for name, data in " +
            entries_py +
            ":\n"
            "    z.writestr(name, data)\n"
            "z.close()\n",
        {path});
    // A failed ASSERT here returns only from this helper, but the calling test is still marked
    // failed.
    ASSERT_EQ(r.exit_code, 0) << r.out;
}

// Replaces the first occurrence of `from` in the file by `to` (same length).
void damage(const std::string& path, const std::string& from, const std::string& to) {
    std::string bytes = test::read_file(path);
    auto at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    // Overwrites to.size() bytes at the match. With equal lengths, sizes and offsets in the
    // archive stay valid and only the content changes: 16 bytes for 16 bytes in the
    // damaged-archive test.
    bytes.replace(at, to.size(), to);
    // Truncating and rewriting the whole file puts the altered bytes back at the same offsets.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Each case gets a fresh folder holding an old a.txt, while the archive's a.txt holds "new". The
// first case shows that an absent onConflict behaves like "overwrite". b.txt never conflicts, so
// it is written in every case.
TEST(Conflicts, EachPolicyWithoutAsking) {
    struct Case {
        Json on_conflict;  // null: the key is absent
        const char* a;     // a.txt afterwards
        bool renamed;      // "a (2).txt" holds the archive's a.txt
    } cases[] = {
        {nullptr, "new", false},
        {"overwrite", "new", false},
        {"skip", "old", false},
        {"rename", "old", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        make_zip(dir / "x.zip", "[('a.txt', 'new'), ('b.txt', 'b')]");
        test::write_file(dir / "out/a.txt", "old");
        Json args{{"path", dir / "x.zip"}, {"dest", dir / "out"}};
        // The key is set only for non-null cases, so the default policy is exercised with the key
        // truly absent.
        if (!c.on_conflict.is_null()) args["onConflict"] = c.on_conflict;
        auto lines = test::rpc_lines({request(1, "extract_archive", args)});
        auto done = dones(lines);
        ASSERT_EQ(done.size(), 1u) << c.on_conflict;
        EXPECT_EQ((*done[0])["ok"], true) << done[0]->dump();
        EXPECT_EQ(test::read_file(dir / "out/a.txt"), c.a) << c.on_conflict;
        EXPECT_EQ(test::read_file(dir / "out/b.txt"), "b");
        // Under "rename" the existing file keeps its name and the incoming copy takes the first
        // free " (2)" name.
        EXPECT_EQ(test::exists(dir / "out/a (2).txt"), c.renamed) << c.on_conflict;
        if (c.renamed) {
            EXPECT_EQ(test::read_file(dir / "out/a (2).txt"), "new");
        }
        // None of these policies may raise a question, because the test sends no answers.
        for (const auto& l : lines) EXPECT_NE(l.value("event", ""), "task-conflict");
    }
}

TEST(Conflicts, AskWaitsForEachAnswerAndApplyToAll) {
    TempDir dir;
    make_zip(dir / "x.zip",
             "[('a.txt', 'new-a'), ('b.txt', 'new-b'), ('c.txt', 'new-c'), ('d.txt', 'd')]");
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        test::write_file(dir / (std::string("out/") + name), "old");
    test::RpcSession rpc;
    rpc.send(1, "extract_archive",
             {{"path", dir / "x.zip"}, {"dest", dir / "out"}, {"onConflict", "ask"}});
    // The start command answers with the new task's id (1) as "ok". The task then runs on and
    // reports through events.
    auto started = rpc.answer(1);
    ASSERT_TRUE(started);
    ASSERT_EQ((*started)["ok"], 1);

    auto first = rpc.event("task-conflict");
    ASSERT_TRUE(first);
    const Json& q = (*first)["payload"];
    EXPECT_EQ(q["taskId"], 1);
    EXPECT_EQ(q["entryName"], "a.txt");
    EXPECT_EQ(q["path"], dir / "out/a.txt");
    // The sizes follow from the data: "old" is 3 bytes and "new-a" is 5.
    EXPECT_EQ(q["existing"]["size"], 3);
    EXPECT_TRUE(q["existing"]["modified"].is_number_unsigned());
    EXPECT_EQ(q["incoming"]["size"], 5);
    // While it waits, nothing else of the task happens.
    EXPECT_FALSE(test::exists(dir / "out/d.txt"));
    rpc.send(2, "resolve_conflict", {{"taskId", 1}, {"choice", "skip"}, {"applyToAll", false}});
    // resolve_conflict answers with a null "ok".
    EXPECT_EQ((*rpc.answer(2))["ok"], nullptr);

    auto second = rpc.event("task-conflict");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["payload"]["entryName"], "b.txt");
    // "rename" with applyToAll answers b.txt and also decides c.txt in advance, so no third
    // question is expected.
    rpc.send(3, "resolve_conflict", {{"taskId", 1}, {"choice", "rename"}, {"applyToAll", true}});
    EXPECT_EQ((*rpc.answer(3))["ok"], nullptr);

    auto done = rpc.event("task-done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["payload"]["ok"], true) << done->dump();
    // The task no longer waits: an answer now is refused.
    rpc.send(4, "resolve_conflict", {{"taskId", 1}, {"choice", "overwrite"}});
    auto refused = rpc.answer(4);
    EXPECT_EQ((*refused)["error"], "该任务没有在等待文件冲突的处理");
    EXPECT_EQ((*refused)["kind"], "other");
    // finish() closes the input, waits for the host and returns only the lines that answer() and
    // event() have not taken.
    auto rest = rpc.finish();
    for (const auto& l : rest) {
        EXPECT_NE(l.value("event", ""), "task-conflict") << "c.txt was decided by applyToAll";
        EXPECT_NE(l.value("event", ""), "task-done") << "one task-done per task";
    }
    EXPECT_EQ(test::read_file(dir / "out/a.txt"), "old");
    EXPECT_FALSE(test::exists(dir / "out/a (2).txt"));
    EXPECT_EQ(test::read_file(dir / "out/b.txt"), "old");
    EXPECT_EQ(test::read_file(dir / "out/b (2).txt"), "new-b");
    EXPECT_EQ(test::read_file(dir / "out/c.txt"), "old");
    EXPECT_EQ(test::read_file(dir / "out/c (2).txt"), "new-c");
    EXPECT_EQ(test::read_file(dir / "out/d.txt"), "d");
}

// The task waits on its question about a.txt. Cancelling ends it with one failed task-done, leaves
// the existing file untouched and never reaches b.txt. A later answer is refused because nothing
// waits any more.
TEST(Conflicts, CancelWhileWaitingEndsTheTaskOnce) {
    TempDir dir;
    make_zip(dir / "x.zip", "[('a.txt', 'new'), ('b.txt', 'b')]");
    test::write_file(dir / "out/a.txt", "old");
    test::RpcSession rpc;
    rpc.send(1, "extract_archive",
             {{"path", dir / "x.zip"}, {"dest", dir / "out"}, {"onConflict", "ask"}});
    ASSERT_TRUE(rpc.event("task-conflict"));
    rpc.send(2, "cancel_task", {{"taskId", 1}});
    EXPECT_EQ((*rpc.answer(2))["ok"], true);
    auto done = rpc.event("task-done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["payload"]["ok"], false);
    EXPECT_EQ((*done)["payload"]["error"], "已取消");
    rpc.send(3, "resolve_conflict", {{"taskId", 1}, {"choice", "overwrite"}});
    EXPECT_TRUE((*rpc.answer(3)).contains("error"));
    auto rest = rpc.finish();
    for (const auto& l : rest) EXPECT_NE(l.value("event", ""), "task-done");
    EXPECT_EQ(test::read_file(dir / "out/a.txt"), "old");
    EXPECT_FALSE(test::exists(dir / "out/b.txt"));
}

// A bad CRC in the middle: the entries after it still come out, the bad one
// is removed (or kept when asked), and the failure names it with the stats.
TEST(DamagedArchives, GoodEntriesAfterABadOneAreExtracted) {
    for (bool keep_broken : {false, true}) {
        TempDir dir;
        make_zip(dir / "x.zip",
                 "[('a.txt', 'alpha'), ('b.txt', 'BROKEN-DATA-HERE'), ('c.txt', 'gamma')]");
        // Lowercasing keeps the length, so the entry's stored size still holds. Only its stored
        // CRC no longer matches the data.
        damage(dir / "x.zip", "BROKEN-DATA-HERE", "broken-data-here");
        Json args{{"path", dir / "x.zip"}, {"dest", dir / "out"}};
        if (keep_broken) args["keepBroken"] = true;
        auto lines = test::rpc_lines({request(1, "extract_archive", args)});
        auto done = dones(lines);
        ASSERT_EQ(done.size(), 1u);
        const Json& d = *done[0];
        EXPECT_EQ(d["ok"], false);
        const std::string error = d.value("error", "");
        EXPECT_NE(error.find("b.txt"), std::string::npos) << error;
        ASSERT_TRUE(d.contains("stats")) << d.dump();
        // files counts only the entries written whole: a.txt and c.txt, not the damaged b.txt.
        EXPECT_EQ(d["stats"]["files"], 2);
        EXPECT_EQ(d["stats"]["outputDir"], dir / "out");
        ASSERT_EQ(d["stats"]["failed"].size(), 1u);
        EXPECT_EQ(d["stats"]["failed"][0]["entry"], "b.txt");
        EXPECT_EQ(test::read_file(dir / "out/a.txt"), "alpha");
        EXPECT_EQ(test::read_file(dir / "out/c.txt"), "gamma");
        // The damaged output stays on disk only when keepBroken is set.
        EXPECT_EQ(test::exists(dir / "out/b.txt"), keep_broken);
    }
}

}  // namespace
}  // namespace sorvik
