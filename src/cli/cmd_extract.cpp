// sorvik-cli extract: smart extract, extract here, or extract to a folder,
// for one archive after another, through the app's extract_archive command.
#include <cstdio>
#include <optional>
#include <set>

#include "cli/cli_commands.h"
#include "cli/cli_support.h"
#include "cli/cli_texts.h"
#include "cli/terminal.h"
#include "cli/text_format.h"
#include "engine/common/fs.h"
#include "engine/names/entry_names.h"
#include "engine/names/smart_extract.h"

namespace sorvik::cli {

namespace {

// The answers a choice for every later conflict gave, so that one line per
// choice sums them up instead of one line per file.
struct ConflictTally {
    std::optional<ConflictReply> all;  // the choice that answers from now on
    std::set<std::string> entries;     // entries answered by it
    // Set to 1 on the conflict where the choice for all was typed and raised by one for each
    // conflict answered by it afterwards, so print_tally reports every file the choice covered.
    std::uint64_t count = 0;
};

// Builds the "size, date" text for one side of a conflict; a missing size reads as 0, and the date
// is added only when "modified" is an unsigned number, passed to date_time with false as the list
// command does for non-UTC times.
std::string conflict_facts(const Json& f) {
    std::string text = human_size(f.value("size", std::uint64_t{0}));
    if (f.contains("modified") && f["modified"].is_number_unsigned())
        text += ", " + date_time(f["modified"].get<std::uint64_t>(), false);
    return text;
}

// "[r]eplace, [s]kip, [k]eep both, [A]ll replace, [N]one, [K]eep all", asked
// again until one of them is typed. End of input keeps every existing file.
// After a choice for all, the later conflicts are answered here without
// asking and counted in the tally.
std::optional<ConflictDecision> ask_conflict(const Json& conflict, ConflictTally& tally) {
    // The entry name keys the tally; a conflict without one records an empty name.
    const std::string entry = conflict.value("entryName", std::string());
    // Once a choice for all exists, nothing is asked, and the entry is recorded so that
    // without_tallied drops its note later.
    if (tally.all) {
        tally.entries.insert(entry);
        ++tally.count;
        return ConflictDecision{*tally.all, false};
    }
    // The path goes into the question twice and is made printable first, since it comes from the
    // archive.
    const std::string path = printable(conflict.value("path", std::string()));
    std::string prompt = tr(texts::kConflictQuestion,
                            {path, conflict_facts(conflict.value("existing", Json::object())),
                             conflict_facts(conflict.value("incoming", Json::object())), path});
    for (;;) {
        auto line = ask_line(prompt);
        // An interrupt while waiting for input returns no decision at all rather than a reply.
        if (interrupted()) return std::nullopt;
        std::optional<ConflictReply> all;
        // End of input acts like typing N: skip, and as a choice for all, so no later conflict
        // asks again.
        if (!line) {
            all = ConflictReply::Skip;
        } else {
            // Leading spaces are dropped and only the first character counts, so "replace" and "r"
            // both replace; case matters, since the lowercase letters answer one file and the
            // uppercase ones answer all.
            std::string_view typed(*line);
            while (!typed.empty() && typed.front() == ' ') typed.remove_prefix(1);
            // An empty reply becomes '\0', which falls to the default branch and asks again.
            const char c = typed.empty() ? '\0' : typed.front();
            switch (c) {
                case 'r':
                // 'y' works as replace and 'n' as skip.
                case 'y':
                    return ConflictDecision{ConflictReply::Overwrite, false};
                case 's':
                case 'n':
                    return ConflictDecision{ConflictReply::Skip, false};
                case 'k':
                    return ConflictDecision{ConflictReply::Rename, false};
                case 'A':
                    all = ConflictReply::Overwrite;
                    break;
                case 'N':
                    all = ConflictReply::Skip;
                    break;
                case 'K':
                    all = ConflictReply::Rename;
                    break;
                default:
                    // The next prompt is the invalid-reply text naming what was typed, not the
                    // original question, and the loop asks again.
                    prompt = tr(texts::kConflictInvalid, {printable(std::string(typed))});
                    continue;
            }
        }
        // Reached only after A, N, K or end of input; this conflict is the first one the choice
        // answers.
        tally.all = all;
        tally.entries.insert(entry);
        tally.count = 1;
        return ConflictDecision{*all, false};
    }
}

// The notes without those of entries the tally answered.
std::vector<EntryNote> without_tallied(const std::vector<EntryNote>& notes,
                                       const ConflictTally& tally) {
    // Order is kept, and an entry is dropped whenever its name is in the tally, whatever the note
    // says.
    std::vector<EntryNote> out;
    for (const auto& n : notes)
        if (tally.entries.count(n.entry) == 0) out.push_back(n);
    return out;
}

// One line for the files a choice for all answered.
void print_tally(const std::string& archive, const ConflictTally& tally) {
    // Nothing is printed when no choice for all was made.
    if (!tally.all || tally.count == 0) return;
    const std::string count = std::to_string(tally.count);
    // One line to standard error per archive, chosen by the reply, with the archive name and the
    // count.
    switch (*tally.all) {
        case ConflictReply::Skip:
            std::fputs(tr(texts::kSkippedExistingCount, {printable(archive), count}).c_str(),
                       stderr);
            break;
        case ConflictReply::Overwrite:
            std::fputs(tr(texts::kReplacedAll, {printable(archive), count}).c_str(), stderr);
            break;
        case ConflictReply::Rename:
            std::fputs(tr(texts::kRenamedCount, {printable(archive), count}).c_str(), stderr);
            break;
    }
}

}  // namespace

// Validates the options, picks one conflict policy, reads any password once, then for each archive
// in turn lists it when needed, extracts it, prints notes and failures, and returns
// final_exit_code of whether any archive failed.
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
        std::fputs(tr(texts::kExtractHelp), stdout);
        return kExitOk;
    }
    if (parsed->positional.empty()) return usage_error("extract", tr(texts::kMissingArchive));
    if (parsed->has("--to") && parsed->has("--here"))
        return usage_error("extract", tr(texts::kToAndHere));
    // --to given twice is an error, not a case where the last one wins.
    if (parsed->values.count("--to") && parsed->list("--to").size() > 1)
        return usage_error("extract", tr(texts::kToTwice));
    const std::optional<std::string> to = parsed->value("--to");
    // An empty --to such as --to "" names no folder and is rejected.
    if (to && to->empty()) return usage_error("extract", tr(texts::kToNeedsFolder));
    const bool here = parsed->has("--here");
    const bool quiet = parsed->has("--quiet");
    Selection selection;
    // Without --only the selection stays unset, which the later checks on selection treat as every
    // entry.
    if (parsed->has("--only")) selection = parsed->list("--only");
    // Each has() adds 0 or 1, so this counts the policy options given; more than one is a usage
    // error.
    const int policies =
        parsed->has("--overwrite") + parsed->has("--skip-existing") + parsed->has("--keep-both");
    if (policies > 1) return usage_error("extract", tr(texts::kPoliciesExclusive));
    ExtractSettings settings;
    settings.keep_broken = parsed->has("--keep-broken");
    // Nobody to ask: existing files are kept, and the skipped entries named.
    bool skipped_unasked = false;
    // An explicit policy wins; otherwise the user is asked when there is a terminal, and without
    // one existing files are kept.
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
        // Makes the skipped notes print even under --quiet, since nobody was asked about them.
        skipped_unasked = true;
    }

    PasswordSource password;
    // Standard input is read once here, so the same password serves every archive.
    if (parsed->has("--password-stdin")) {
        auto read = read_password_stdin();
        if (!read) {
            print_error("--password-stdin", read.error());
            return kExitFailure;
        }
        password.given = std::move(*read);
        password.from_stdin = true;
    }

    // One session and one progress bar serve all the archives in turn.
    Session session;
    ProgressBar bar(quiet);
    bool failed = false;
    for (const std::string& archive : parsed->positional) {
        // An interrupt stops the loop, so the remaining archives are not touched.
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
                print_error(archive, info.error());
                failed = true;
                continue;
            }
            // The destination is --to, else the archive's parent folder for --here, else the
            // listing's suggestedDir.
            dest = to     ? *to
                   : here ? archive_parent(archive)
                          : (*info)["suggestedDir"].get<std::string>();
            // The progress totals count files only, skipping folders, junk entries and unselected
            // entries; a missing size counts as 0.
            for (const auto& e : (*info)["entries"]) {
                const std::string name = e.value("name", std::string());
                if (e.value("is_dir", false) || is_junk_entry(name) ||
                    !entry_selected(name, selection))
                    continue;
                ++files_total;
                bytes_total += e.value("size", std::uint64_t{0});
            }
            // Every --only name must match at least one entry; when several match none, the last
            // of them is reported, e.g. --only a b with neither present names b.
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
                    print_error(archive, tr(texts::kNoEntryNamed, {printable(missing)}));
                    failed = true;
                    // This archive is given up and marked failed; the loop goes on with the next
                    // one.
                    continue;
                }
            }
        } else {
            // Without a listing the totals stay 0 for the progress view.
            dest = to ? *to : archive_parent(archive);
        }
        if (interrupted()) break;

        TaskView view;
        view.bar = &bar;
        view.files_total = files_total;
        view.bytes_total = bytes_total;
        // Captures dest by reference; dest lives to the end of this iteration, which outlasts the
        // extraction call below.
        view.extra_bytes = [&dest](const TaskProgress& last) {
            return current_file_size(dest, last);
        };
        // A fresh tally for each archive, so a choice for all applies only within the archive
        // where it was typed.
        ConflictTally tally;
        if (settings.on_conflict == "ask")
            view.prompt = [&tally](const Json& conflict) { return ask_conflict(conflict, tally); };
        TaskResult result =
            extract_with_password(session, archive, dest, selection, password, view, settings);
        // What was left out or renamed, also when other entries failed.
        const TaskStats* notes =
            result.outcome.ok() ? &*result.outcome : result.outcome.error().stats.get();
        // Under --quiet only the skipped notes are printed, and only when nobody could be asked;
        // renamed notes and the tally line are not printed.
        if (notes && (!quiet || skipped_unasked)) {
            print_notes(archive, without_tallied(notes->skipped, tally));
            if (!quiet) print_notes(archive, without_tallied(notes->renamed, tally));
            if (!quiet) print_tally(archive, tally);
            if (skipped_unasked && !notes->skipped.empty())
                std::fputs(tr(texts::kNoTerminalKept), stderr);
        }
        // Failure is reported after the notes, so entries left out are still named.
        if (!result.outcome.ok()) {
            report_failure(archive, result, password);
            failed = true;
            continue;
        }
        // The summary goes to standard output and is flushed per archive, so it shows while later
        // archives run.
        if (!quiet) {
            const TaskStats& st = *result.outcome;
            std::fputs(tr(texts::kExtracted, {printable(archive), count_of(st.files, "file"),
                                              count_of(st.dirs, "folder"), human_size(st.bytes),
                                              printable(st.output_dir)})
                           .c_str(),
                       stdout);
            std::fflush(stdout);
        }
    }
    return final_exit_code(failed);
}

}  // namespace sorvik::cli
