// extract_archive end to end through the JSON-lines transport, on archives
// made by Python's zipfile and Info-ZIP.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "core/tasks/json.h"
#include "rpc_lines.h"
#include "test_support.h"

namespace sorvik {
namespace {

using test::TempDir;

// Runs every request through the transport and returns all output lines.
std::vector<Json> rpc(const std::vector<Json>& requests) {
    return test::rpc_lines(requests);
}

Json request(int id, const std::string& cmd, Json args) {
    return Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

// The answer to request `id`: a task's first events may be written before
// the answer of the command that started it.
Json answer(const std::vector<Json>& lines, int id) {
    for (const auto& l : lines)
        if (l.contains("id") && l["id"] == id) return l;
    return Json();
}

// Matching on taskId as well as the event matters because one run may hold several tasks. The
// pointer points into `lines`.
const Json* find_done(const std::vector<Json>& lines, int task) {
    for (const auto& l : lines)
        if (l.value("event", "") == "task-done" && l["payload"]["taskId"] == task)
            return &l["payload"];
    return nullptr;
}

// `extra` is Python text run after the entries are written and before close(). ZIP_DEFLATED is
// used here, unlike the stored archives of the damage tests.
void make_zip(const std::string& path, const std::string& entries_py,
              const std::string& extra = "") {
    auto r = test::python(
        "import zipfile, sys\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
        "for name, data in " +
            entries_py +
            ":\n"
            "    z.writestr(name, data)\n" +
            extra + "z.close()\n",
        {path});
    ASSERT_EQ(r.exit_code, 0) << r.out;
}

// Every entry sits under photos/, so the suggested destination is the archive's own folder.
// Extraction merges into the existing photos/ folder, replacing 1.jpg and keeping keep.txt.
// Expected stats: bytes 6 = "one" + "two", and dirs 0 because the zip has no folder entries.
TEST(ExtractArchive, SmartExtractMergesIntoTheArchivesOwnFolder) {
    TempDir dir;
    test::write_file(dir / "photos/1.jpg", "old");
    test::write_file(dir / "photos/keep.txt", "keep");
    make_zip(dir / "photos.zip", "[('photos/1.jpg', 'one'), ('photos/2.jpg', 'two')]");
    auto opened = rpc({request(1, "open_archive", {{"path", dir / "photos.zip"}})});
    ASSERT_EQ(opened.size(), 1u);
    Json info = opened[0]["ok"];
    EXPECT_EQ(info["singleTopDir"], true);
    EXPECT_EQ(info["suggestedDir"], dir.path());

    // The second request passes null password and selection and must behave exactly like the
    // first, which omits them.
    auto lines = rpc({request(1, "extract_archive",
                              {{"path", dir / "photos.zip"}, {"dest", info["suggestedDir"]}}),
                      request(2, "extract_archive",
                              {{"path", dir / "photos.zip"},
                               {"dest", info["suggestedDir"]},
                               {"password", nullptr},
                               {"selection", nullptr}})});
    EXPECT_EQ(answer(lines, 1)["ok"], 1);
    EXPECT_EQ(answer(lines, 2)["ok"], 2);  // the same archive twice: overwrites, no "(2)" folder
    for (int task : {1, 2}) {
        const Json* done = find_done(lines, task);
        ASSERT_TRUE(done);
        EXPECT_EQ(*done,
                  Json::parse(R"({"taskId":)" + std::to_string(task) +
                              R"(,"ok":true,"stats":{"files":2,"dirs":0,"bytes":6,"outputDir":")" +
                              dir.path() + R"("}})"));
    }
    EXPECT_EQ(test::read_file(dir / "photos/1.jpg"), "one");
    EXPECT_EQ(test::read_file(dir / "photos/2.jpg"), "two");
    EXPECT_EQ(test::read_file(dir / "photos/keep.txt"), "keep");
}

// With no single top folder, the suggestion is a new folder named after the archive. Selecting
// "a/" takes that folder entry and what lies under it, giving dirs 1 and files 1. The __MACOSX
// entry is never written.
TEST(ExtractArchive, NewFolderNamedAfterTheArchiveAndSelection) {
    TempDir dir;
    make_zip(dir / "notes.zip",
             "[('a/', ''), ('a/b.txt', 'bb'), ('c.txt', 'c'), ('__MACOSX/._c.txt', 'junk')]");
    auto opened = rpc({request(1, "open_archive", {{"path", dir / "notes.zip"}})});
    Json info = opened[0]["ok"];
    EXPECT_EQ(info["singleTopDir"], false);
    EXPECT_EQ(info["suggestedDir"], dir / "notes");
    EXPECT_EQ(info["fileCount"], 2);  // metadata entries are not listed, as in every format
    auto lines = rpc({request(1, "extract_archive",
                              {{"path", dir / "notes.zip"},
                               {"dest", dir / "notes"},
                               {"selection", Json::array({"a/"})}})});
    const Json* done = find_done(lines, 1);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["stats"]["files"], 1);
    EXPECT_EQ((*done)["stats"]["dirs"], 1);
    EXPECT_EQ(test::read_file(dir / "notes/a/b.txt"), "bb");
    EXPECT_FALSE(test::exists(dir / "notes/c.txt"));
    EXPECT_FALSE(test::exists(dir / "notes/__MACOSX"));
    // One progress report for the one selected file.
    int progress = 0;
    for (const auto& l : lines)
        if (l.value("event", "") == "task-progress") {
            ++progress;
            EXPECT_EQ(l["payload"]["filesTotal"], 1);
        }
    EXPECT_EQ(progress, 1);
}

