// sorvik-cli add, delete and rename: change an archive in place through the
// app's update_archive command.
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "cli/cli_commands.h"
#include "cli/cli_support.h"
#include "cli/cli_texts.h"
#include "cli/naming.h"
#include "cli/terminal.h"
#include "cli/text_format.h"
#include "engine/common/fs.h"

namespace sorvik::cli {

namespace {

// Help order: the command's text, a blank line, the safety note, the options, then the exit-code
// note.
void print_help(const Text& text, const Text& options) {
    std::fputs(tr(text), stdout);
    std::fputs("\n", stdout);
    std::fputs(tr(texts::kSafetyNote), stdout);
    std::fputs(tr(options), stdout);
    std::fputs(tr(texts::kUpdateExitNote), stdout);
}

// Runs update_archive with the password rules of extract: asked on the
// terminal when the archive needs one and none came from standard input.
TaskResult run_update(Session& session, const std::string& archive, Json args,
                      PasswordSource& password, const TaskView& view) {
    // Each failure goes to ask_again with the count of tries so far, which decides whether another
    // password is tried.
    for (int asked = 0;; ++asked) {
        // Path and password are set again each round, since ask_again may have changed
        // password.given.
        args["path"] = archive;
        args["password"] = password.given ? Json(*password.given) : Json(nullptr);
        TaskResult result = session.run_task("update_archive", args, view);
        // The password copy inside args is overwritten with OPENSSL_cleanse after each run, before
        // the next round or the return.
        if (args["password"].is_string()) {
            auto& text = args["password"].get_ref<std::string&>();
            OPENSSL_cleanse(text.data(), text.size());
        }
        // Success, a task that never started, or an interrupt ends the loop without asking.
        if (result.outcome.ok() || !result.started || interrupted()) return result;
        if (!ask_again(archive, result.outcome.error(), asked, password)) return result;
    }
}

// Parses the options every one of the three takes; the rest per command.
struct Common {
    ParsedArgs parsed;
    bool quiet = false;
    PasswordSource password;
};

// Returns an exit code when the command must end now (usage error, help, unreadable password), or
// nullopt to go on with out filled in; --password-stdin is added to every command's own options.
std::optional<int> read_common(const char* command, const std::vector<std::string>& args,
                               std::vector<OptionDef> defs, const Text& help, const Text& options,
                               Common& out) {
    defs.push_back({"--password-stdin"});
    auto parsed = parse_options(args, with_common_options(std::move(defs)));
    if (!parsed) return usage_error(command, parsed.message());
    if (parsed->has("--help")) {
        print_help(help, options);
        return kExitOk;
    }
    if (parsed->positional.empty()) return usage_error(command, tr(texts::kMissingArchive));
    // The parsed options move into out only after help and the archive argument are checked.
    out.parsed = std::move(*parsed);
    out.quiet = out.parsed.has("--quiet");
    if (out.parsed.has("--password-stdin")) {
        auto read = read_password_stdin();
        if (!read) {
            print_error("--password-stdin", read.message());
            return kExitFailure;
        }
        out.password.given = std::move(*read);
        out.password.from_stdin = true;
    }
    return std::nullopt;
}

// Maps the outcome to final_exit_code, reporting the failure first.
int finish(const std::string& archive, const TaskResult& result, const PasswordSource& password) {
    if (!result.outcome.ok()) {
        report_failure(archive, result, password);
        return final_exit_code(true);
    }
    return final_exit_code(false);
}

int run_change(const std::string& archive, const Json& args, Common& c,
               const std::function<void(const TaskStats&)>& done) {
    // The archive must already exist; a failed stat prints the errno text before any session
    // starts.
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0) {
        print_error(archive, system_error_text(errno));
        return kExitFailure;
    }
    Session session;
    ProgressBar bar(c.quiet);
    TaskView view;
    view.bar = &bar;
    // An interrupt before the update starts returns the interrupt exit code without running
    // anything.
    if (interrupted()) return kInterruptedExit;
    TaskResult result = run_update(session, archive, args, c.password, view);
    if (c.password.given) OPENSSL_cleanse(c.password.given->data(), c.password.given->size());
    int rc = finish(archive, result, c.password);
    if (rc == kExitOk && !c.quiet) {
        // The callback runs only on success and without --quiet, with the task's stats.
        done(*result.outcome);
        std::fflush(stdout);
    }
    return rc;
}

}  // namespace

