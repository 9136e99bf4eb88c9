/*
 * Implements the test helpers: temporary folders that remove themselves, whole-file reads and
 * writes, an existence check that does not follow links, and running a child process through
 * posix_spawnp. The child's stdin is fed from a string, and its stdout and stderr are gathered
 * together. A static initializer clears the language variables and sets LANG before main, so every
 * test binary sees the same language whatever shell starts it.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Handed to posix_spawnp so the child inherits this process's environment as it stands, including
// variables changed with setenv.
extern char** environ;

namespace sorvik::test {

namespace {

// Every test binary checks the core's words in Chinese, the default
// language, whatever the locale of the shell that runs it; set before main,
// so before anything reads the language.
[[maybe_unused]] const bool kChineseScreen = [] {
    // These variables take precedence over LANG when the language is chosen, so they are cleared
    // and LANG alone decides.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
    ::setenv("LANG", "C.UTF-8", 1);
    // The value is never read; the variable exists only so the lambda runs during static
    // initialization.
    return true;
}();

}  // namespace

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the trailing six X characters in place, which is why the template is a
    // writable std::string buffer.
    std::string tmpl = (fs::temp_directory_path() / "sorvik-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable again so that tests that drop permissions clean up.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Adding owner rwx to each entry lets remove_all delete files inside folders a test made
        // read-only. Errors go into ec, so the destructor never throws, and the loop stops at the
        // first error.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    // Binary mode keeps the bytes as given, and trunc makes a shorter content fully replace a
    // longer file.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened yields an empty string, because its buffer supplies no
    // characters.
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    std::error_code ec;
    // symlink_status makes a dangling symbolic link count as existing; any error reads as absent.
    return fs::exists(fs::symlink_status(path, ec));
}

RunResult run(const std::vector<std::string>& argv, const std::string& stdin_text) {
    // O_CLOEXEC keeps stray copies of the pipe ends out of the child. dup2 clears the flag on
    // descriptors 0, 1 and 2, so only those survive exec.
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends. While it holds the write end of out_pipe, the read
    // loop below would never see end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    RunResult result;
    // On spawn failure, exit_code stays -1 and out holds a short message.
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        result.out = "spawn failed";
        return result;
    }
    // Feeding stdin on its own thread avoids a deadlock: otherwise the child could block writing a
    // full output pipe while the parent blocks writing its input. Closing fd gives the child end
    // of file.
    std::thread writer([fd = in_pipe[1], &stdin_text] {
        std::size_t done = 0;
        while (done < stdin_text.size()) {
            ssize_t n = write(fd, stdin_text.data() + done, stdin_text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    char buf[65536];
    for (;;) {
        ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    close(out_pipe[0]);
    writer.join();
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus the signal number, as shells do; SIGKILL (9)
    // gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

bool have_tool(const std::string& name) {
    // The name is pasted into a shell command line as it stands.
    return run({"sh", "-c", "command -v " + name + " >/dev/null"}).exit_code == 0;
}

RunResult python(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

std::string source_dir() {
    return SORVIK_SOURCE_DIR;
}
std::string binary_dir() {
    return SORVIK_BINARY_DIR;
}

}  // namespace sorvik::test