// In a shared folder someone else's link stands where smart extract's folder
// goes: it is refused by name and nothing is written where it points.
TEST(ExtractArchive, SmartExtractRefusesALinkPlantedAsItsFolder) {
    TempDir dir;
    ::mkdir((dir / "victim").c_str(), 0755);
    make_zip(dir / "pics.zip", "[('a.jpg', 'a'), ('b.jpg', 'b')]");
    // dir/pics is a link to victim, standing exactly where the suggested folder would be created.
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "pics").c_str()), 0);
    auto opened = rpc({request(1, "open_archive", {{"path", dir / "pics.zip"}})});
    const Json info = opened[0]["ok"];
    ASSERT_EQ(info["suggestedDir"], dir / "pics");
    auto lines = rpc({request(1, "extract_archive",
                              {{"path", dir / "pics.zip"}, {"dest", info["suggestedDir"]}})});
    const Json* done = find_done(lines, 1);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], false);
    EXPECT_EQ((*done)["error"],
              "目标文件夹是一个符号链接,已拒绝(不会写入链接所指之处): " + dir / "pics");
    // victim stays empty, so nothing passed through the link.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "victim"));
}

// test_archive reads and checks every entry and writes nothing anywhere:
// not beside the archive, not in the temporary folder, which here is a
// 1 MiB file system next to 8 MiB of data (a plain folder without root).
TEST(TestArchive, ChecksEverythingAndWritesNothing) {
    TempDir dir;
    ::mkdir((dir / "tmp").c_str(), 0755);
    // The mount works only as root. Otherwise tmp stays a plain folder and the emptiness check
    // still applies.
    const bool small = ::mount("tmpfs", (dir / "tmp").c_str(), "tmpfs", 0, "size=1m") == 0;
    const char* old_tmp = std::getenv("TMPDIR");
    const std::string saved = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    make_zip(dir / "big.zip",
             "[('d/', ''), ('d/a.txt', 'alpha'), ('big.bin', b'\\1' * (8 << 20))]");
    auto lines = rpc({request(1, "test_archive", {{"path", dir / "big.zip"}}),
                      request(2, "test_archive", {{"path", dir / "gone.zip"}})});
    // TMPDIR is restored before any further check, so a failed check cannot leave it changed for
    // later tests.
    if (old_tmp)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    const Json* done = find_done(lines, 1);
    ASSERT_TRUE(done);
    // bytes 8388613 = 5 ("alpha") + 8388608 (8 << 20). files 2 counts d/a.txt and big.bin, and
    // dirs 1 counts d/. outputDir is empty because nothing is written.
    EXPECT_EQ(*done, Json::parse(R"({"taskId":1,"ok":true,"stats":{"files":2,"dirs":1,)"
                                 R"("bytes":8388613,"outputDir":""}})"));
    // A missing archive fails the command itself, so the error sits in request 2's answer and no
    // task starts.
    EXPECT_EQ(answer(lines, 2)["error"], "文件或文件夹不存在");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
    if (small) ::umount2((dir / "tmp").c_str(), MNT_DETACH);
    std::vector<std::string> names;
    // After unmounting, the folder must hold exactly what the test made: the archive and tmp.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.zip", "tmp"}));
}

