// The people-facing subcommands of sorvik-cli (list, extract, compress, test).
#pragma once

#include <string>
#include <vector>

namespace sorvik::cli {

// Runs args[0] as a subcommand; -1 when there is no such subcommand.
int run_subcommand(const std::vector<std::string>& args);

}  // namespace sorvik::cli
