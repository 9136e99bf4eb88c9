// sorvik-cli test: reads every entry to its end through the same extraction
// path as the app, so every check the reader makes (CRCs, authentication
// codes, sizes, entry names) runs, and leaves nothing behind.
//
// The readers offer one way to read entry data: extracting it. So the test
// extracts into a private folder under the temporary folder and removes each
// file as soon as the reader moves on to the next one (the report before each
// file says the previous one is complete); at most one entry is on disk at a
// time, and the folder is removed at the end, whatever the outcome.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "cli/cli_commands.h"
#include "cli/cli_support.h"
#include "cli/text_format.h"
#include "engine/common/fs.h"
#include "engine/names/entry_names.h"

namespace sorvik::cli {

namespace {

const char* kTestHelp =
    "usage: sorvik-cli test ARCHIVE... [--password-stdin] [--quiet]\n"
    "\n"
    "Reads every entry of each archive to its end and checks what the format lets\n"
    "it check (CRCs and sizes; for encrypted ZIP entries also the password and\n"
    "the authentication code). Writes nothing where you can see it: the data goes\n"
    "through a private temporary folder, one entry at a time, removed at the end.\n"
    "Prints \"ARCHIVE: OK ...\" for a good archive. A bad entry does not stop the\n"
    "check: every bad entry is named on standard error, one per line.\n"
    "\n"
    "options:\n"
    "  --password-stdin  read the password from the first line of standard input;\n"
    "                    otherwise it is asked for on the terminal when needed\n"
    "  -q, --quiet       no progress bar and no OK lines (the exit status tells)\n"
    "  -h, --help        show this help\n"
    "\n"
    "Exit status: 0 all good, 1 an archive has a problem, 2 usage error,\n"
    "130 interrupted.\n";

// A private folder under the temporary folder, removed with the object.
class ScratchDir {
public:
    ScratchDir() {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        std::string tmpl = (ec ? std::string("/tmp") : base.string()) + "/sorvik-check-XXXXXX";
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~ScratchDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

int run_test(const std::vector<std::string>& args) {
    auto parsed = parse_options(args, with_common_options({{"--password-stdin"}}));
    if (!parsed) return usage_error("test", parsed.message());
    if (parsed->has("--help")) {
        std::fputs(kTestHelp, stdout);
        return kExitOk;
    }
    if (parsed->positional.empty()) return usage_error("test", "missing ARCHIVE");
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
        DeferInterrupts defer;  // the scratch folder is removed on Ctrl-C too
        ScratchDir scratch;
        if (scratch.path().empty()) {
            print_error(archive, "cannot create a temporary folder: " + system_error_text(errno));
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

        std::mutex mutex;
        std::string previous;  // the file the reader finished last
        TaskView view;
        view.bar = &bar;
        view.files_total = files_total;
        view.bytes_total = bytes_total;
        const std::string dest = scratch.path();
        view.extra_bytes = [&dest](const TaskProgress& last) {
            return current_file_size(dest, last);
        };
        view.hook = [&](const TaskProgress& p) {
            std::lock_guard lock(mutex);
            if (!previous.empty()) {
                auto path = safe_entry_path(dest, previous);
                if (path) ::unlink(path->c_str());
            }
            previous = p.current_file;
        };
        TaskResult result =
            extract_with_password(session, archive, dest, std::nullopt, password, view);
        if (!result.outcome.ok()) {
            report_failure(archive, result, password);
            const auto& stats = result.outcome.error().stats;
            if (result.started && !result.last.current_file.empty() &&
                result.outcome.kind() != ErrorKind::Cancelled &&
                result.outcome.message() != kCancelledMessage && !(stats && !stats->failed.empty()))
                std::fprintf(stderr, "sorvik-cli: %s: last entry reached: %s\n",
                             printable(archive).c_str(),
                             printable(result.last.current_file).c_str());
            failed = true;
            continue;
        }
        if (!quiet) {
            const TaskStats& st = *result.outcome;
            std::printf("%s: OK, %s, %s\n", printable(archive).c_str(),
                        count_of(st.files, "file").c_str(), human_size(st.bytes).c_str());
            std::fflush(stdout);
        }
    }
    return final_exit_code(failed);
}

}  // namespace sorvik::cli