// zip -P encrypts secret.txt with a password. Tasks 1 (no password) and 2 (wrong password) must
// fail with the same text. Task 3, given the password, must write the file.
TEST(ExtractArchive, PasswordPromptThenRetry) {
    if (!test::have_tool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
    TempDir dir;
    test::write_file(dir / "src/secret.txt", "top secret");
    auto made = test::run(
        {"sh", "-c", "cd '" + dir / "src" + "' && zip -q -P hunter2 ../s.zip secret.txt"});
    ASSERT_EQ(made.exit_code, 0) << made.out;
    auto lines =
        rpc({request(1, "extract_archive", {{"path", dir / "s.zip"}, {"dest", dir / "out"}}),
             request(2, "extract_archive",
                     {{"path", dir / "s.zip"}, {"dest", dir / "out"}, {"password", "wrong"}}),
             request(3, "extract_archive",
                     {{"path", dir / "s.zip"}, {"dest", dir / "out"}, {"password", "hunter2"}})});
    for (int task : {1, 2}) {
        const Json* done = find_done(lines, task);
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["error"], "该压缩包已加密,需要正确密码") << task;
    }
    const Json* ok = find_done(lines, 3);
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["ok"], true) << ok->dump();
    EXPECT_EQ(test::read_file(dir / "out/secret.txt"), "top secret");
}

TEST(ExtractArchive, CancelRightAfterStartKeepsTheDestination) {
    TempDir dir;
    // 96 MiB makes the first entry long enough that the cancel arrives while it is still being
    // written.
    make_zip(dir / "big.zip", "[('big.bin', b'\\0' * (96 << 20)), ('after.txt', 'x')]");
    auto lines = rpc(
        {request(1, "extract_archive", {{"path", dir / "big.zip"}, {"dest", dir / "out"}}),
         request(2, "cancel_task", {{"taskId", 1}}), request(3, "cancel_task", {{"taskId", 1}})});
    EXPECT_EQ(answer(lines, 1)["ok"], 1);
    int dones = 0;
    for (const auto& l : lines)
        if (l.value("event", "") == "task-done") ++dones;
    EXPECT_EQ(dones, 1);
    const Json* done = find_done(lines, 1);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], false);
    EXPECT_EQ((*done)["error"], "已取消");
    // What stays on disk is told with the cancel.
    EXPECT_EQ((*done)["stats"]["files"], 0);
    EXPECT_FALSE(test::exists(dir / "out/big.bin"));  // no partial file under its name
    EXPECT_TRUE(test::exists(dir / "out"));
    EXPECT_FALSE(test::exists(dir / "out/after.txt"));
}

// A task that ends before writing any file (no password given) removes the
// empty folders it made, but never a folder that was there, nor anything in it.
TEST(ExtractArchive, NothingWrittenLeavesNoEmptyFolderTree) {
    if (!test::have_tool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
    TempDir dir;
    test::write_file(dir / "src/headers/linux/usb/a.h", "int a;");
    // zip -r stores folder entries for headers/ and each subfolder. Every file is encrypted, so
    // both tasks fail before writing a file.
    auto made = test::run(
        {"sh", "-c", "cd '" + dir / "src" + "' && zip -q -r -P hunter2 ../pw.zip headers"});
    ASSERT_EQ(made.exit_code, 0) << made.out;
    test::write_file(dir / "mine/keep.txt", "mine");
    ASSERT_EQ(::mkdir((dir / "mine/empty").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "beside").c_str(), 0755), 0);
    ASSERT_EQ(::rename((dir / "pw.zip").c_str(), (dir / "beside/pw.zip").c_str()), 0);
    auto lines = rpc(
        {request(1, "extract_archive", {{"path", dir / "beside/pw.zip"}, {"dest", dir / "beside"}}),
         request(2, "extract_archive", {{"path", dir / "beside/pw.zip"}, {"dest", dir / "mine"}})});
    for (int task : {1, 2}) {
        const Json* done = find_done(lines, task);
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["ok"], false) << task;
    }
    EXPECT_FALSE(test::exists(dir / "beside/headers"));
    EXPECT_TRUE(test::exists(dir / "beside/pw.zip"));
    EXPECT_FALSE(test::exists(dir / "mine/headers"));
    EXPECT_EQ(test::read_file(dir / "mine/keep.txt"), "mine");
    EXPECT_TRUE(test::exists(dir / "mine/empty"));
}

