/*
 * Runs the built sorvik-cli as a child process with its three standard streams on pipes,
 * rebuilding its environment so that the test decides the language. One thread feeds standard
 * input while two more drain standard output and standard error, so neither side blocks on a full
 * pipe. The caller's while_running hook runs meanwhile with the child's pid. Once all streams
 * close, the child is reaped and its status becomes the exit code.
 */
#include "cli_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "test_support.h"

extern char** environ;

namespace sorvik::test {

std::string cli_path() {
    return binary_dir() + "/sorvik-cli";
}

namespace {

// Reads until end of file or an error, then closes the descriptor; end of file arrives only when
// every holder of the write end has closed it.
void drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        into.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
}

}  // namespace

CliResult run_cli(const std::vector<std::string>& args, const CliOptions& options) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions below give the
    // child plain copies on descriptors 0, 1 and 2.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new session has no controlling terminal, so the CLI cannot open one to ask a question.
    if (options.new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    std::vector<std::string> argv_text = {cli_path()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The language is the test's choice, never the caller's: the variables
    // that choose it are dropped, LANG=C.UTF-8 (Chinese) unless extra_env
    // names another. extra_env replaces inherited variables of its names.
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env_text;
    // Every inherited language variable is dropped, and so is any entry whose name extra_env sets,
    // leaving extra_env's value as the only one.
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = name_of(entry);
        if (name == "LANGUAGE" || name == "LC_ALL" || name == "LC_MESSAGES" || name == "LANG")
            continue;
        bool replaced = false;
        for (const auto& x : options.extra_env) replaced = replaced || name_of(x) == name;
        if (!replaced) env_text.push_back(entry);
    }
    bool language_given = false;
    for (const auto& x : options.extra_env) {
        const std::string name = name_of(x);
        language_given = language_given || name == "LANGUAGE" || name == "LC_ALL" ||
                         name == "LC_MESSAGES" || name == "LANG";
    }
    // Example: extra_env {TMPDIR=...} names no language variable, so LANG=C.UTF-8 is added;
    // {LANG=en_US.UTF-8} suppresses the default and its own LANG is appended below.
    if (!language_given) env_text.emplace_back("LANG=C.UTF-8");
    env_text.insert(env_text.end(), options.extra_env.begin(), options.extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // argv[0] is the full path from cli_path, used both as the program to run and as its own first
    // argument.
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent closes its copies of the child's ends; otherwise the readers would never see end
    // of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    CliResult result;
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        result.err = "spawn failed";
        return result;
    }
    // The text is copied into the thread; closing fd afterwards gives the child end of file on
    // standard input, and a failed write ends the feeding early.
    std::thread writer([fd = in[1], text = options.stdin_text] {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    std::thread out_reader([&] { drain(out[0], result.out); });
    std::thread err_reader([&] { drain(err[0], result.err); });
    // Called before the joins, so it runs while the child does and while the readers keep
    // draining.
    if (options.while_running) options.while_running(pid);
    out_reader.join();
    err_reader.join();
    writer.join();
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal maps to 128 + signal, as a shell reports it: SIGINT gives 130 and SIGKILL
    // 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace sorvik::test
