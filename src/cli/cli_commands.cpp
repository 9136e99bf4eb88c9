/*
 * Maps the first argument to one of seven subcommand functions and runs it with the remaining
 * arguments. An empty argument list or an unknown name answers -1 without running anything. The
 * interrupt handler is installed only after a subcommand is found, just before it runs.
 */
#include "cli/cli_commands.h"

#include "cli/cli_texts.h"
#include "cli/terminal.h"

namespace sorvik::cli {

const char* subcommand_summary() {
    return tr(texts::kSubcommandSummary);
}

int run_subcommand(const std::vector<std::string>& args) {
    if (args.empty()) return -1;
    const std::string& name = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    int (*run)(const std::vector<std::string>&) = nullptr;
    if (name == "list")
        run = run_list;
    else if (name == "extract")
        run = run_extract;
    else if (name == "compress")
        run = run_compress;
    else if (name == "test")
        run = run_test;
    else if (name == "add")
        run = run_add;
    else if (name == "delete")
        run = run_delete;
    else if (name == "rename")
        run = run_rename;
    if (!run) return -1;
    install_interrupt_handler();
    return run(rest);
}

}  // namespace sorvik::cli
