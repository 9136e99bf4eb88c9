// compress_files through the JSON-lines transport: argument errors, the task
// identifier answer and the events of the task.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "core/tasks/json.h"
#include "host/rpc/rpc_host.h"
#include "test_support.h"

namespace sorvik {
namespace {

// Runs the host over the given request lines and returns every output line parsed as JSON. Answers
// and events are both written to one temporary file, so the file is rewound and read back after
// the host returns.
std::vector<Json> rpc(const std::string& input) {
    std::istringstream in(input);
    std::FILE* out = std::tmpfile();
    // The host exits with 0 even when every request in the input is rejected.
    EXPECT_EQ(run_rpc_host({}, in, out), 0);
    std::rewind(out);
    std::vector<Json> lines;
    std::string text;
    char buf[65536];
    while (std::fgets(buf, sizeof buf, out)) {
        text += buf;
        // fgets stops at a newline or when the buffer is full, so a line longer than the buffer
        // arrives in pieces and is parsed only once its newline has been appended.
        if (text.back() == '\n') {
            lines.push_back(Json::parse(text));
            text.clear();
        }
    }
    std::fclose(out);
    return lines;
}

// The request's "args" object wraps the CompressArgs under its own "args" key, with an optional
// "password" beside it. Each case breaks one rule of that shape, and the message names the outer
// key at fault.
TEST(CompressCommand, ArgumentErrors) {
    const std::string prefix = "invalid args `args` for command `compress_files`: ";
    struct Case {
        std::string args;
        std::string error;
    };
    const Case cases[] = {
        {R"({})", prefix + "command compress_files missing required key args"},
        {R"({"args":null})", prefix + "invalid type: null, expected struct CompressArgs"},
        {R"({"args":{"sources":[],"format":"zip","level":"normal"}})",
         prefix + "missing field `dest`"},
        {R"({"args":{"sources":[],"dest":"a","dest":"b","format":"zip","level":"normal"}})",
         prefix + "duplicate field `dest`"},
        {R"({"args":{"sources":"x","dest":"a","format":"zip","level":"normal"}})",
         prefix + R"(invalid type: string "x", expected a sequence)"},
        {R"({"args":{"sources":[],"dest":1,"format":"zip","level":"normal"}})",
         prefix + "invalid type: integer `1`, expected a string"},
        {R"({"args":{"sources":[],"dest":"a","format":"zip","level":"normal"},"password":5})",
         "invalid args `password` for command `compress_files`: invalid type: integer `5`, "
         "expected a string"},
    };
    // The request id is the case index, so line i must answer case i; this relies on answers
    // coming back in request order.
    std::string input;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        input += R"({"id":)" + std::to_string(i) + R"(,"cmd":"compress_files","args":)" +
                 cases[i].args + "}\n";
    auto lines = rpc(input);
    // A rejected request starts no task, so there are no progress or task-done events and the
    // output holds exactly one line per case.
    ASSERT_EQ(lines.size(), std::size(cases));  // no task was started
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].args);
        ASSERT_TRUE(lines[i].contains("error")) << lines[i].dump();
        std::string error = lines[i]["error"];
        EXPECT_EQ(error, cases[i].error);
    }
}

