// sorvik-cli: Sorvik's command-line program.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/cli_texts.h"
#include "core/commands/core.h"
#include "host/rpc/rpc_host.h"

namespace {

namespace texts = sorvik::cli::texts;
using sorvik::cli::tr;

// Usage is the head text, the subcommand summary and the tail text; it goes to stderr after a
// usage error and to stdout when help was asked for.
void print_usage(std::FILE* out) {
    std::fputs(tr(texts::kUsageHead), out);
    std::fputs(sorvik::cli::subcommand_summary(), out);
    std::fputs(tr(texts::kUsageTail), out);
}

}  // namespace

int main(int argc, char** argv) {
    // Archive libraries decode non-ASCII names only in a UTF-8 locale.
    if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
    // The program name is dropped, so args[0] is the subcommand word.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        print_usage(stderr);
        // Exit status 2 marks a usage error, here and in the other failing branches below.
        return 2;
    }
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        if (command == "help" && args.size() > 1) {
            // "help NAME" is run as "NAME --help"; a negative result means run_subcommand does not
            // know NAME, so the general usage is printed instead.
            int rc = sorvik::cli::run_subcommand({args[1], "--help"});
            if (rc >= 0) return rc;
        }
        print_usage(stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("sorvik-cli %s\n", sorvik::kAppVersion);
        return 0;
    }
    if (command == "rpc") {
        std::vector<std::string> launch;
        std::size_t i = 1;
        // rpc accepts nothing or "--" followed by a launch command line, e.g. "rpc -- a b" gives
        // launch {"a", "b"}; any other word after rpc is a usage error.
        if (i < args.size() && args[i] == "--") {
            launch.assign(args.begin() + 2, args.end());
        } else if (i < args.size()) {
            std::fputs(tr(texts::kRpcUnexpectedArgument, {args[i]}).c_str(), stderr);
            print_usage(stderr);
            return 2;
        }
        // Lets std::cin buffer on its own instead of going through C stdio; the host reads
        // requests from std::cin and writes to the C stdout.
        std::ios::sync_with_stdio(false);
        return sorvik::run_rpc_host(launch, std::cin, stdout);
    }
    // Every other word is tried as a subcommand with all of args; a negative result means no
    // subcommand has that name.
    int rc = sorvik::cli::run_subcommand(args);
    if (rc >= 0) return rc;
    std::fputs(tr(texts::kUnknownCommand, {command}).c_str(), stderr);
    print_usage(stderr);
    return 2;
}
