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
// The same with the catalogue's words for the failure.
void print_error(const std::string& subject, const Error& error);

// --help/-h and --quiet/-q, which every subcommand takes.
std::vector<OptionDef> with_common_options(std::vector<OptionDef> defs);

// Where a password comes from: given up front (--password-stdin), or asked
// on the terminal when an entry needs one.
struct PasswordSource {
    Password given;
    bool from_stdin = false;
};

// True for a failure that a (right) password would mend.
bool wants_password(const Error& error);

// Asks on the terminal for the archive's password after a failure that needs
// one (up to three times, the earlier failure printed from the second time);
// false when it cannot or should not ask again.
bool ask_again(const std::string& archive, const Error& failure, int asked,
               PasswordSource& password);

// open_archive with the password rules of extract_with_password: an archive
// whose names are encrypted is opened again with the password asked for,
// which the extraction that follows then uses.
Answer open_with_password(Session& session, const std::string& archive, PasswordSource& password);

// What extract_archive does with existing files and with entries that fail.
struct ExtractSettings {
    std::string on_conflict = "overwrite";  // "overwrite", "skip", "rename" or "ask"
    bool keep_broken = false;
};

// Extracts the archive into dest with the extract_archive command, as the
// app does. When the failure asks for a password and none came from standard
// input, asks on the terminal (up to three times) and starts again with the
// same destination and selection.
TaskResult extract_with_password(Session& session, const std::string& archive,
                                 const std::string& dest, const Selection& selection,
                                 PasswordSource& password, const TaskView& view,
                                 const ExtractSettings& settings = {});

// Prints the outcome's error for the archive, then every failed entry one per
// line; the extra hint when a password was needed and could not be asked for.
void report_failure(const std::string& archive, const TaskResult& result,
                    const PasswordSource& password);

// "sorvik-cli: ARCHIVE: ENTRY: REASON" on standard error for each entry in
// the list.
void print_notes(const std::string& archive, const std::vector<EntryNote>& notes);

// The size of the file the last report names under dest (0 when there is
// none yet), so that the bar moves while one large file is written.
std::uint64_t current_file_size(const std::string& dest, const TaskProgress& last);

// The exit code after a run in which `failed` archives failed.
int final_exit_code(bool failed);

}  // namespace sorvik::cli
