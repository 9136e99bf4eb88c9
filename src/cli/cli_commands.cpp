#include "cli/cli_commands.h"

namespace sorvik::cli {

int run_subcommand(const std::vector<std::string>&) { return -1; }

}  // namespace sorvik::cli