// An unsafe name fails its own entry, never writes outside, and the task
// fails naming it; the other entries are written (as 7-Zip and GNU tar do).
TEST(ExtractArchive, TraversalFailsTheTaskAndWritesNothingOutside) {
    TempDir dir;
    // late.txt comes after the bad name, which shows extraction goes on past the refused entry.
    // files 2 counts ok.txt and late.txt.
    make_zip(dir / "evil.zip", "[('ok.txt', 'fine'), ('../evil.txt', 'bad'), ('late.txt', 'x')]");
    auto lines =
        rpc({request(1, "extract_archive", {{"path", dir / "evil.zip"}, {"dest", dir / "out"}})});
    const Json* done = find_done(lines, 1);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["error"], "包内含非法路径(已拦截,防路径穿越): ../evil.txt");
    EXPECT_EQ((*done)["stats"]["files"], 2);
    EXPECT_EQ(test::read_file(dir / "out/ok.txt"), "fine");
    EXPECT_EQ(test::read_file(dir / "out/late.txt"), "x");
    // evil.txt would have landed in dir, the parent of out.
    EXPECT_FALSE(test::exists(dir / "evil.txt"));
}

TEST(ExtractArchive, CommandErrorsTakeNoTaskId) {
    TempDir dir;
    make_zip(dir / "a.zip", "[('a.txt', 'a')]");
    test::write_file(dir / "file", "x");
    // Requests 1 to 3 fail before any task starts: empty selection, missing archive, and a
    // destination under a regular file. Each produces only an answer line, so indexing lines by
    // position is enough for them.
    auto lines =
        rpc({request(1, "extract_archive",
                     {{"path", dir / "a.zip"}, {"dest", dir / "o"}, {"selection", Json::array()}}),
             request(2, "extract_archive", {{"path", dir / "gone.zip"}, {"dest", dir / "o"}}),
             request(3, "extract_archive", {{"path", dir / "a.zip"}, {"dest", dir / "file/out"}}),
             request(4, "extract_archive", {{"path", dir / "a.zip"}, {"dest", dir / "o"}})});
    EXPECT_EQ(lines[0]["error"], "未选择任何条目");
    EXPECT_EQ(lines[1]["error"], "文件或文件夹不存在");
    EXPECT_EQ(lines[1]["kind"], "io");
    // dir/file is a regular file, so the folder dir/file/out cannot be created.
    EXPECT_EQ(lines[2]["error"], "无法创建文件夹 " + dir / "file/out" + ": 路径中有一项不是文件夹");
    EXPECT_EQ(answer(lines, 4)["ok"], 2);  // the failed destination used up identifier 1
}

// Replacing a file writes the new data beside it first: an entry that fails
// (here a wrong password) leaves the user's file as it was.
TEST(ExtractArchive, AFailedReplacementKeepsTheExistingFile) {
    if (!test::have_tool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
    TempDir dir;
    test::write_file(dir / "src/secret.txt", "top secret");
    auto made = test::run(
        {"sh", "-c", "cd '" + dir / "src" + "' && zip -q -P hunter2 ../s.zip secret.txt"});
    ASSERT_EQ(made.exit_code, 0) << made.out;
    // The existing file holds content the archive does not, so any replacement would be visible.
    test::write_file(dir / "out/secret.txt", "my own edits");
    auto lines = rpc({request(1, "extract_archive",
                              {{"path", dir / "s.zip"},
                               {"dest", dir / "out"},
                               {"password", "wrong"},
                               {"onConflict", "overwrite"}})});
    const Json* done = find_done(lines, 1);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["error"], "该压缩包已加密,需要正确密码");
    EXPECT_EQ(test::read_file(dir / "out/secret.txt"), "my own edits");
    // The new data is staged beside the target, and a failed entry must leave no staging file with
    // the ".part" extension.
    for (const auto& e : std::filesystem::directory_iterator(dir / "out"))
        EXPECT_NE(e.path().extension(), ".part") << e.path();
}

}  // namespace
}  // namespace sorvik
