// The command interface through the JSON-lines transport, in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "core/tasks/json.h"
#include "host/rpc/rpc_host.h"
#include "test_support.h"

namespace sorvik {
namespace {

// Runs one host session over the given request lines, with launch as its command-line arguments.
// Returns every output line parsed, in the order it was written, including lines without an id.
std::vector<Json> rpc(const std::string& input, const std::vector<std::string>& launch = {}) {
    std::istringstream in(input);
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(run_rpc_host(launch, in, out), 0);
    std::rewind(out);
    std::vector<Json> lines;
    char buf[65536];
    // Chunks from fgets are joined until a newline arrives, so a line longer than the buffer is
    // parsed whole. Text after the last newline is never parsed.
    std::string text;
    while (std::fgets(buf, sizeof buf, out)) {
        text += buf;
        if (!text.empty() && text.back() == '\n') {
            lines.push_back(Json::parse(text));
            text.clear();
        }
    }
    std::fclose(out);
    return lines;
}

// Returns the first line whose id equals the given one, or a null Json if none matches. Its
// contains() is then false, so the caller's assertion reports the request.
Json answer_for(const std::vector<Json>& lines, int id) {
    for (const auto& l : lines)
        if (l.contains("id") && l["id"] == id) return l;
    return Json();
}

// All cases run in one session, each wrapped into a full request under a rising id, and each
// answer is found again by that id.
TEST(Rpc, ArgumentErrorsAndUnknownCommands) {
    // Command names must match exactly, so case and a trailing space both matter. taskId must be a
    // whole number in 0..4294967295: 4294967296 is 2^32, one past the u32 maximum, while -1, 1.5
    // and "1" are rejected by value or by type. resolve_conflict's choice refuses ask, which
    // onConflict accepts.
    struct Case {
        const char* request;
        const char* error;
    } cases[] = {
        {R"("cmd":"Open_archive","args":{"path":"x"})", "Command Open_archive not found"},
        {R"("cmd":"open_archive ","args":{})", "Command open_archive  not found"},
        {R"("cmd":"open_archive","args":{})",
         "invalid args `path` for command `open_archive`: command open_archive missing required "
         "key path"},
        {R"("cmd":"open_archive","args":{"path":5})",
         "invalid args `path` for command `open_archive`: invalid type: integer `5`, expected a "
         "string"},
        {R"("cmd":"is_archive","args":{"path":null})",
         "invalid args `path` for command `is_archive`: invalid type: null, expected a string"},
        {R"("cmd":"cancel_task","args":{"taskId":4294967296})",
         "invalid args `taskId` for command `cancel_task`: invalid value: integer `4294967296`, "
         "expected u32"},
        {R"("cmd":"cancel_task","args":{"taskId":-1})",
         "invalid args `taskId` for command `cancel_task`: invalid value: integer `-1`, expected "
         "u32"},
        {R"("cmd":"cancel_task","args":{"taskId":1.5})",
         "invalid args `taskId` for command `cancel_task`: invalid type: floating point `1.5`, "
         "expected u32"},
        {R"("cmd":"cancel_task","args":{"taskId":"1"})",
         "invalid args `taskId` for command `cancel_task`: invalid type: string \"1\", expected "
         "u32"},
        // Decoding stops at the first bad argument, in the table's order.
        {R"("cmd":"extract_archive","args":{"dest":1,"selection":5})",
         "invalid args `path` for command `extract_archive`: command extract_archive missing "
         "required key path"},
        {R"("cmd":"extract_archive","args":{"path":"p","dest":"d","password":7})",
         "invalid args `password` for command `extract_archive`: invalid type: integer `7`, "
         "expected a string"},
        {R"("cmd":"extract_archive","args":{"path":"p","dest":"d","selection":["a",1]})",
         "invalid args `selection` for command `extract_archive`: invalid type: integer `1`, "
         "expected a string"},
        {R"("cmd":"extract_archive","args":{"path":"p","dest":"d","selection":"a"})",
         "invalid args `selection` for command `extract_archive`: invalid type: string \"a\", "
         "expected a sequence"},
        {R"("cmd":"extract_archive","args":{"path":"/nonexistent/a.zip","dest":"d","selection":[]})",
         "未选择任何条目"},
        {R"("cmd":"extract_archive","args":{"path":"/nonexistent/a.zip","dest":"d"})",
         "文件或文件夹不存在"},
        {R"("cmd":"extract_archive","args":{"path":"p","dest":"d","onConflict":"replace"})",
         "invalid args `onConflict` for command `extract_archive`: unknown variant `replace`, "
         "expected one of `overwrite`, `skip`, `rename`, `ask`"},
        {R"("cmd":"extract_archive","args":{"path":"p","dest":"d","onConflict":1})",
         "invalid args `onConflict` for command `extract_archive`: invalid type: integer `1`, "
         "expected a string"},
        {R"("cmd":"extract_archive","args":{"path":"p","dest":"d","keepBroken":"yes"})",
         "invalid args `keepBroken` for command `extract_archive`: invalid type: string \"yes\", "
         "expected a boolean"},
        {R"("cmd":"open_archive","args":{"path":"p","password":1})",
         "invalid args `password` for command `open_archive`: invalid type: integer `1`, "
         "expected a string"},
        {R"("cmd":"resolve_conflict","args":{"choice":"skip"})",
         "invalid args `taskId` for command `resolve_conflict`: command resolve_conflict missing "
         "required key taskId"},
        {R"("cmd":"resolve_conflict","args":{"taskId":1})",
         "invalid args `choice` for command `resolve_conflict`: command resolve_conflict missing "
         "required key choice"},
        {R"("cmd":"resolve_conflict","args":{"taskId":1,"choice":"ask"})",
         "invalid args `choice` for command `resolve_conflict`: unknown variant `ask`, expected "
         "one of `overwrite`, `skip`, `rename`"},
        {R"("cmd":"resolve_conflict","args":{"taskId":1,"choice":"skip","applyToAll":1})",
         "invalid args `applyToAll` for command `resolve_conflict`: invalid type: integer `1`, "
         "expected a boolean"},
        // No task of that id waits for an answer.
        {R"("cmd":"resolve_conflict","args":{"taskId":77,"choice":"skip","applyToAll":true})",
         "该任务没有在等待文件冲突的处理"},
        {R"("cmd":"open_url","args":{"url":"HTTPS://x"})", "仅允许 http(s) 链接"},
        {R"("cmd":"open_url","args":{"url":""})", "仅允许 http(s) 链接"},
        {R"("cmd":"open_url","args":{"url":"file:///etc/passwd"})", "仅允许 http(s) 链接"},
        {R"("cmd":"reveal_path","args":{"path":"/nonexistent/x"})", "路径不存在"},
    };
    // Ids start at 1 and are counted again below in the same order.
    std::string input;
    int id = 0;
    for (const auto& c : cases)
        input += "{\"id\":" + std::to_string(++id) + "," + c.request + "}\n";
    auto lines = rpc(input);
    // Reset so that each case is paired with the id it was sent under.
    id = 0;
    for (const auto& c : cases) {
        Json a = answer_for(lines, ++id);
        // A missing answer prints the request together with the null Json it got.
        ASSERT_TRUE(a.contains("error")) << c.request << " -> " << a.dump();
        EXPECT_EQ(a["error"], c.error) << c.request;
    }
}

TEST(Rpc, SimpleCommandsAndMalformedLines) {
    test::TempDir dir;
    test::write_file(dir / "f.txt", "x");
    // The input mixes valid requests with a non-JSON line, an object without cmd, an array, a
    // blank line and an object used as an id. args may be absent or null for commands that take
    // none, and extra keys are ignored.
    std::string input = R"({"id":1,"cmd":"app_version","args":{"ignored":true}})"
                        "\n"
                        R"({"id":2,"cmd":"get_pending_launch"})"
                        "\n"
                        R"({"id":3,"cmd":"get_pending_launch","args":null})"
                        "\n"
                        "{\"id\":4,\"cmd\":\"path_exists\",\"args\":{\"path\":\"" +
                        dir.path() +
                        "\"}}\n"
                        "{\"id\":5,\"cmd\":\"path_exists\",\"args\":{\"path\":\"" +
                        dir / "f.txt" +
                        "\"}}\n"
                        "{\"id\":6,\"cmd\":\"path_exists\",\"args\":{\"path\":\"" +
                        dir / "nope" +
                        "\"}}\n"
                        R"({"id":7,"cmd":"cancel_task","args":{"taskId":77}})"
                        "\n"
                        "not json\n"
                        R"({"id":"s","args":{}})"
                        "\n"
                        R"([1,2])"
                        "\n"
                        "\n"
                        R"({"id":{"a":1},"cmd":"app_version"})"
                        "\n";
    // The launch arguments --extract-here a.zip b.7z become the pending launch, of type
    // extract-here with both paths.
    auto lines = rpc(input, {"--extract-here", "a.zip", "b.7z"});
    EXPECT_EQ(answer_for(lines, 1)["ok"], "0.4.0");
    Json launch = Json::parse(R"({"type":"extract-here","paths":["a.zip","b.7z"]})");
    EXPECT_EQ(answer_for(lines, 2)["ok"], launch);
    EXPECT_EQ(answer_for(lines, 3)["ok"], launch);
    EXPECT_EQ(answer_for(lines, 4)["ok"], true);
    EXPECT_EQ(answer_for(lines, 5)["ok"], true);
    EXPECT_EQ(answer_for(lines, 6)["ok"], false);
    // Cancelling an id that was never registered answers false rather than an error.
    EXPECT_EQ(answer_for(lines, 7)["ok"], false);
    // There are 7 answers plus 4 for the bad lines, making 11, since the blank line gives no
    // output. Indices 7 to 10 mean these answers come out in request order here.
    ASSERT_EQ(lines.size(), 11u);
    // Text that is not JSON has no id to echo, so its error carries a null id.
    EXPECT_TRUE(lines[7]["id"].is_null());
    EXPECT_TRUE(lines[7].contains("error"));
    // The string id s is echoed back, with an error for the missing cmd.
    EXPECT_EQ(lines[8]["id"], "s");
    EXPECT_TRUE(lines[8].contains("error"));
    EXPECT_TRUE(lines[9]["id"].is_null());
    // An object id is echoed back unchanged, and its command still runs.
    EXPECT_EQ(lines[10]["id"], Json::parse(R"({"a":1})"));
    EXPECT_EQ(lines[10]["ok"], "0.4.0");

    // --extract with no paths leaves no pending launch, which is answered as null.
    auto none = rpc(R"({"id":1,"cmd":"get_pending_launch"})"
                    "\n",
                    {"--extract"});
    EXPECT_TRUE(answer_for(none, 1)["ok"].is_null());
}

TEST(Rpc, ExtractionDestinationCannotBeCreated) {
    test::TempDir dir;
    test::write_file(dir / "a.txt", "x");
    // Any detected archive will do: the destination is made before the reader runs.
    std::string archive = dir / "a.tar";
    // A 1024-byte zero block with the POSIX ustar magic at offset 257 is enough for the file to be
    // detected as tar.
    std::string header(1024, '\0');
    header.replace(257, 5, "ustar");
    test::write_file(archive, header);
    // dest lies under a.txt, a regular file, so the destination folder cannot be created. The
    // second request then cancels id 1.
    std::string input = "{\"id\":1,\"cmd\":\"extract_archive\",\"args\":{\"path\":\"" + archive +
                        "\",\"dest\":\"" + dir / "a.txt/out" + "\"}}\n" +
                        "{\"id\":2,\"cmd\":\"cancel_task\",\"args\":{\"taskId\":1}}\n";
    auto lines = rpc(input);
    // There are only two lines: no task events are sent, because no task ran.
    ASSERT_EQ(lines.size(), 2u);
    // The message includes the full destination path, and the failure is classed as io.
    EXPECT_EQ(answer_for(lines, 1)["error"],
              "无法创建文件夹 " + dir / "a.txt/out" + ": 路径中有一项不是文件夹");
    EXPECT_EQ(answer_for(lines, 1)["kind"], "io");
    // The identifier was used up and registered, but no task ran.
    EXPECT_EQ(answer_for(lines, 2)["ok"], true);
}

// A 7z archive with encrypted names cannot be listed without its password;
// with the right one it lists, with the new entry keys.
TEST(Rpc, OpenArchiveWithEncryptedNamesTakesThePassword) {
    if (!test::have_tool("7zz")) GTEST_SKIP() << "7-Zip (7zz) is not installed";
    test::TempDir dir;
    test::write_file(dir / "src/secret.txt", "hidden");
    // -mhe=on encrypts the archive headers, so the entry names themselves are hidden without the
    // password.
    auto made = test::run({"sh", "-c",
                           "cd '" + dir / "src" + "' && 7zz a -bd -mhe=on -phunter2 ../s.7z " +
                               "secret.txt >/dev/null"});
    ASSERT_EQ(made.exit_code, 0) << made.out;
    // Every request uses id 1, so the answers are read by position rather than with answer_for.
    auto open = [&](const char* password) {
        Json args{{"path", dir / "s.7z"}};
        if (password) args["password"] = password;
        return to_json_text(Json{{"id", 1}, {"cmd", "open_archive"}, {"args", args}}) + "\n";
    };
    auto lines = rpc(open(nullptr) + open("wrong") + open("hunter2"));
    ASSERT_EQ(lines.size(), 3u);
    // No password and a wrong one give the same message but different kinds.
    EXPECT_EQ(lines[0]["error"], "该压缩包已加密,需要正确密码");
    EXPECT_EQ(lines[0]["kind"], "needs-password");
    EXPECT_EQ(lines[1]["error"], "该压缩包已加密,需要正确密码");
    EXPECT_EQ(lines[1]["kind"], "wrong-password");
    ASSERT_TRUE(lines[2].contains("ok")) << lines[2].dump();
    const Json& entry = lines[2]["ok"]["entries"][0];
    EXPECT_EQ(entry["name"], "secret.txt");
    EXPECT_EQ(entry["kind"], "file");
    // The entry is still flagged as encrypted after a successful open.
    EXPECT_EQ(entry["encrypted"], true);
}

// An extraction that fails for want of the right password says so by kind in
// "task-done", beside the catalogue's words.
TEST(Rpc, TaskDoneCarriesThePasswordKind) {
    if (!test::have_tool("7zz")) GTEST_SKIP() << "7-Zip (7zz) is not installed";
    test::TempDir dir;
    test::write_file(dir / "src/secret.txt", "hidden");
    auto made = test::run(
        {"sh", "-c",
         "cd '" + dir / "src" + "' && 7zz a -bd -phunter2 ../s.7z secret.txt >/dev/null"});
    ASSERT_EQ(made.exit_code, 0) << made.out;
    struct Case {
        const char* password;
        const char* kind;
    } cases[] = {{nullptr, "needs-password"}, {"wrong", "wrong-password"}};
    // Each case runs in its own session, so the task-done event found belongs to that extraction.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        Json args{{"path", dir / "s.7z"}, {"dest", dir / "out"}};
        if (c.password) args["password"] = c.password;
        auto lines =
            rpc(to_json_text(Json{{"id", 1}, {"cmd", "extract_archive"}, {"args", args}}) + "\n");
        Json done;
        // If several task-done events came, the last one is kept.
        for (const auto& l : lines)
            if (l.value("event", "") == "task-done") done = l["payload"];
        // If no task-done arrived, every line is dumped.
        ASSERT_TRUE(done.is_object()) << Json(lines).dump();
        EXPECT_EQ(done["ok"], false);
        EXPECT_EQ(done["kind"], c.kind);
        EXPECT_EQ(done["error"], "该压缩包已加密,需要正确密码");
    }
}

// With a listingId the entries arrive as "archive-entries" events, growing
// blocks in order, all before the answer, which carries the totals only; a
// failed open sends no event. With `columns` alone the answer holds the
// blocks; without either it is the full form as before.
TEST(Rpc, OpenArchiveSendsItsEntriesAheadOfTheAnswer) {
    test::TempDir dir;
    const std::string zip = dir / "big.zip";
    // The script writes 5000 entries under one top folder, big, split into five subfolders by i //
    // 1000. Entry i holds i % 7 bytes, so entry 6 is 6 bytes long.
    auto made = test::python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(5000):
        z.writestr("big/d%02d/f%05d.txt" % (i // 1000, i), "x" * (i % 7))
)",
                             {zip});
    ASSERT_EQ(made.exit_code, 0) << made.out;
    auto request = [&](int id, Json args) {
        return to_json_text(Json{{"id", id}, {"cmd", "open_archive"}, {"args", args}}) + "\n";
    };
    // Four requests: streamed with a listingId, streamed on a missing file, columns only, and the
    // full form.
    auto lines = rpc(request(1, {{"path", zip}, {"listingId", "L1"}}) +
                     request(2, {{"path", dir / "missing.zip"}, {"listingId", "L2"}}) +
                     request(3, {{"path", zip}, {"columns", true}}) + request(4, {{"path", zip}}));
    // next is the index the next block must start at, that is, the sum of the counts of the blocks
    // before it.
    std::uint64_t next = 0;
    std::size_t events = 0, answer_at = 0, last_event = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Json& l = lines[i];
        if (l.contains("event")) {
            ASSERT_EQ(l["event"], "archive-entries");
            const Json& p = l["payload"];
            EXPECT_EQ(p["listingId"], "L1");
            EXPECT_EQ(p["first"], next);
            // Only the first block carries path and format.
            EXPECT_EQ(p.contains("path"), next == 0);
            if (next == 0) {
                EXPECT_EQ(p["format"], "ZIP");
            }
            next += p["columns"]["count"].get<std::uint64_t>();
            ++events;
            last_event = i;
        } else if (l["id"] == 1) {
            answer_at = i;
        }
    }
    EXPECT_EQ(next, 5000u);
    // 1024 + 2048 = 3072, leaving 1928 for the third block, for 5000 in all.
    EXPECT_EQ(events, 3u);  // 1,024, then 2,048, then the rest
    const Json summary = answer_for(lines, 1)["ok"];
    EXPECT_FALSE(summary.contains("entries"));
    EXPECT_EQ(summary["entryCount"], 5000);
    EXPECT_EQ(summary["fileCount"], 5000);
    EXPECT_EQ(summary["singleTopDir"], true);
    EXPECT_EQ(summary["suggestedDir"], dir.path());
    // Every event precedes the answer to request 1.
    EXPECT_LT(last_event, answer_at);
    // The failed open sent no event: each event above was required to carry L1, not L2.
    EXPECT_TRUE(answer_for(lines, 2).contains("error"));

    const Json columns = answer_for(lines, 3)["ok"];
    const Json full = answer_for(lines, 4)["ok"];
    EXPECT_EQ(columns["entryCount"], 5000);
    // The columns form holds one array per column. The size column's element 6 is 6 % 7 = 6.
    EXPECT_EQ(columns["columns"][0]["size"][6], 6);
    EXPECT_EQ(full["entries"].size(), 5000u);
    EXPECT_EQ(full["entries"][6]["size"], 6);
    // The full form has no entryCount.
    EXPECT_FALSE(full.contains("entryCount"));
}

}  // namespace
}  // namespace sorvik