int run_add(const std::vector<std::string>& args) {
    Common c;
    if (auto rc = read_common(
            "add", args, {{"--to", OptionDef::Kind::Value}, {"--level", OptionDef::Kind::Value}},
            texts::kAddHelp, texts::kAddOptions, c))
        return *rc;
    const auto& pos = c.parsed.positional;
    // The archive comes first, then at least one path to add.
    if (pos.size() < 2) return usage_error("add", tr(texts::kMissingPath));
    // --level defaults to normal and must be fast, normal or max.
    const std::string level = c.parsed.value("--level").value_or("normal");
    if (level != "fast" && level != "normal" && level != "max")
        return usage_error("add", tr(texts::kLevelMustBe, {level}));
    std::string folder = c.parsed.value("--to").value_or("");
    while (!folder.empty() && folder.back() == '/') folder.pop_back();

    Json add = Json::array();
    for (std::size_t i = 1; i < pos.size(); ++i) {
        // An empty path is a usage error; lstat checks that the path exists without following a
        // final symlink.
        if (pos[i].empty()) return usage_error("add", tr(texts::kEmptyPath));
        struct stat st {};
        if (::lstat(pos[i].c_str(), &st) != 0) {
            print_error(pos[i], system_error_text(errno));
            return kExitFailure;
        }
        // Absolute, as the app sends them: "." is then the current folder's name.
        const std::string source = absolute_path(pos[i]);
        Json item{{"source", source}};
        // Without --to no "as" is sent for the item.
        if (!folder.empty()) item["as"] = folder + "/" + file_name(source);
        add.push_back(std::move(item));
    }
    Json request{{"add", add}, {"level", level}};
    const std::string archive = pos[0];
    return run_change(archive, request, c, [&archive](const TaskStats& st) {
        std::fputs(tr(texts::kAdded,
                      {printable(archive), count_of(st.files, "file"), human_size(st.bytes)})
                       .c_str(),
                   stdout);
    });
}

int run_delete(const std::vector<std::string>& args) {
    Common c;
    if (auto rc = read_common("delete", args, {}, texts::kDeleteHelp, texts::kUpdateOptions, c))
        return *rc;
    const auto& pos = c.parsed.positional;
    if (pos.size() < 2) return usage_error("delete", tr(texts::kMissingName));
    // Every argument after the archive is a name to remove.
    std::vector<std::string> names(pos.begin() + 1, pos.end());
    for (const auto& n : names)
        if (n.empty()) return usage_error("delete", tr(texts::kEmptyName));
    const std::string archive = pos[0];
    // The message counts the names given, not the entries the task removed.
    return run_change(archive, Json{{"remove", names}}, c, [&](const TaskStats&) {
        const std::string count = names.size() == 1
                                      ? std::string(tr(texts::kOneName))
                                      : tr(texts::kNames, {std::to_string(names.size())});
        std::fputs(tr(texts::kRemoved, {printable(archive), count}).c_str(), stdout);
    });
}

int run_rename(const std::vector<std::string>& args) {
    Common c;
    if (auto rc = read_common("rename", args, {}, texts::kRenameHelp, texts::kUpdateOptions, c))
        return *rc;
    const auto& pos = c.parsed.positional;
    // Exactly the archive, the old name and the new name; the error says whether names are missing
    // or there are too many.
    if (pos.size() != 3)
        return usage_error("rename",
                           tr(pos.size() < 3 ? texts::kMissingOldOrNew : texts::kTooManyNames));
    if (pos[1].empty() || pos[2].empty()) return usage_error("rename", tr(texts::kEmptyEntryName));
    const std::string archive = pos[0];
    Json rename = Json::object();
    // The rename object maps the old name to the new one.
    rename[pos[1]] = pos[2];
    return run_change(archive, Json{{"rename", rename}}, c, [&](const TaskStats&) {
        std::printf("%s: %s -> %s\n", printable(archive).c_str(), printable(pos[1]).c_str(),
                    printable(pos[2]).c_str());
    });
}

}  // namespace sorvik::cli
