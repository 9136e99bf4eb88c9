// sorvik-cli's subcommands run as a user runs them: a separate process, its
// exit code, what it prints on standard output and on standard error, and the
// files it leaves.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli_process.h"
#include "core/tasks/json.h"
#include "test_support.h"

namespace sorvik::test {
namespace {

namespace fs = std::filesystem;

// Failure text expected for the encrypted ZIP when the password is wrong or none can be asked for;
// these tests run in the Chinese default, so it is compared in that language.
const char* kWrongPassword = "该压缩包已加密,需要正确密码";

// Each helper starts from a default CliOptions and sets one field, so new_session stays on and no
// terminal is reachable.
CliOptions with_stdin(std::string text) {
    CliOptions o;
    o.stdin_text = std::move(text);
    return o;
}

CliOptions in_folder(std::string cwd) {
    CliOptions o;
    o.cwd = std::move(cwd);
    return o;
}

// The appended LANG names a language variable, so run_cli skips its C.UTF-8 default and this value
// wins; passing existing options keeps their other settings, as in in_english(in_folder(...)).
CliOptions in_english(CliOptions o = {}) {
    o.extra_env.push_back("LANG=en_US.UTF-8");
    return o;
}

// Runs sorvik-cli on a new terminal in the Chinese default: the language
// variables are replaced as run_cli replaces them.
pid_t cli_on_terminal(int& fd, const std::vector<std::string>& args) {
    // The child gets the new pseudo-terminal as its controlling terminal and standard streams, and
    // fd receives the other side, where prompts are read and answers written; a negative pid means
    // the fork failed.
    pid_t pid = forkpty(&fd, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // Done in the child only, after the fork, so the test process keeps its own locale
        // variables.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(name);
        setenv("LANG", "C.UTF-8", 1);
        const std::string cli = cli_path();
        std::vector<char*> argv = {const_cast<char*>(cli.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(cli.c_str(), argv.data());
        // Reached only when execv fails; _exit leaves at once without running the test process's
        // exit handlers in the child.
        _exit(127);
    }
    return pid;
}

// Writes a ZIP with Python's zipfile; names ending in "/" are folders.
void make_zip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::create_directories(fs::path(path).parent_path());
    Json list = Json::array();
    // Entries go to Python as one JSON array of [name, data] pairs in a single argument, so every
    // name and content arrives without hand-written escaping.
    for (const auto& [name, data] : entries) list.push_back({name, data});
    auto r = python(
        "import sys, json, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for name, data in json.loads(sys.argv[2]):\n"
        "        if name.endswith('/'): z.writestr(zipfile.ZipInfo(name), b'')\n"
        "        else: z.writestr(name, data)\n",
        {path, list.dump()});
    // Inside this helper, ASSERT_EQ only returns from make_zip; the calling test goes on unless it
    // checks for fatal failures itself.
    ASSERT_EQ(r.exit_code, 0) << r.out;
}

// Lists every path under dir relative to it, sorted, with folders marked by a trailing slash; out
// holding deep/a.txt and deep/b.txt gives deep/, deep/a.txt, deep/b.txt.
std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Cli, HelpVersionAndUsageErrors) {
    // The version line needs no language setting, so it runs in the Chinese default; help is read
    // in English so that the usage line can be matched.
    auto version = run_cli({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "sorvik-cli 0.4.0\n");
    for (std::string cmd : {"list", "extract", "compress", "test"}) {
        auto help = run_cli({cmd, "--help"}, in_english());
        EXPECT_EQ(help.exit_code, 0) << cmd;
        EXPECT_NE(help.out.find("usage: sorvik-cli " + cmd), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
    }
    // Each usage error: exit 2, nothing on standard output, a hint on stderr.
    const std::vector<std::vector<std::string>> usage_errors = {
        {},
        {"frobnicate"},
        {"list"},
        {"list", "a.zip", "b.zip"},
        {"list", "--bogus", "a.zip"},
        {"extract"},
        {"extract", "a.zip", "--to", "x", "--here"},
        {"extract", "a.zip", "--to"},
        {"extract", "a.zip", "--only"},
        {"extract", "a.zip", "--password"},  // never on the command line
        {"compress", "--format", "rar", "x"},
        {"compress", "--level", "Fast", "x"},
        {"compress", "--output", "x.zip"},
        {"test"},
    };
    // Each case runs without a terminal in the default environment, so a prompt would have nobody
    // to answer.
    for (const auto& args : usage_errors) {
        auto r = run_cli(args);
        // Labels a failure by the first argument and the argument count, for example "list 3" for
        // the case with two archives.
        std::string shown = args.empty() ? "(none)" : args[0] + " " + std::to_string(args.size());
        EXPECT_EQ(r.exit_code, 2) << shown << "\n" << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err, "") << shown;
    }
}

TEST(CliList, TableAndJson) {
    TempDir dir;
    const std::string zip = dir / "photos.zip";
    // The third name holds byte 0x01; its 3000 bytes plus the five of "hello" give the 3005 total
    // checked below.
    make_zip(zip, {{"docs/", ""}, {"docs/a.txt", "hello"}, {"b\x01.txt", std::string(3000, 'x')}});

    auto table = run_cli({"list", zip});
    ASSERT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.err, "");
    EXPECT_NE(table.out.find("docs/a.txt"), std::string::npos) << table.out;
    // A control character in a name cannot reach the terminal.
    EXPECT_NE(table.out.find("b\\x01.txt"), std::string::npos) << table.out;
    // The raw byte must not appear anywhere in the output, only its escaped form.
    EXPECT_EQ(table.out.find('\x01'), std::string::npos);
    EXPECT_NE(table.out.find("3005"), std::string::npos);  // total size
    EXPECT_NE(table.out.find("2 个文件, 1 个文件夹"), std::string::npos) << table.out;

    auto json = run_cli({"list", "--json", zip});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    Json info = Json::parse(json.out);
    EXPECT_EQ(info["path"], zip);
    EXPECT_EQ(info["format"], "ZIP");
    // fileCount counts the two files but not the docs/ folder, while entries lists all three.
    EXPECT_EQ(info["fileCount"], 2);
    EXPECT_EQ(info["totalUnpacked"], 3005);
    EXPECT_EQ(info["entries"].size(), 3u);
    EXPECT_EQ(info["suggestedDir"], dir / "photos");
    // A file sits at the top beside docs/, so there is no single top folder, and the suggested
    // target is a folder named after the archive.
    EXPECT_EQ(info["singleTopDir"], false);
}

TEST(CliList, FailuresSayWhyOnStandardError) {
    TempDir dir;
    // The file starts with a PNG signature, so it exists and can be read but is no known archive.
    write_file(dir / "notes.zip", "\x89PNG\r\n\x1a\n not an archive at all");
    struct Case {
        std::string path, message;
    } cases[] = {
        {dir / "missing.zip", "文件或文件夹不存在"},
        {dir / "notes.zip", "无法识别的压缩格式"},
    };
    for (const auto& c : cases) {
        auto r = run_cli({"list", c.path});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        // The whole standard error is compared: program name, path, reason and exactly one
        // newline.
        EXPECT_EQ(r.err, "sorvik-cli: " + c.path + ": " + c.message + "\n");
    }
}

TEST(CliExtract, SmartHereAndTo) {
    TempDir dir;
    // One top folder: smart extract puts it beside the archive.
    make_zip(dir / "in/photos.zip", {{"photos/1.jpg", "one"}, {"photos/2.jpg", "two"}});
    // Loose files: smart extract makes a folder named after the archive.
    make_zip(dir / "in/notes.zip", {{"a.txt", "A"}, {"b.txt", "B"}});

    // Both archives go in one call, and each gets its own result line.
    auto smart = run_cli({"extract", dir / "in/photos.zip", dir / "in/notes.zip"});
    ASSERT_EQ(smart.exit_code, 0) << smart.err;
    EXPECT_EQ(smart.err, "");
    EXPECT_EQ(read_file(dir / "in/photos/2.jpg"), "two");
    EXPECT_EQ(read_file(dir / "in/notes/a.txt"), "A");
    // One result line per archive, naming where it went.
    EXPECT_NE(smart.out.find("photos.zip: 2 个文件"), std::string::npos) << smart.out;
    EXPECT_NE(smart.out.find("-> " + dir / "in/notes"), std::string::npos) << smart.out;

    // The relative path is resolved against cwd; --here writes the loose files straight into in/
    // beside the archive, and --quiet leaves standard output empty.
    auto here = run_cli({"extract", "--quiet", "in/notes.zip", "--here"}, in_folder(dir.path()));
    ASSERT_EQ(here.exit_code, 0) << here.err;
    EXPECT_EQ(here.out, "");
    EXPECT_EQ(read_file(dir / "in/b.txt"), "B");

    auto to = run_cli({"extract", dir / "in/notes.zip", "--to", dir / "out/deep"});
    ASSERT_EQ(to.exit_code, 0) << to.err;
    // The nested target does not exist beforehand; it is created, and exactly the archive's two
    // files land in it.
    EXPECT_EQ(tree(dir / "out"), (std::vector<std::string>{"deep/", "deep/a.txt", "deep/b.txt"}));
}

TEST(CliExtract, OnlyTakesNamesAsListed) {
    TempDir dir;
    make_zip(dir / "a.zip",
             {{"docs/", ""}, {"docs/x.txt", "x"}, {"docs/sub/y.txt", "y"}, {"top.txt", "t"}});
    // A folder name with its trailing slash selects that folder's contents; the parent docs/ is
    // created too, but docs/x.txt and top.txt are not.
    auto r = run_cli({"extract", dir / "a.zip", "--to", dir / "out", "--only", "docs/sub/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tree(dir / "out"),
              (std::vector<std::string>{"docs/", "docs/sub/", "docs/sub/y.txt"}));

    r = run_cli({"extract", dir / "a.zip", "--to", dir / "out2", "--only", "top.txt", "docs"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Five paths: top.txt, docs/, docs/x.txt, docs/sub/ and docs/sub/y.txt, so "docs" without a
    // slash also takes the whole folder.
    EXPECT_EQ(tree(dir / "out2").size(), 5u);

    // A name the archive does not hold is an error and nothing is written.
    r = run_cli({"extract", dir / "a.zip", "--to", dir / "out3", "--only", "nope.txt"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("nope.txt"), std::string::npos) << r.err;
    // The unknown name fails before anything is created, not even the target folder.
    EXPECT_FALSE(exists(dir / "out3"));
}

TEST(CliExtract, OneBadArchiveDoesNotStopTheOthers) {
    TempDir dir;
    make_zip(dir / "good.zip", {{"g.txt", "g"}});
    // Two bytes, the start of a ZIP signature only, too short to be an archive.
    write_file(dir / "tiny.zip", "PK");
    const std::string evil = dir / "evil.zip";
    make_zip(evil, {{"ok.txt", "fine"}, {"../escape.txt", "bad"}});
    // The bad archives come first, so the good one shows that processing went on; any failure
    // makes the overall exit 1.
    auto r = run_cli({"extract", dir / "tiny.zip", evil, dir / "good.zip"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("tiny.zip: 文件过小或无法读取"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("evil.zip: 包内含非法路径(已拦截,防路径穿越): ../escape.txt"),
              std::string::npos)
        << r.err;
    // Following ../escape.txt from the smart target would put the file in dir itself.
    EXPECT_FALSE(exists(dir / "escape.txt"));
    // good.zip holds one loose file, so smart extract puts it in a folder named good.
    EXPECT_EQ(read_file(dir / "good/g.txt"), "g");
}

TEST(CliExtract, ArchivesMadeByOtherTools) {
    TempDir dir;
    write_file(dir / "src/pack/readme.txt", "read me");
    write_file(dir / "src/pack/data/n.bin", std::string(70000, '\x7f'));
    // An xz-compressed tar made by Python's tarfile, with the source folder stored as pack and one
    // file of 70000 repeated bytes.
    auto tar = python(
        "import sys, tarfile\n"
        "with tarfile.open(sys.argv[1], 'w:xz') as t: t.add(sys.argv[2], arcname='pack')\n",
        {dir / "pack.tar.xz", dir / "src/pack"});
    ASSERT_EQ(tar.exit_code, 0) << tar.out;
    std::vector<std::string> archives = {"pack.tar.xz"};
    // 7z is covered only where the 7zz tool is installed; otherwise only the tar.xz is checked.
    if (have_tool("7zz")) {
        auto r =
            run({"sh", "-c", "cd '" + dir / "src" + "' && 7zz a -bd ../pack.7z pack >/dev/null"});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        archives.push_back("pack.7z");
    }
    for (const auto& name : archives) {
        auto checked = run_cli({"test", dir / name}, in_english());
        EXPECT_EQ(checked.exit_code, 0) << name << ": " << checked.err;
        // The two files are readme.txt and data/n.bin; folders are not counted.
        EXPECT_NE(checked.out.find(": OK, 2 files"), std::string::npos) << checked.out;
        // One top folder: smart extract writes it beside the archive.
        fs::remove_all(dir / "pack");
        auto extracted = run_cli({"extract", "-q", dir / name});
        ASSERT_EQ(extracted.exit_code, 0) << name << ": " << extracted.err;
        EXPECT_EQ(read_file(dir / "pack/data/n.bin"), std::string(70000, '\x7f')) << name;
    }
}

class CliPassword : public ::testing::Test {
protected:
    void SetUp() override {
        // Info-ZIP's -P sets the password "right" on locked.zip; every password test needs it, so
        // the fixture skips when zip is missing.
        if (!have_tool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
        write_file(dir_ / "src/secret.txt", "the secret");
        auto r = run(
            {"sh", "-c", "cd '" + dir_ / "src" + "' && zip -q -P right ../locked.zip secret.txt"});
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    TempDir dir_;
};

TEST_F(CliPassword, FromStandardInput) {
    const std::string zip = dir_ / "locked.zip";
    // The password line ends with a newline that is not part of the password.
    auto wrong = run_cli({"extract", zip, "--password-stdin"}, with_stdin("wrong\n"));
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_EQ(wrong.err, "sorvik-cli: " + zip + ": " + kWrongPassword + "\n");

    auto right = run_cli({"extract", zip, "--password-stdin"}, with_stdin("right\n"));
    ASSERT_EQ(right.exit_code, 0) << right.err;
    EXPECT_EQ(read_file(dir_ / "locked/secret.txt"), "the secret");

    // The same password without a trailing newline is accepted as well.
    auto checked = run_cli({"test", zip, "--password-stdin"}, with_stdin("right"));
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
}

// Reads what the terminal shows until `wanted` appears after `from`, or the
// time is up; answers where it ends.
std::size_t read_until(int fd, const std::string& wanted, std::string& seen, std::size_t from = 0) {
    // Gives up after 30 seconds in all, polling in 100 ms steps, and stops early on end of file or
    // a read error, such as when the terminal's other side is closed.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find(wanted, from) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    auto at = seen.find(wanted, from);
    // Returns the index just past the match, for example 12 for a 12-byte match at 0, or
    // seen.size() when it never came; passing that back as from makes a repeated prompt count only
    // when shown again.
    return at == std::string::npos ? seen.size() : at + wanted.size();
}

TEST_F(CliPassword, AskedOnTheTerminalWithoutEcho) {
    int fd = -1;
    pid_t pid = cli_on_terminal(fd, {"extract", dir_ / "locked.zip"});
    ASSERT_GE(pid, 0);
    // The prompt that names the archive, as printed in the Chinese default.
    const std::string prompt = "locked.zip 的密码: ";
    std::string seen;
    std::size_t at = read_until(fd, prompt, seen);
    ASSERT_NE(seen.find(prompt), std::string::npos) << seen;
    ASSERT_EQ(write(fd, "wrong\n", 6), 6);
    // After the wrong answer, the failure text and then a new prompt must both appear past the
    // first prompt.
    at = read_until(fd, kWrongPassword, seen, at);
    at = read_until(fd, prompt, seen, at);
    ASSERT_EQ(write(fd, "right\n", 6), 6);
    // seen.size() comes back both on a timeout and on a match ending exactly at the end; the
    // second search tells them apart, and only a real miss kills the child, so waitpid cannot
    // block.
    if (read_until(fd, "-> ", seen, at) == seen.size() && seen.find("-> ", at) == std::string::npos)
        kill(pid, SIGKILL);  // never hang the suite on a prompt nobody answers
    int status = 0;
    waitpid(pid, &status, 0);
    close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    // A terminal echoes typed input unless the program turns echo off, so the answer must never
    // appear in what the terminal showed.
    EXPECT_EQ(seen.find("right"), std::string::npos) << "the password was echoed: " << seen;
    EXPECT_EQ(read_file(dir_ / "locked/secret.txt"), "the secret");
}

TEST_F(CliPassword, NoTerminalToAskOn) {
    // run_cli starts a new session without a controlling terminal, and no --password-stdin is
    // given, so no password can be had.
    auto r = run_cli({"extract", dir_ / "locked.zip", "--to", dir_ / "out"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(kWrongPassword), std::string::npos) << r.err;
    // The message also points to the option that supplies a password without a terminal.
    EXPECT_NE(r.err.find("--password-stdin"), std::string::npos) << r.err;
}

TEST(CliExtract, CtrlCCancelsAndExits130) {
    TempDir dir;
    const std::string zip = dir / "big.zip";
    // 256 MiB of zeros packs into a small archive but takes a while to write out.
    auto made = python(
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
        "    z.writestr('first.txt', 'first')\n"
        "    with z.open('big.bin', 'w', force_zip64=True) as f:\n"
        "        block = bytes(1 << 20)\n"
        "        for _ in range(256): f.write(block)\n"
        "    z.writestr('last.txt', 'last')\n",
        {zip});
    ASSERT_EQ(made.exit_code, 0) << made.out;
    const std::string big = dir / "out/big.bin";
    CliOptions interrupt;
    // Runs on the test thread while the readers drain output; it waits until extraction is inside
    // big.bin, then sends SIGINT as Ctrl-C would.
    interrupt.while_running = [&](pid_t pid) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The big file is being written under a private name until whole
        // (first.txt, written before it, has its own name by then).
        auto writing = [&] {
            std::error_code ec;
            if (!fs::exists(dir / "out/first.txt", ec)) return false;
            for (const auto& e : fs::directory_iterator(dir / "out", ec))
                if (e.path().extension() == ".part") return true;
            return false;
        };
        // Polls every 200 microseconds for up to 60 seconds; after that the signal is sent anyway.
        while (!writing() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        kill(pid, SIGINT);
    };
    auto r = run_cli({"extract", zip, "--to", dir / "out"}, interrupt);
    // run_cli gives 130 both for an exit with code 130 and for death by SIGINT (128 + 2); the
    // exact standard error below shows the CLI caught the signal and reported the cancel itself.
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_EQ(r.err, "sorvik-cli: " + zip + ": 已取消\n");
    EXPECT_EQ(r.out, "");
    // What was written stays; the rest was never started.
    EXPECT_EQ(read_file(dir / "out/first.txt"), "first");
    // No big.bin and no last.txt may exist, and the loop below allows no leftover .part file.
    EXPECT_FALSE(exists(big));  // never a partial file under its real name
    EXPECT_FALSE(exists(dir / "out/last.txt"));
    for (const auto& e : fs::directory_iterator(dir / "out"))
        EXPECT_NE(e.path().extension(), ".part") << e.path();
}

TEST(CliTest, ChecksEveryEntryAndLeavesNothing) {
    TempDir dir;
    fs::create_directories(dir / "tmp");
    make_zip(dir / "good.zip",
             {{"d/", ""}, {"d/a.txt", "alpha"}, {"b.txt", std::string(5000, 'b')}});
    CliOptions private_tmp;
    // TMPDIR points into the test folder, so any temporary file made by the test command can be
    // seen and must be gone afterwards.
    private_tmp.extra_env = {"TMPDIR=" + dir / "tmp"};

    auto ok = run_cli({"test", dir / "good.zip"}, in_english(private_tmp));
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    // The two files hold 5005 bytes, and 5005 / 1024 = 4.89 is shown as 4.9 KiB; the folder is not
    // counted.
    EXPECT_EQ(ok.out, dir / "good.zip" + ": OK, 2 files, 4.9 KiB\n");

    // Damage the stored data of a.txt: the CRC check must catch it.
    auto fix = python(
        "import sys, zipfile\n"
        "p = sys.argv[1]\n"
        "with zipfile.ZipFile(p, 'w', zipfile.ZIP_STORED) as z: z.writestr('a.txt', 'payload!')\n"
        "data = bytearray(open(p, 'rb').read())\n"
        "i = data.find(b'payload!')\n"
        "data[i] ^= 0x20\n"
        "open(p, 'wb').write(data)\n",
        {dir / "bad.zip"});
    ASSERT_EQ(fix.exit_code, 0) << fix.out;
    // Default Chinese environment; only the message prefix naming the archive is checked.
    auto bad = run_cli({"test", dir / "bad.zip"}, private_tmp);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("sorvik-cli: " + dir / "bad.zip" + ": "), std::string::npos);

    // Nothing left beside the archives or in the temporary folder.
    EXPECT_EQ(tree(dir / "tmp"), std::vector<std::string>{});
    // tmp/ appears because it exists, but it must be empty, and nothing may be written beside the
    // archives.
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"bad.zip", "good.zip", "tmp/"}));
}

// Existing files without a terminal: kept and named unless an option says
// otherwise; the options exclude each other.
TEST(CliExtract, ExistingFilesWithoutATerminal) {
    // Each case gets a fresh folder with an old a.txt and an archive holding a new a.txt and
    // b.txt; run_cli has no terminal, so nothing can be asked.
    struct Case {
        std::vector<std::string> flags;
        int exit_code;
        const char* a;  // a.txt afterwards
        bool renamed;   // "a (2).txt" written
        bool named;     // a.txt named on standard error (skipped, or written under another name)
    } cases[] = {
        {{}, 0, "old", false, true},
        {{"--overwrite"}, 0, "new", false, false},
        {{"--skip-existing"}, 0, "old", false, true},
        {{"--keep-both"}, 0, "old", true, true},
        {{"--overwrite", "--keep-both"}, 2, "old", false, false},
    };
    // The last case combines two exclusive options, which is a usage error with exit 2: nothing is
    // extracted and a.txt is not named.
    for (const auto& c : cases) {
        TempDir dir;
        make_zip(dir / "x.zip", {{"a.txt", "new"}, {"b.txt", "b"}});
        write_file(dir / "out/a.txt", "old");
        std::vector<std::string> args = {"extract", dir / "x.zip", "--to", dir / "out"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = run_cli(args);
        const std::string shown = c.flags.empty() ? "(none)" : c.flags[0];
        EXPECT_EQ(r.exit_code, c.exit_code) << shown << ": " << r.err;
        EXPECT_EQ(read_file(dir / "out/a.txt"), c.a) << shown;
        EXPECT_EQ(exists(dir / "out/a (2).txt"), c.renamed) << shown;
        // By default the old file is kept and named; --overwrite replaces it without naming it;
        // --keep-both writes "a (2).txt" and names a.txt.
        EXPECT_EQ(r.err.find("a.txt") != std::string::npos, c.named) << shown << ": " << r.err;
        // b.txt is checked only when extraction ran, since the usage error writes nothing.
        if (c.exit_code == 0) {
            EXPECT_EQ(read_file(dir / "out/b.txt"), "b") << shown;
        }
    }
    // The hint says how to get the other behaviours.
    TempDir dir;
    make_zip(dir / "x.zip", {{"a.txt", "new"}});
    write_file(dir / "out/a.txt", "old");
    auto r = run_cli({"extract", dir / "x.zip", "--to", dir / "out"});
    // The default run keeps the existing file, and its hint must mention --overwrite.
    EXPECT_NE(r.err.find("--overwrite"), std::string::npos) << r.err;
}

// On a terminal each conflict is asked like unzip does; a wrong answer asks
// again. A choice for all ("K", "N") answers the rest too, summed up in one
// line instead of a line per file.
TEST(CliExtract, ExistingFilesAskedOnTheTerminal) {
    struct Case {
        std::vector<std::string> answers;
        std::vector<std::pair<const char*, const char*>> files;  // afterwards
        std::string summary;
    } cases[] = {
        {{"x", "r", "K"},
         {{"a.txt", "new-a"}, {"b.txt", "old"}, {"b (2).txt", "new-b"}, {"c (2).txt", "new-c"}},
         ": 2 个条目另存为新名称"},
        {{"N"},
         {{"a.txt", "old"}, {"b.txt", "old"}, {"c.txt", "old"}},
         ": 已跳过 3 个已存在的文件"},
    };
    // The full choice line shown with every question; counting its appearances gives the number of
    // questions asked.
    const std::string choices =
        "[r] 替换, [s] 跳过, [k] 两者都保留, [A] 全部替换, [N] 全部跳过, [K] 全部保留";
    for (const auto& c : cases) {
        // The last answer, K or N, tells the two cases apart in failure output.
        SCOPED_TRACE(c.answers.back());
        TempDir dir;
        // All three names already exist in out with old content, so every entry conflicts.
        make_zip(dir / "x.zip", {{"a.txt", "new-a"}, {"b.txt", "new-b"}, {"c.txt", "new-c"}});
        for (const char* name : {"a.txt", "b.txt", "c.txt"})
            write_file(dir / (std::string("out/") + name), "old");
        int fd = -1;
        pid_t pid = cli_on_terminal(fd, {"extract", dir / "x.zip", "--to", dir / "out"});
        ASSERT_GE(pid, 0);
        std::string seen;
        std::size_t at = 0;
        for (const auto& answer : c.answers) {
            // Each answer is written only after its question appears past the previous one. In the
            // first case x is invalid, so a.txt is asked twice before r replaces it, and K then
            // keeps both copies of b.txt and c.txt, giving the count of 2 in the summary.
            at = read_until(fd, choices, seen, at);
            ASSERT_EQ(write(fd, (answer + "\n").data(), answer.size() + 1),
                      static_cast<ssize_t>(answer.size() + 1));
        }
        // As in the password test, the child is killed only when the final result line never
        // appears.
        if (read_until(fd, "-> ", seen, at) == seen.size() &&
            seen.find("-> ", at) == std::string::npos)
            kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(fd);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
        EXPECT_NE(seen.find("a.txt"), std::string::npos) << seen;
        // Only the first case starts with an invalid answer.
        if (c.answers.front() == "x") {
            EXPECT_NE(seen.find("无效的回答"), std::string::npos) << seen;
        }
        for (const auto& [name, data] : c.files)
            EXPECT_EQ(read_file(dir / (std::string("out/") + name)), data) << name;
        // One summary line; no line per file answered by the choice for all.
        EXPECT_NE(seen.find(c.summary), std::string::npos) << seen;
        // c.txt was answered by the choice for all, so no per-file line names it.
        EXPECT_EQ(seen.find("c.txt: "), std::string::npos) << seen;
        // Only the questions asked were shown: none after the choice for all.
        std::size_t asked = 0;
        for (std::size_t p = seen.find(choices); p != std::string::npos;
             p = seen.find(choices, p + 1))
            ++asked;
        // First case: a, a again after x, then b gives 3 questions for 3 answers; second case: one
        // question, answered N for all three files.
        EXPECT_EQ(asked, c.answers.size()) << seen;
    }
}

// Two damaged entries among good ones: every good one comes out, each bad one
// is named on its own line, in `extract` and in `test`.
TEST(CliExtract, DamagedEntriesAreNamedAndTheRestExtracted) {
    TempDir dir;
    // Five stored entries; the first payload byte of b and of d gets its case flipped, so only
    // those two fail their CRC.
    auto made = python(
        "import sys, zipfile\n"
        "p = sys.argv[1]\n"
        "with zipfile.ZipFile(p, 'w', zipfile.ZIP_STORED) as z:\n"
        "    for n in 'abcde': z.writestr(n + '.txt', 'payload-' + n)\n"
        "data = bytearray(open(p, 'rb').read())\n"
        "for n in 'bd': data[data.find(b'payload-' + n.encode())] ^= 0x20\n"
        "open(p, 'wb').write(data)\n",
        {dir / "bad.zip"});
    ASSERT_EQ(made.exit_code, 0) << made.out;
    auto r = run_cli({"extract", dir / "bad.zip", "--to", dir / "out"});
    EXPECT_EQ(r.exit_code, 1);
    // Good entries after and between the damaged ones still come out.
    for (const char* good : {"a.txt", "c.txt", "e.txt"})
        EXPECT_TRUE(exists(dir / (std::string("out/") + good))) << good;
    // By default a damaged entry is not kept.
    EXPECT_FALSE(exists(dir / "out/b.txt"));
    // Each damaged entry gets its own line: program, archive, entry name, reason.
    EXPECT_NE(r.err.find("sorvik-cli: " + dir / "bad.zip" + ": b.txt: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("sorvik-cli: " + dir / "bad.zip" + ": d.txt: "), std::string::npos)
        << r.err;

    // --keep-broken keeps the damaged data under its own name, while the exit code still reports
    // the failure.
    r = run_cli({"extract", dir / "bad.zip", "--to", dir / "kept", "--keep-broken"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(exists(dir / "kept/b.txt"));

    // test finds the same two entries without writing them out.
    auto t = run_cli({"test", dir / "bad.zip"});
    EXPECT_EQ(t.exit_code, 1);
    EXPECT_NE(t.err.find(": b.txt: "), std::string::npos) << t.err;
    EXPECT_NE(t.err.find(": d.txt: "), std::string::npos) << t.err;
}

}  // namespace
}  // namespace sorvik::test

namespace sorvik::test {
namespace {

std::vector<std::string> zip_names(const std::string& zip) {
    // Python prints the names sorted, one per line.
    auto r = python(
        "import sys, zipfile\n"
        "print('\\n'.join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))\n",
        {zip});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::vector<std::string> names;
    std::size_t start = 0;
    // Splits on newlines and skips empty pieces, so the trailing newline adds no name and empty
    // output gives none.
    while (start < r.out.size()) {
        auto end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        if (end > start) names.push_back(r.out.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

TEST(CliCompress, ProposesANameNextToTheFirstSource) {
    TempDir dir;
    write_file(dir / "proj/a.txt", "alpha");
    write_file(dir / "proj/sub/b.txt", "beta");
    // A folder is stored under its own name, even when given as "." or "x/".
    auto first = run_cli({"compress", "."}, in_english(in_folder(dir / "proj")));
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.err, "");
    // rfind at position 0 can only match at the start, so this checks that the output begins with
    // the path and the file count.
    EXPECT_EQ(first.out.rfind(dir / "proj.zip: 2 files", 0), 0u) << first.out;
    EXPECT_EQ(zip_names(dir / "proj.zip"),
              (std::vector<std::string>{"proj/", "proj/a.txt", "proj/sub/", "proj/sub/b.txt"}));

    // proj.zip exists now, so the proposed name becomes "proj (2).zip" instead of replacing it;
    // "proj/" with its slash stores the same entries.
    auto second = run_cli({"compress", "-q", "proj/"}, in_folder(dir.path()));
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(zip_names(dir / "proj (2).zip"), zip_names(dir / "proj.zip"));

    // Several sources: named after their folder; 7z chosen by option.
    auto several =
        run_cli({"compress", "--format", "7z", dir / "proj/a.txt", dir / "proj/sub/b.txt"});
    ASSERT_EQ(several.exit_code, 0) << several.err;
    auto listed = run_cli({"list", "--json", dir / "proj/proj.7z"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    Json info = Json::parse(listed.out);
    EXPECT_EQ(info["format"], "7Z");
    EXPECT_EQ(info["fileCount"], 2);
}

// The tar family: chosen by --format or by the output's name, read back by
// GNU tar.
TEST(CliCompress, TarFormatsByOptionOrByName) {
    TempDir dir;
    write_file(dir / "proj/a.txt", "alpha");
    struct Case {
        std::vector<std::string> args;
        std::string archive;
        std::string tar_flag;
    };
    // Output names ending in .tgz and .tar.zst pick gzip and zstd; --format without -o writes
    // proj.tar.xz and proj.tar.bz2 next to the source.
    const Case cases[] = {
        {{"-o", dir / "out.tgz"}, dir / "out.tgz", "-z"},
        {{"-o", dir / "out.tar.zst"}, dir / "out.tar.zst", "--zstd"},
        {{"--format", "tar.xz"}, dir / "proj.tar.xz", "-J"},
        {{"--format", "tar.bz2"}, dir / "proj.tar.bz2", "-j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        std::vector<std::string> args = {"compress"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(dir / "proj");
        auto r = run_cli(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // GNU tar lists each archive with the matching decompression flag, so an archive written
        // with another compressor fails here.
        auto listed = test::run({"tar", c.tar_flag, "-tf", c.archive});
        EXPECT_EQ(listed.exit_code, 0) << listed.out;
        EXPECT_NE(listed.out.find("proj/a.txt"), std::string::npos) << listed.out;
    }
    // rar is not a format compress can write, which makes it a usage error.
    EXPECT_EQ(run_cli({"compress", "--format", "rar", dir / "proj"}).exit_code, 2);
}

TEST(CliCompress, NeverReplacesOrCreatesBySurprise) {
    TempDir dir;
    write_file(dir / "a.txt", "alpha");
    write_file(dir / "taken.7z", "keep me");

    // --output ending in .7z writes 7z; an existing archive is kept.
    auto refused = run_cli({"compress", "--output", dir / "taken.7z", dir / "a.txt"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(dir / "taken.7z"), "keep me");

    // With --force the file becomes a real 7z archive, checked by 7zz where installed and always
    // by the CLI's own test.
    auto forced = run_cli({"compress", "--force", "-o", dir / "taken.7z", dir / "a.txt"});
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    if (have_tool("7zz")) {
        auto t = run({"7zz", "t", dir / "taken.7z"});
        EXPECT_EQ(t.exit_code, 0) << t.out;
    }
    auto test = run_cli({"test", dir / "taken.7z"});
    EXPECT_EQ(test.exit_code, 0) << test.err;

    // A missing source stops everything before an archive is created.
    auto missing = run_cli({"compress", "-o", dir / "new.zip", dir / "a.txt", dir / "gone.txt"});
    EXPECT_EQ(missing.exit_code, 1);
    // Exactly one line, naming the missing source rather than the archive.
    EXPECT_EQ(missing.err, "sorvik-cli: " + dir / "gone.txt" + ": No such file or directory\n");
    EXPECT_FALSE(exists(dir / "new.zip"));
}

}  // namespace
}  // namespace sorvik::test

namespace sorvik::test {
namespace {

// Whether the text holds a byte outside ASCII (Chinese, here).
bool has_non_ascii(const std::string& text) {
    // UTF-8 encodes every non-ASCII character only with bytes of 0x80 and above, so one such byte
    // is enough.
    for (unsigned char c : text)
        if (c >= 0x80) return true;
    return false;
}

// The failure texts after "sorvik-cli: SUBJECT: " on each line of standard error.
std::vector<std::string> reasons(const std::string& err, const std::string& subject) {
    std::vector<std::string> out;
    const std::string head = "sorvik-cli: " + subject + ": ";
    // Each search starts past the previous head and takes the text up to the line's end;
    // "sorvik-cli: X: gone\n" with subject X gives {"gone"}.
    for (std::size_t at = err.find(head); at != std::string::npos; at = err.find(head, at)) {
        at += head.size();
        out.push_back(err.substr(at, err.find('\n', at) - at));
    }
    return out;
}

// One language per screen: help, results and the failures of damaged,
// missing and unknown files are all English under an English locale, and a
// Chinese screen carries no English words of a library or the system.
TEST(CliLanguage, OneLanguagePerScreen) {
    TempDir dir;
    write_file(dir / "src/a.txt", std::string(100000, 'a'));
    // A 7z of 100000 repeated bytes; cutting it in half below gives a damaged archive of a known
    // format.
    auto packed =
        run_cli({"compress", "-q", "--format", "7z", "-o", dir / "whole.7z", dir / "src"});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    const std::string whole = read_file(dir / "whole.7z");
    write_file(dir / "cut.7z", whole.substr(0, whole.size() / 2));
    write_file(dir / "notes.zip", "\x89PNG\r\n\x1a\n not an archive at all");
    // Three failures of different kinds: damaged, missing, and not an archive.
    const std::vector<std::string> bad = {dir / "cut.7z", dir / "missing.zip", dir / "notes.zip"};

    for (const std::string lang : {"en_US.UTF-8", "zh_CN.UTF-8"}) {
        SCOPED_TRACE(lang);
        CliOptions env;
        env.extra_env = {"LANG=" + lang};
        // Each language is set explicitly, so neither run depends on run_cli's default.
        const bool english = lang.starts_with("en");
        // Helps and usage errors; the first line is the command's own words
        // (the hint to run --help follows a usage error).
        for (const std::vector<std::string>& help : {std::vector<std::string>{"--help"},
                                                     {"list", "--help"},
                                                     {"extract", "--help"},
                                                     {"extract", "--bogus"},
                                                     {"test", "--help"},
                                                     {"test"},
                                                     {"compress", "--help"},
                                                     {"compress", "--level", "huge", "x"},
                                                     {"compress", "--format", "arj", "x"},
                                                     {"add", "--help"},
                                                     {"add", dir / "whole.7z"},
                                                     {"delete", "--help"},
                                                     {"rename", dir / "whole.7z", "a"}}) {
            auto r = run_cli(help, env);
            const std::string shown = r.out + r.err;
            // The whole screen, standard output and standard error together, has non-ASCII bytes
            // exactly when the language is Chinese.
            EXPECT_EQ(has_non_ascii(shown), !english) << shown;
            // The first line alone must be in the chosen language too, so a translated hint cannot
            // hide an untranslated first line.
            EXPECT_EQ(has_non_ascii(shown.substr(0, shown.find('\n'))), !english) << shown;
        }
        for (const std::string& archive : bad) {
            for (const char* command : {"list", "extract"}) {
                auto r = run_cli({command, archive, "--to", dir / "out"}, env);
                if (std::string(command) == "list") r = run_cli({command, archive}, env);
                EXPECT_EQ(r.exit_code, 1) << command << " " << archive;
                auto why = reasons(r.err, archive);
                // Exactly one reason line per archive.
                ASSERT_EQ(why.size(), 1u) << r.err;
                if (english) {
                    EXPECT_FALSE(has_non_ascii(r.err)) << r.err;
                } else {
                    EXPECT_TRUE(has_non_ascii(why[0])) << why[0];
                    // Every byte of the Chinese reason is checked for a Latin letter, so no
                    // English word from a library or the system can slip through.
                    for (char c : why[0])
                        EXPECT_FALSE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << why[0];
                }
            }
        }
    }
}

}  // namespace
}  // namespace sorvik::test
