// sorvik-cli compress: packs files and folders into a new archive (any
// format the format table can write) through the app's compress_files
// command.
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "cli/cli_commands.h"
#include "cli/cli_support.h"
#include "cli/cli_texts.h"
#include "cli/naming.h"
#include "cli/terminal.h"
#include "cli/text_format.h"
#include "engine/common/fs.h"
#include "engine/formats/format_table.h"

namespace sorvik::cli {

namespace {

// The format values the table writes: "zip, 7z, ... or tar" in English,
// joined with "、" in Chinese.
std::string written_formats() {
    // No separator goes before the first value. In English, ", " goes between values and " or "
    // before the last; in Chinese, "、" is used throughout. With values a, b, c this gives "a, b or
    // c" or "a、b、c", and a single value stands alone.
    const bool english = ui_language() == Language::English;
    std::string out;
    for (std::size_t i = 0; i < kWriteFormats.size(); ++i) {
        if (i > 0) out += english ? (i + 1 == kWriteFormats.size() ? " or " : ", ") : "、";
        out += kWriteFormats[i].value;
    }
    return out;
}

std::string compress_help() {
    std::string help = tr(texts::kCompressHelp);
    const std::string token = "{formats}";
    // Replaces the first "{formats}" only; tr's placeholder filling would not touch it, since it
    // is not "{}".
    help.replace(help.find(token), token.size(), written_formats());
    return help;
}

// The password for a new archive: asked twice on the terminal when standard
// input is one, else the first line of standard input.
Result<std::string> new_password() {
    // Both checks must pass before prompting. A pipe on standard input, as in echo secret |
    // sorvik-cli compress --password-stdin ..., falls through to reading its first line.
    if (::isatty(STDIN_FILENO) && have_terminal()) {
        auto first = ask_password(tr(texts::kNewPassword));
        if (!first) return fail(tr(texts::kNoPasswordGiven));
        auto again = ask_password(tr(texts::kNewPasswordAgain));
        bool same = again && *again == *first;
        // The confirmation copy is wiped whether it matched or not. The first copy is wiped only
        // on a mismatch, because on a match it becomes the result.
        if (again) OPENSSL_cleanse(again->data(), again->size());
        if (!same) {
            OPENSSL_cleanse(first->data(), first->size());
            return fail(tr(texts::kPasswordsDiffer));
        }
        return std::move(*first);
    }
    auto read = read_password_stdin();
    if (!read) return read;
    // An empty first line is reported as an error here rather than taken as a password.
    if (read->empty()) return fail(tr(texts::kPasswordEmpty));
    return read;
}

}  // namespace

int run_compress(const std::vector<std::string>& args) {
    auto parsed =
        parse_options(args, with_common_options({{"--format", OptionDef::Kind::Value},
                                                 {"--level", OptionDef::Kind::Value},
                                                 {"--output", OptionDef::Kind::Value, "-o"},
                                                 {"--password-stdin"},
                                                 {"--encrypt-names"},
                                                 {"--force"}}));
    // Parse failures exit through usage_error first, and --help wins over every later check,
    // including a missing SOURCE.
    if (!parsed) return usage_error("compress", parsed.message());
    if (parsed->has("--help")) {
        std::fputs(compress_help().c_str(), stdout);
        return kExitOk;
    }
    if (parsed->positional.empty()) return usage_error("compress", tr(texts::kMissingSource));
    // Each of these options takes one value; giving one twice is a usage error rather than letting
    // the last one win.
    for (const char* once : {"--format", "--level", "--output"})
        if (parsed->list(once).size() > 1)
            return usage_error("compress", tr(texts::kGivenTwice, {once}));
    std::optional<std::string> format = parsed->value("--format");
    // An explicit --format is checked against the writable formats; when it is absent, the format
    // is settled later from the output name.
    if (format && !write_format(*format))
        return usage_error("compress", tr(texts::kFormatMustBe, {written_formats(), *format}));
    const std::string level = parsed->value("--level").value_or("normal");
    if (level != "fast" && level != "normal" && level != "max")
        return usage_error("compress", tr(texts::kLevelMustBe, {level}));
    std::optional<std::string> output = parsed->value("--output");
    if (output && output->empty()) return usage_error("compress", tr(texts::kOutputNeedsPath));
    const bool quiet = parsed->has("--quiet");

    // Sources as absolute paths, as the app sends them: a folder is then
    // always stored under its own name ("." becomes the current folder's).
    std::vector<std::string> sources;
    for (const auto& given : parsed->positional) {
        if (given.empty()) return usage_error("compress", tr(texts::kEmptySource));
        struct stat st {};
        // lstat does not follow links, so a source that is a link passes even when its target is
        // gone. A missing path fails here with the system's reason, before any work starts.
        if (::lstat(given.c_str(), &st) != 0) {
            print_error(given, system_error_text(errno));
            return kExitFailure;
        }
        sources.push_back(absolute_path(given));
    }

    // Settled before the destination is built, because the default name takes its extension from
    // this format's row. A --output name the table does not recognise falls back to zip.
    if (!format) {
        // From the output's name (.7z, .tar.gz, .tgz, ...), zip otherwise.
        auto by_name = output ? write_format_for_name(*output) : std::nullopt;
        format = by_name ? std::string(by_name->value) : "zip";
    }
    const bool encrypt_names = parsed->has("--encrypt-names");
    // --encrypt-names needs both a format whose row allows hiding names and a password from
    // --password-stdin.
    if (encrypt_names &&
        (!write_format(*format)->encrypt_names || !parsed->has("--password-stdin")))
        return usage_error("compress", tr(texts::kEncryptNamesNeeds));
    std::string dest;
    if (output) {
        dest = absolute_path(*output);
    } else {
        // Without --output, the archive goes in the folder of the first source, named from all the
        // sources plus the format's extension.
        std::string folder = parent_path(sources[0]);
        dest =
            unique_dest_path(join_path(folder, default_archive_name(sources) + "." +
                                                   std::string(write_format(*format)->extension)),
                             entry_exists);
    }
    struct stat dest_st {};
    // stat follows links, so a link to a folder counts as a folder. An existing file needs
    // --force, and even then must not be one of the sources; a failed comparison sets ec and
    // counts as different.
    if (::stat(dest.c_str(), &dest_st) == 0) {
        if (S_ISDIR(dest_st.st_mode)) {
            print_error(dest, tr(texts::kDestIsFolder));
            return kExitFailure;
        }
        if (!parsed->has("--force")) {
            print_error(dest, tr(texts::kDestExists));
            return kExitFailure;
        }
        for (const auto& source : sources) {
            std::error_code ec;
            if (std::filesystem::equivalent(source, dest, ec)) {
                print_error(dest, tr(texts::kDestIsSource));
                return kExitFailure;
            }
        }
    }

    Json request;
    request["args"] = {{"sources", sources}, {"dest", dest}, {"format", *format}, {"level", level}};
    // --force replaces DEST; otherwise nothing is ever replaced, not even a
    // file that takes the proposed name while packing (the archive then
    // gets the next free name).
    request["onConflict"] = parsed->has("--force") ? "overwrite" : "rename";
    request["password"] = nullptr;
    if (parsed->has("--password-stdin")) {
        auto password = new_password();
        if (!password) {
            print_error("--password-stdin", password.message());
            return kExitFailure;
        }
        request["password"] = std::move(*password);
        // The Result's own buffer is wiped too, whatever the move left in it.
        OPENSSL_cleanse(password->data(), password->size());
        if (encrypt_names) request["args"]["encryptNames"] = true;
    }
    // The request's copy of the password is wiped once the task has it.
    struct WipeRequest {
        Json& r;
        ~WipeRequest() {
            if (r["password"].is_string()) {
                auto& text = r["password"].get_ref<std::string&>();
                OPENSSL_cleanse(text.data(), text.size());
            }
        }
    } wipe_request{request};
    Session session;
    ProgressBar bar(quiet);
    TaskView view;
    view.bar = &bar;
    // A Ctrl-C that arrived during parsing or the password prompt ends the command here, before
    // any archive is written.
    if (interrupted()) return kInterruptedExit;
    TaskResult result = session.run_task("compress_files", request, view);
    if (!result.outcome.ok()) {
        print_error(dest, result.outcome.message());
        return final_exit_code(true);
    }
    if (!quiet) {
        const TaskStats& st = *result.outcome;
        struct stat out {};
        // The size shown is that of the file at the task's reported output path, or "?" when it
        // cannot be read.
        std::string archive_size = ::stat(st.output_dir.c_str(), &out) == 0
                                       ? human_size(static_cast<std::uint64_t>(out.st_size))
                                       : std::string("?");
        std::fputs(tr(texts::kPacked, {printable(st.output_dir), count_of(st.files, "file"),
                                       human_size(st.bytes), archive_size})
                       .c_str(),
                   stdout);
        std::fflush(stdout);
    }
    return final_exit_code(false);
}

}  // namespace sorvik::cli