// All three requests are accepted. Request 1 passes an explicit null password. Request 2 has an
// unknown level "x" and an unknown key "extra". Request 3 has format "Zip", which is rejected only
// once the task runs, so it still gets a task id.
TEST(CompressCommand, StartsTasksAndReportsTheirEnd) {
    test::TempDir dir;
    test::write_file(dir / "in/a.txt", "hello");
    const std::string zip = dir / "a.zip";
    const std::string seven = dir / "a.7z";
    const std::string input =
        R"({"id":1,"cmd":"compress_files","args":{"args":{"sources":[")" + (dir / "in") +
        R"("],"dest":")" + zip +
        R"(","format":"zip","level":"Fast"},"password":null}})"
        "\n" +
        R"({"id":2,"cmd":"compress_files","args":{"args":{"sources":[],"dest":")" + seven +
        R"(","format":"7z","level":"x","extra":true}}})"
        "\n" +
        R"({"id":3,"cmd":"compress_files","args":{"args":{"sources":[],"dest":")" + zip +
        R"(.x","format":"Zip","level":"normal"}}})"
        "\n";
    auto lines = rpc(input);
    std::map<int, Json> answers, done;
    std::vector<Json> progress;
    // Answers carry the request's "id"; events carry "event" and a "payload" that names the task.
    for (const auto& l : lines) {
        if (l.contains("id"))
            answers[l["id"].get<int>()] = l;
        else if (l["event"] == "task-done")
            done[l["payload"]["taskId"].get<int>()] = l["payload"];
        else
            progress.push_back(l["payload"]);
    }
    // The answer's "ok" value is the new task's id; in a fresh host these follow request order: 1,
    // 2, 3.
    EXPECT_EQ(answers[1]["ok"], 1);
    EXPECT_EQ(answers[2]["ok"], 2);
    EXPECT_EQ(answers[3]["ok"], 3);
    // One file and no folders were counted; 5 bytes is the length of "hello". outputDir is the
    // archive path itself.
    EXPECT_EQ(
        done[1],
        Json::parse(R"({"taskId":1,"ok":true,"stats":{"files":1,"dirs":0,"bytes":5,"outputDir":")" +
                    zip + R"("}})"));
    EXPECT_EQ(done[2]["ok"], true);
    EXPECT_EQ(done[3], Json::parse(R"({"taskId":3,"ok":false,"error":"不支持的压缩格式",)"
                                   R"("kind":"unsupported"})"));
    // Only task 1 is checked. Its single file gets one report before it is read, so processedBytes
    // is 0, and both totals stay 0. currentFile starts at the source folder's own name.
    std::erase_if(progress, [](const Json& p) { return p["taskId"] != 1; });
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(
        progress[0],
        Json::parse(
            R"({"taskId":1,"processedBytes":0,"totalBytes":0,"currentFile":"in/a.txt","filesDone":0,"filesTotal":0})"));
    // The task that failed on its format leaves nothing at its destination.
    EXPECT_FALSE(test::exists(zip + ".x"));
}

// The password reaches the archive only as ciphertext: no answer or event
// carries it, and 7-Zip needs it (and refuses a wrong one) to read the data.
TEST(CompressCommand, PasswordEncryptsAndNeverLeaks) {
    test::TempDir dir;
    test::write_file(dir / "in/plain-name.txt", std::string(20000, 'z'));
    // The password mixes ASCII and non-ASCII characters, so 7-Zip can read the archive only if the
    // task encodes the password as 7-Zip's -p switch does.
    const std::string password = "Tr0ub4dor&3-口令";
    std::string input;
    int id = 1;
    for (const char* format : {"zip", "7z"}) {
        Json req = {{"id", id++},
                    {"cmd", "compress_files"},
                    {"args",
                     {{"args",
                       {{"sources", {dir / "in"}},
                        {"dest", dir / (std::string("out.") + format)},
                        {"format", format},
                        {"level", "normal"},
                        {"encryptNames", std::string(format) == "7z"}}},
                      {"password", password}}}};
        input += req.dump() + "\n";
    }
    // Request 9 starts no task: encryptNames must be a boolean, and the string "yes" is rejected.
    input +=
        R"({"id":9,"cmd":"compress_files","args":{"args":{"sources":[],"dest":"/tmp/x.7z","format":"7z","level":"normal","encryptNames":"yes"}}})"
        "\n";
    auto lines = rpc(input);
    int done = 0;
    for (const auto& l : lines) {
        // Every output line, both answers and events, is searched for the password's ASCII prefix.
        EXPECT_EQ(l.dump().find("Tr0ub4dor"), std::string::npos) << l.dump();
        if (l.value("event", "") == "task-done") {
            EXPECT_EQ(l["payload"]["ok"], true) << l.dump();
            ++done;
        }
        if (l.value("id", 0) == 9) {
            EXPECT_EQ(l["error"],
                      "invalid args `args` for command `compress_files`: invalid type: string "
                      "\"yes\", expected a boolean");
        }
    }
    // Only the two valid requests start tasks, and both must end with ok true.
    EXPECT_EQ(done, 2);
    for (const char* format : {"zip", "7z"}) {
        SCOPED_TRACE(format);
        const std::string archive = dir / (std::string("out.") + format);
        const std::string bytes = test::read_file(archive);
        EXPECT_EQ(bytes.find("Tr0ub4dor"), std::string::npos);
        EXPECT_EQ(bytes.find(std::string(100, 'z')), std::string::npos);
        // "plain-name" must appear in the zip archive's bytes and must be absent from the 7z
        // archive's bytes.
        EXPECT_EQ(bytes.find("plain-name") == std::string::npos, std::string(format) == "7z");
        EXPECT_EQ(test::run({"7zz", "t", "-p" + password, archive}).exit_code, 0);
        // A prefix of the real password must fail, which shows the data really depends on the full
        // password.
        EXPECT_NE(test::run({"7zz", "t", "-pTr0ub4dor", archive}).exit_code, 0);
    }
}

}  // namespace
}  // namespace sorvik
