// The people-facing subcommands of sorvik-cli (list, extract, compress, test).
#pragma once

#include <string>
#include <vector>

namespace sorvik::cli {

// Exit codes shared by every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Runs args[0] as a subcommand; -1 when there is no such subcommand.
int run_subcommand(const std::vector<std::string>& args);

// The one-line summaries of the subcommands, for the program's own help.
const char* subcommand_summary();

int run_list(const std::vector<std::string>& args);
int run_extract(const std::vector<std::string>& args);
int run_compress(const std::vector<std::string>& args);
int run_test(const std::vector<std::string>& args);
// add, delete, rename: change an archive in place (cmd_update.cpp).
int run_add(const std::vector<std::string>& args);
int run_delete(const std::vector<std::string>& args);
int run_rename(const std::vector<std::string>& args);

}  // namespace sorvik::cli
