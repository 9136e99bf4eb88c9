/*
 * Helpers shared by the subcommands: error lines on standard error passed through printable, the
 * shared options, and the password retry loops. open_with_password and extract_with_password
 * re-issue their session command each time ask_again stores a newly typed password in the caller's
 * PasswordSource, so a password typed while opening is reused by the extraction that follows.
 * report_failure and print_notes print an outcome. current_file_size feeds the progress bar, and
 * final_exit_code turns a run into an exit code.
 */
#include "cli/cli_support.h"

#include <sys/stat.h>

#include <cstdio>

#include "cli/cli_commands.h"
#include "cli/cli_texts.h"
#include "cli/terminal.h"
#include "cli/text_format.h"
#include "engine/common/fs.h"
#include "engine/names/entry_names.h"

namespace sorvik::cli {

int usage_error(const std::string& command, const std::string& text) {
    // The command name fills two places in the hint text, with the caller's message between them.
    std::fputs(tr(texts::kTryHelp, {command, text, command}).c_str(), stderr);
    return kExitUsage;
}

void print_error(const std::string& subject, const std::string& message) {
    // Messages can quote entry names: keep their control characters off the terminal too.
    std::fprintf(stderr, "sorvik-cli: %s: %s\n", printable(subject).c_str(),
                 printable(message).c_str());
}

void print_error(const std::string& subject, const Error& error) {
    print_error(subject, error_text(error));
}

std::vector<OptionDef> with_common_options(std::vector<OptionDef> defs) {
    // The common flags are appended after the subcommand's own definitions.
    defs.push_back({"--help", OptionDef::Kind::Flag, "-h"});
    defs.push_back({"--quiet", OptionDef::Kind::Flag, "-q"});
    return defs;
}

bool wants_password(const Error& error) {
    return error.kind == ErrorKind::NeedsPassword || error.kind == ErrorKind::WrongPassword;
}

bool ask_again(const std::string& archive, const Error& failure, int asked,
               PasswordSource& password) {
    // Never asks when the password came from standard input, after an interruption, or for a
    // failure a password would not mend. Calls with asked 0, 1 and 2 may prompt, so there are at
    // most three prompts. The first failure is not printed, since it only says a password is
    // needed.
    if (password.from_stdin || asked >= 3 || interrupted() || !wants_password(failure))
        return false;
    if (asked > 0) print_error(archive, failure);
    auto typed = ask_password(tr(texts::kPasswordPrompt, {printable(file_name(archive))}));
    // A prompt that yields no password ends the retries, and the earlier password is left as it
    // was.
    if (!typed) return false;
    password.given = std::move(typed);
    return true;
}

Answer open_with_password(Session& session, const std::string& archive, PasswordSource& password) {
    // Each pass sends the current password, if any. With asked counting 0 to 3, open_archive is
    // called at most four times: once at first, then once after each of up to three prompts.
    for (int asked = 0;; ++asked) {
        Json args;
        args["path"] = archive;
        if (password.given) args["password"] = *password.given;
        Answer info = session.call("open_archive", args);
        if (info.ok() || !ask_again(archive, info.error(), asked, password)) return info;
    }
}

TaskResult extract_with_password(Session& session, const std::string& archive,
                                 const std::string& dest, const Selection& selection,
                                 PasswordSource& password, const TaskView& view,
                                 const ExtractSettings& settings) {
    for (int asked = 0;; ++asked) {
        Json args;
        args["path"] = archive;
        args["dest"] = dest;
        // Absent password and selection are sent as explicit JSON nulls rather than left out.
        args["password"] = password.given ? Json(*password.given) : Json(nullptr);
        args["selection"] = selection ? Json(*selection) : Json(nullptr);
        args["onConflict"] = settings.on_conflict;
        if (settings.keep_broken) args["keepBroken"] = true;
        TaskResult result = session.run_task("extract_archive", args, view);
        // A task that never started is not retried, and neither is an interrupted one, even if its
        // failure asks for a password.
        if (result.outcome.ok() || !result.started || interrupted()) return result;
        if (!ask_again(archive, result.outcome.error(), asked, password)) return result;
    }
}

void report_failure(const std::string& archive, const TaskResult& result,
                    const PasswordSource& password) {
    print_error(archive, result.outcome.error());
    // The per-entry list is printed only when more than one entry failed.
    if (const auto& stats = result.outcome.error().stats; stats && stats->failed.size() > 1)
        print_notes(archive, stats->failed);
    // The terminal hint is printed only when no password was given or read, the failure wanted
    // one, and there is no terminal to ask on.
    if (!password.from_stdin && !password.given && wants_password(result.outcome.error()) &&
        !have_terminal())
        std::fputs(tr(texts::kNoTerminalForPassword), stderr);
}

void print_notes(const std::string& archive, const std::vector<EntryNote>& notes) {
    for (const auto& n : notes) {
        const std::string reason = note_text(n);
        std::fprintf(stderr, "sorvik-cli: %s: %s: %s\n", printable(archive).c_str(),
                     printable(n.entry).c_str(), printable(reason).c_str());
    }
}

std::uint64_t current_file_size(const std::string& dest, const TaskProgress& last) {
    // No current file, no path from safe_entry_path, a failed stat or a non-regular file all
    // answer 0.
    if (last.current_file.empty()) return 0;
    auto path = safe_entry_path(dest, last.current_file);
    if (!path) return 0;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

int final_exit_code(bool failed) {
    // An interruption takes precedence over both success and failure.
    if (interrupted()) return kInterruptedExit;
    return failed ? kExitFailure : kExitOk;
}

}  // namespace sorvik::cli
