// Runs sorvik-cli as a user would: its own stdout and stderr, standard input
// from a text, and signals sent while it runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace sorvik::test {

struct CliResult {
    int exit_code = -1;  // 128 + signal when killed
    std::string out;
    std::string err;
};

struct CliOptions {
    std::string stdin_text;
    std::string cwd;  // empty: the test's
    // "NAME=value", replacing the inherited variable. The language variables
    // are not inherited: LANG=C.UTF-8 (Chinese) unless given here.
    std::vector<std::string> extra_env;
    bool new_session = true;  // no controlling terminal (nobody to ask)
    // Called with the child's pid while it runs (for example to send SIGINT).
    std::function<void(pid_t)> while_running;
};

// Runs build/sorvik-cli with the arguments.
CliResult run_cli(const std::vector<std::string>& args, const CliOptions& options = {});

std::string cli_path();

}  // namespace sorvik::test
