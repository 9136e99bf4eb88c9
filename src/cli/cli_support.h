// Helpers shared by the subcommands: usage and error output, the common
// options, and running an extraction with the password rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/session.h"
#include "engine/common/archive_model.h"

namespace sorvik::cli {

// "sorvik-cli CMD: TEXT" and a hint to the help on standard error; answers
// the usage exit code.
int usage_error(const std::string& command, const std::string& text);

// "sorvik-cli: SUBJECT: MESSAGE" on standard error (the message unchanged).
void print_error(const std::string& subject, const std::string& message);

// --help/-h and --quiet/-q, which every subcommand takes.
std::vector<OptionDef> with_common_options(std::vector<OptionDef> defs);

// Where a password comes from: given up front (--password-stdin), or asked
// on the terminal when an entry needs one.
struct PasswordSource {
    Password given;
    bool from_stdin = false;
};

// Extracts the archive into dest with the extract_archive command, as the
// app does. When the failure asks for a password and none came from standard
// input, asks on the terminal (up to three times) and starts again with the
// same destination and selection.
TaskResult extract_with_password(Session& session, const std::string& archive,
                                 const std::string& dest, const Selection& selection,
                                 PasswordSource& password, const TaskView& view);

// Prints the outcome's error for the archive; the extra hint when a password
// was needed and could not be asked for.
void report_failure(const std::string& archive, const TaskResult& result,
                    const PasswordSource& password);

// The size of the file the last report names under dest (0 when there is
// none yet), so that the bar moves while one large file is written.
std::uint64_t current_file_size(const std::string& dest, const TaskProgress& last);

// The exit code after a run in which `failed` archives failed.
int final_exit_code(bool failed);

}  // namespace sorvik::cli
