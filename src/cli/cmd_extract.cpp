// sorvik-cli extract: smart extract, extract here, or extract to a folder,
// for one archive after another, through the app's extract_archive command.
#include <cstdio>

#include "cli/cli_commands.h"
#include "cli/cli_support.h"
#include "cli/terminal.h"
#include "cli/text_format.h"
#include "engine/common/fs.h"
#include "engine/names/entry_names.h"
#include "engine/names/smart_extract.h"

namespace sorvik::cli {

namespace {

const char* kExtractHelp =
    "usage: sorvik-cli extract ARCHIVE... [--to DIR | --here] [--only NAME...]\n"
    "                          [--overwrite | --skip-existing | --keep-both]\n"
    "                          [--keep-broken] [--password-stdin] [--quiet]\n"
    "\n"
    "Extracts each archive in turn. By default this is a smart extract: an archive\n"
    "whose entries all sit under one top folder is extracted beside the archive,\n"
    "any other into a new folder named after it (\"notes.zip\" -> \"notes/\"), so a\n"
    "folder never ends up inside a folder of the same name. Each archive's result\n"
    "is printed on standard output.\n"
    "\n"
    "When an entry would replace a file that already exists, you are asked on the\n"
    "terminal: [r]eplace, [s]kip, [k]eep both (the new one as \"name (2).ext\"),\n"
    "[A]ll replace, [N]one (skip all), [K]eep all. Without a terminal to ask on,\n"
    "existing files are kept and each skipped entry is named on standard error,\n"
    "unless one of --overwrite, --skip-existing or --keep-both says what to do.\n"
    "\n"
    "A damaged entry does not stop the others: every entry that can be read is\n"
    "extracted, each failed entry is named on standard error (one per line), its\n"
    "partial file is removed (kept with --keep-broken) and the exit status is 1.\n"
    "\n"
    "options:\n"
    "  --to DIR          extract into DIR (created when missing)\n"
    "  --here            extract into the folder that holds the archive\n"
    "  --only NAME...    extract only these entries, named as `list` shows them;\n"
    "                    a folder takes everything inside it (put it after the\n"
    "                    archives; --only=NAME for a name starting with \"-\")\n"
    "  --overwrite       replace existing files without asking\n"
    "  --skip-existing   keep existing files, skip those entries\n"
    "  --keep-both       keep existing files, write the entries as \"name (2).ext\"\n"
    "  --keep-broken     keep the partial file of an entry that failed\n"
    "  --password-stdin  read the password from the first line of standard input;\n"
    "                    otherwise it is asked for on the terminal when needed\n"
    "  -q, --quiet       no progress bar and no result lines\n"
    "  -h, --help        show this help\n"
    "\n"
    "Exit status: 0 done, 1 an archive failed, 2 usage error, 130 interrupted.\n";

// "[r]eplace, [s]kip, [k]eep both, [A]ll replace, [N]one, [K]eep all", asked
// again until one of them is typed. End of input keeps every existing file.
std::optional<ConflictDecision> ask_conflict(const Json& conflict) {
    auto facts = [](const Json& f) {
        std::string text = human_size(f.value("size", std::uint64_t{0}));
        if (f.contains("modified") && f["modified"].is_number_unsigned())
            text += ", " + date_time(f["modified"].get<std::uint64_t>(), false);
        return text;
    };
    const std::string path = conflict.value("path", std::string());
    std::string prompt =
        printable(path) + " already exists (" + facts(conflict.value("existing", Json::object())) +
        "; in the archive " + facts(conflict.value("incoming", Json::object())) + ").\nreplace " +
        printable(path) + "? [r]eplace, [s]kip, [k]eep both, [A]ll replace, [N]one, [K]eep all: ";
    for (;;) {
        auto line = ask_line(prompt);
        if (interrupted()) return std::nullopt;
        if (!line) return ConflictDecision{ConflictReply::Skip, true};
        std::string_view typed(*line);
        while (!typed.empty() && typed.front() == ' ') typed.remove_prefix(1);
        const char c = typed.empty() ? '\0' : typed.front();
        switch (c) {
            case 'r':
            case 'y':
                return ConflictDecision{ConflictReply::Overwrite, false};
            case 's':
            case 'n':
                return ConflictDecision{ConflictReply::Skip, false};
            case 'k':
                return ConflictDecision{ConflictReply::Rename, false};
            case 'A':
                return ConflictDecision{ConflictReply::Overwrite, true};
            case 'N':
                return ConflictDecision{ConflictReply::Skip, true};
            case 'K':
                return ConflictDecision{ConflictReply::Rename, true};
            default:
                prompt = "error: invalid response [" + printable(std::string(typed)) +
                         "]\n[r]eplace, [s]kip, [k]eep both, [A]ll replace, [N]one, [K]eep all: ";
        }
    }
}

}  // namespace

int run_extract(const std::vector<std::string>& args) {
    auto parsed = parse_options(args, with_common_options({{"--to", OptionDef::Kind::Value},
                                                           {"--here"},
                                                           {"--only", OptionDef::Kind::List},
                                                           {"--password-stdin"},
                                                           {"--overwrite"},
                                                           {"--skip-existing"},
                                                           {"--keep-both"},
                                                           {"--keep-broken"}}));
    if (!parsed) return usage_error("extract", parsed.message());
    if (parsed->has("--help")) {
        std::fputs(kExtractHelp, stdout);
        return kExitOk;
    }
    if (parsed->positional.empty()) return usage_error("extract", "missing ARCHIVE");
    if (parsed->has("--to") && parsed->has("--here"))
        return usage_error("extract", "--to and --here cannot be used together");
    if (parsed->values.count("--to") && parsed->list("--to").size() > 1)
        return usage_error("extract", "--to given more than once");
    const std::optional<std::string> to = parsed->value("--to");
    if (to && to->empty()) return usage_error("extract", "--to needs a folder");
    const bool here = parsed->has("--here");
    const bool quiet = parsed->has("--quiet");
    Selection selection;
    if (parsed->has("--only")) selection = parsed->list("--only");
    const int policies =
        parsed->has("--overwrite") + parsed->has("--skip-existing") + parsed->has("--keep-both");
    if (policies > 1)
        return usage_error("extract",
                           "--overwrite, --skip-existing and --keep-both exclude each other");
    ExtractSettings settings;
    settings.keep_broken = parsed->has("--keep-broken");
    // Nobody to ask: existing files are kept, and the skipped entries named.
    bool skipped_unasked = false;
    if (parsed->has("--overwrite"))
        settings.on_conflict = "overwrite";
    else if (parsed->has("--skip-existing"))
        settings.on_conflict = "skip";
    else if (parsed->has("--keep-both"))
        settings.on_conflict = "rename";
    else if (have_terminal())
        settings.on_conflict = "ask";
    else {
        settings.on_conflict = "skip";
        skipped_unasked = true;
    }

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
        std::string dest;
        std::uint32_t files_total = 0;
        std::uint64_t bytes_total = 0;
        // The listing decides the smart destination and checks --only; with a
        // folder given and no selection it is not needed (and for compressed
        // tar streams it would decompress everything once more).
        if ((!to && !here) || selection) {
            Answer info = open_with_password(session, archive, password);
            if (!info) {
                print_error(archive, info.message());
                failed = true;
                continue;
            }
            dest = to     ? *to
                   : here ? archive_parent(archive)
                          : (*info)["suggestedDir"].get<std::string>();
            for (const auto& e : (*info)["entries"]) {
                const std::string name = e.value("name", std::string());
                if (e.value("is_dir", false) || is_junk_entry(name) ||
                    !entry_selected(name, selection))
                    continue;
                ++files_total;
                bytes_total += e.value("size", std::uint64_t{0});
            }
            if (selection) {
                std::string missing;
                for (const auto& wanted : *selection) {
                    bool found = false;
                    for (const auto& e : (*info)["entries"])
                        if (entry_selected(e.value("name", std::string()),
                                           std::vector<std::string>{wanted})) {
                            found = true;
                            break;
                        }
                    if (!found) missing = wanted;
                }
                if (!missing.empty()) {
                    print_error(archive, "no entry named '" + printable(missing) + "'");
                    failed = true;
                    continue;
                }
            }
        } else {
            dest = to ? *to : archive_parent(archive);
        }
        if (interrupted()) break;

        TaskView view;
        view.bar = &bar;
        view.files_total = files_total;
        view.bytes_total = bytes_total;
        view.extra_bytes = [&dest](const TaskProgress& last) {
            return current_file_size(dest, last);
        };
        if (settings.on_conflict == "ask") view.prompt = ask_conflict;
        TaskResult result =
            extract_with_password(session, archive, dest, selection, password, view, settings);
        // What was left out or renamed, also when other entries failed.
        const TaskStats* notes =
            result.outcome.ok() ? &*result.outcome : result.outcome.error().stats.get();
        if (notes && (!quiet || skipped_unasked)) {
            print_notes(archive, notes->skipped);
            if (!quiet) print_notes(archive, notes->renamed);
            if (skipped_unasked && !notes->skipped.empty())
                std::fputs(
                    "sorvik-cli: no terminal to ask on: existing files were kept "
                    "(--overwrite replaces them, --keep-both keeps both)\n",
                    stderr);
        }
        if (!result.outcome.ok()) {
            report_failure(archive, result, password);
            failed = true;
            continue;
        }
        if (!quiet) {
            const TaskStats& st = *result.outcome;
            std::printf("%s: %s, %s, %s -> %s\n", printable(archive).c_str(),
                        count_of(st.files, "file").c_str(), count_of(st.dirs, "folder").c_str(),
                        human_size(st.bytes).c_str(), printable(st.output_dir).c_str());
            std::fflush(stdout);
        }
    }
    return final_exit_code(failed);
}

}  // namespace sorvik::cli
