// sorvik-cli test: reads every entry to its end through the app's
// test_archive task, the extraction driver's checking sink: every check the
// reader makes (CRCs, authentication codes, sizes) and the driver makes
// (entry names, links) runs, and nothing is written anywhere, so an archive
// of any size tests fine however small the temporary folder is.
#include <cstdio>

#include "cli/cli_commands.h"
#include "cli/cli_support.h"
#include "cli/cli_texts.h"
#include "cli/text_format.h"
#include "engine/names/entry_names.h"

namespace sorvik::cli {

namespace {

// The test_archive task with the password rules of extract_with_password:
// asked for on the terminal (up to three times) when the archive needs one.
TaskResult test_with_password(Session& session, const std::string& archive,
                              PasswordSource& password, const TaskView& view) {
    for (int asked = 0;; ++asked) {
        Json args;
        args["path"] = archive;
        args["password"] = password.given ? Json(*password.given) : Json(nullptr);
        TaskResult result = session.run_task("test_archive", args, view);
        if (result.outcome.ok() || !result.started || interrupted()) return result;
        if (!ask_again(archive, result.outcome.error(), asked, password)) return result;
    }
}

}  // namespace

int run_test(const std::vector<std::string>& args) {
    auto parsed = parse_options(args, with_common_options({{"--password-stdin"}}));
    if (!parsed) return usage_error("test", parsed.message());
    if (parsed->has("--help")) {
        std::fputs(tr(texts::kTestHelp), stdout);
        return kExitOk;
    }
    if (parsed->positional.empty()) return usage_error("test", tr(texts::kMissingArchive));
    const bool quiet = parsed->has("--quiet");

    PasswordSource password;
    if (parsed->has("--password-stdin")) {
        auto read = read_password_stdin();
        if (!read) {
            print_error("--password-stdin", read.message());
            return kExitFailure;
        }
        password.given = std::move(*read);
        password.from_stdin = true;
    }

    Session session;
    ProgressBar bar(quiet);
    bool failed = false;
    for (const std::string& archive : parsed->positional) {
        if (interrupted()) break;
        // Opening and listing first: a damaged directory is reported as such,
        // and an archive that cannot be read starts no extraction at all.
        Answer info = open_with_password(session, archive, password);
        if (!info) {
            print_error(archive, info.message());
            failed = true;
            continue;
        }
        std::uint32_t files_total = 0;
        std::uint64_t bytes_total = 0;
        for (const auto& e : (*info)["entries"]) {
            if (e.value("is_dir", false) || is_junk_entry(e.value("name", std::string()))) continue;
            ++files_total;
            bytes_total += e.value("size", std::uint64_t{0});
        }

        TaskView view;
        view.bar = &bar;
        view.files_total = files_total;
        view.bytes_total = bytes_total;
        TaskResult result = test_with_password(session, archive, password, view);
        if (!result.outcome.ok()) {
            report_failure(archive, result, password);
            const auto& stats = result.outcome.error().stats;
            // Where the reading stopped, when no entry is named already.
            const ErrorKind kind = result.outcome.kind();
            if (result.started && !result.last.current_file.empty() &&
                kind != ErrorKind::Cancelled && kind != ErrorKind::NeedsPassword &&
                kind != ErrorKind::WrongPassword && !(stats && !stats->failed.empty()))
                std::fputs(tr(texts::kLastEntryReached,
                              {printable(archive), printable(result.last.current_file)})
                               .c_str(),
                           stderr);
            failed = true;
            continue;
        }
        if (!quiet) {
            const TaskStats& st = *result.outcome;
            std::fputs(tr(texts::kTestOk,
                          {printable(archive), count_of(st.files, "file"), human_size(st.bytes)})
                           .c_str(),
                       stdout);
            std::fflush(stdout);
        }
    }
    return final_exit_code(failed);
}

}  // namespace sorvik::cli
