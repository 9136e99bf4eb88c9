/*
 * Registers the archive commands (open_archive, is_archive, extract_archive, test_archive,
 * resolve_conflict) with the dispatcher. Each handler decodes its arguments with ArgDecoder and
 * replies with the first decoding error. extract_archive and test_archive open the reader,
 * register a task id with its cancel flag, start a worker over extract_entries and reply with the
 * id at once. Under the "ask" policy the worker's asker emits "task-conflict" and blocks until
 * resolve_conflict hands the registry an answer for that task. open_archive lists either on the
 * calling thread or, given a listingId, on the runtime, sending column blocks as events.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "core/commands/archive_info.h"
#include "core/commands/args.h"
#include "core/commands/conflict_asker.h"
#include "core/commands/core.h"
#include "core/texts/error_texts.h"
#include "engine/common/fs.h"
#include "engine/detect/detect.h"
#include "engine/extract/extract_driver.h"
#include "engine/names/smart_extract.h"

namespace sorvik {

namespace {

// Event the worker emits when it stops to ask about an existing file; the question carries the
// task id so resolve_conflict can name it.
inline constexpr const char* kTaskConflictEvent = "task-conflict";

// Facts of one side of a conflict; a missing modification time goes out as null, not as zero.
Json facts_json(const FileFacts& f) {
    return Json{{"size", f.size}, {"modified", f.modified ? Json(*f.modified) : Json(nullptr)}};
}

// No onConflict means Overwrite. The decoder admits only four names, so only "ask" reaches the
// final line.
ConflictPolicy conflict_policy(const std::optional<std::string>& name) {
    if (!name || *name == "overwrite") return ConflictPolicy::Overwrite;
    if (*name == "skip") return ConflictPolicy::Skip;
    if (*name == "rename") return ConflictPolicy::Rename;
    return ConflictPolicy::Ask;
}

}  // namespace

// The asker runs on the worker and holds the registry by address, so Core must outlive every task
// that may still ask.
ConflictAsker conflict_asker(Core& core, TaskId id, CancelFlag cancel) {
    TaskRegistry* tasks = &core.tasks;
    EventSinkPtr events = core.events;
    return [tasks, events, id, cancel](const Conflict& c) -> ConflictAnswer {
        // The expectation is set before the event goes out, so an answer sent as soon as the event
        // is seen has a waiting task to land on.
        tasks->expect_answer(id);
        events->emit(kTaskConflictEvent, Json{{"taskId", id},
                                              {"entryName", c.entry_name},
                                              {"path", c.path},
                                              {"existing", facts_json(c.existing)},
                                              {"incoming", facts_json(c.incoming)}});
        // Blocks the worker until an answer arrives or the cancel flag stops the wait; an empty
        // result turns into Cancel for this and later conflicts alike.
        auto decision = tasks->await_answer(id, cancel);
        if (!decision) return {ConflictChoice::Cancel, false};
        ConflictAnswer answer;
        answer.apply_to_all = decision->apply_to_all;
        // Each of the three replies maps to the choice of the same name; apply_to_all is copied
        // unchanged.
        switch (decision->reply) {
            case ConflictReply::Overwrite:
                answer.choice = ConflictChoice::Overwrite;
                break;
            case ConflictReply::Skip:
                answer.choice = ConflictChoice::Skip;
                break;
            case ConflictReply::Rename:
                answer.choice = ConflictChoice::Rename;
                break;
        }
        return answer;
    };
}

namespace {

// The extraction driver over `reader` as task `id`: extract_archive writes
// to the destination, test_archive only reads and checks.
void run_extraction(Core& core, TaskId id, const CancelFlag& cancel,
                    std::unique_ptr<ArchiveReader> reader, ExtractOptions options) {
    // The reader moves into a shared_ptr so the worker closure that holds it stays copyable.
    std::shared_ptr<ArchiveReader> owned(std::move(reader));
    start_worker(core.runtime, core.events, id, cancel,
                 [owned, options = std::move(options)](const ProgressReporter& reporter,
                                                       const CancelFlag& flag) {
                     auto outcome = extract_entries(*owned, options, reporter, flag);
                     put_words(outcome);
                     return outcome;
                 });
}

// Arguments are decoded in a fixed order and the first bad one is the only error reported; nothing
// is opened or registered until all of them pass.
void extract_archive(Core& core, const Json& args, const Reply& reply) {
    ArgDecoder a("extract_archive", args);
    auto path = a.text("path");
    if (!path) return reply(std::move(path).error());
    auto dest = a.text("dest");
    if (!dest) return reply(std::move(dest).error());
    auto password = a.optional_text("password");
    if (!password) return reply(std::move(password).error());
    auto selection = a.optional_text_list("selection");
    if (!selection) return reply(std::move(selection).error());
    auto on_conflict = a.optional_choice("onConflict", {"overwrite", "skip", "rename", "ask"});
    if (!on_conflict) return reply(std::move(on_conflict).error());
    auto keep_broken = a.optional_flag("keepBroken");
    if (!keep_broken) return reply(std::move(keep_broken).error());

    // An explicit empty selection is refused before any reader is opened or task id spent; an
    // absent selection is left as none.
    if (selection->has_value() && (*selection)->empty())
        return reply(fail(ErrorCode::NothingSelected));
    // The archive is opened here, before a task exists, so a bad path or password comes back as
    // this command's error rather than as a task failure.
    auto reader = open_reader(*path, *password);
    if (!reader) return reply(std::move(reader).error());

    TaskId id = core.tasks.next_id();
    CancelFlag cancel = core.tasks.register_task(id);
    // The folder smart extract names after the archive is the program's
    // choice, not the user's: the driver makes it and never follows a link
    // standing there. A folder the user picked is made (and followed) here.
    const bool named_by_us = *dest == suggested_dir(archive_parent(*path), archive_stem(*path), {});
    if (!named_by_us) {
        auto made = create_directories(*dest);
        if (!made) return reply(std::move(made).error());
    }

    ExtractOptions options;
    options.dest_dir = std::move(*dest);
    options.dest_named_by_us = named_by_us;
    options.password = std::move(*password);
    options.selection = std::move(*selection);
    options.on_conflict = conflict_policy(*on_conflict);
    // Only the Ask policy gets an asker; the other policies are settled by the driver with no
    // round trip to the caller.
    if (options.on_conflict == ConflictPolicy::Ask) options.ask = conflict_asker(core, id, cancel);
    // keepBroken absent or null means false.
    options.keep_broken = keep_broken->value_or(false);

    run_extraction(core, id, cancel, std::move(*reader), std::move(options));
    // The reply is the task id, sent once the worker has been started; the command does not wait
    // for the extraction.
    reply(Json(id));
}

// test_archive {path, password?}: a task that reads every entry to its end
// and checks it (CRCs, authentication codes, sizes, names, links) as
// extract_archive would, and writes nothing anywhere. Its "task-done"
// stats are those of an extraction; outputDir is empty.
void test_archive(Core& core, const Json& args, const Reply& reply) {
    // Takes only path and password: no destination, selection or conflict policy, since nothing is
    // written.
    ArgDecoder a("test_archive", args);
    auto path = a.text("path");
    if (!path) return reply(std::move(path).error());
    auto password = a.optional_text("password");
    if (!password) return reply(std::move(password).error());
    auto reader = open_reader(*path, *password);
    if (!reader) return reply(std::move(reader).error());

    TaskId id = core.tasks.next_id();
    CancelFlag cancel = core.tasks.register_task(id);
    ExtractOptions options;
    // The Check sink makes the same driver read and verify entries without writing them.
    options.sink = ExtractSink::Check;
    options.password = std::move(*password);
    run_extraction(core, id, cancel, std::move(*reader), std::move(options));
    reply(Json(id));
}

// Hands a waiting task its answer. Cancel is not among the choices here; a task stops asking only
// through an answer or its cancel flag.
void resolve_conflict(Core& core, const Json& args, const Reply& reply) {
    ArgDecoder a("resolve_conflict", args);
    auto id = a.number("taskId");
    if (!id) return reply(std::move(id).error());
    auto choice = a.choice("choice", {"overwrite", "skip", "rename"});
    if (!choice) return reply(std::move(choice).error());
    auto all = a.optional_flag("applyToAll");
    if (!all) return reply(std::move(all).error());

    ConflictDecision decision;
    // The decoder has already limited the choice to three names, so whatever is neither
    // "overwrite" nor "skip" is "rename".
    decision.reply = *choice == "overwrite" ? ConflictReply::Overwrite
                     : *choice == "skip"    ? ConflictReply::Skip
                                            : ConflictReply::Rename;
    decision.apply_to_all = all->value_or(false);
    // When the registry does not take the answer, the caller gets NotWaitingForAnswer, and the
    // decision is dropped.
    if (!core.tasks.answer(*id, decision)) return reply(fail(ErrorCode::NotWaitingForAnswer));
    reply(Json(nullptr));
}

// Event carrying one column block of a streamed listing.
inline constexpr const char* kArchiveEntriesEvent = "archive-entries";

// open_archive {path, password?, columns?, listingId?}. Without the optional
// keys the answer is the listing object with one object per entry. With
// `columns` the entries come as column blocks (write_listing_columns). With
// `listingId` (the caller's name for this listing) the archive is listed on
// a worker: the entries go out as "archive-entries" events {listingId, first,
// columns[, path, format]} while they are read, and the answer, once all are
// out, is the listing object without entries (entryCount says how many were
// sent), so the first screen never waits for the last entry.
void open_archive(Core& core, const Json& args, const StreamedReply& reply) {
    // Same early-return decoding as the other commands; the password is needed here for archives
    // whose names are encrypted.
    ArgDecoder a("open_archive", args);
    auto path = a.text("path");
    if (!path) return reply(std::move(path).error());
    auto password = a.optional_text("password");
    if (!password) return reply(std::move(password).error());
    auto columns = a.optional_flag("columns");
    if (!columns) return reply(std::move(columns).error());
    auto listing_id = a.optional_text("listingId");
    if (!listing_id) return reply(std::move(listing_id).error());

    // Streamed path: the decoded values and the reply move into the spawned closure and this call
    // returns without replying; the answer comes later from the worker. columns is not consulted,
    // because a streamed listing is always sent as column blocks.
    if (listing_id->has_value()) {
        core.runtime.spawn([events = core.events, id = std::move(**listing_id),
                            path = std::move(*path), password = std::move(*password), reply] {
            // Listing happens on the worker, so an open or list failure is delivered through the
            // same deferred reply.
            auto listing = list_archive(path, password);
            if (!listing) return reply(std::move(listing).error());
            // The id is written once as JSON text, quoted and escaped, and spliced into every
            // event.
            const std::string id_text = to_json_text(Json(id));
            Json summary =
                stream_listing_columns(*listing, [&](std::uint64_t first, std::string block) {
                    // The payload is joined as text because the block is already JSON text;
                    // parsing it into a tree would cost what the column form saves.
                    std::string payload =
                        "{\"listingId\":" + id_text + ",\"first\":" + std::to_string(first);
                    // Only the block starting at entry 0 carries path and format, so the receiver
                    // can show its header from the first event.
                    if (first == 0) {
                        payload += ",\"path\":" + to_json_text(Json(listing->path));
                        payload += ",\"format\":" +
                                   to_json_text(Json(std::string(display_name(listing->format))));
                    }
                    payload += ",\"columns\":";
                    payload += block;
                    payload += '}';
                    events->emit_text(kArchiveEntriesEvent, payload);
                });
            // Sent after every block has been emitted; entryCount in the summary tells how many
            // entries were sent.
            reply(json_writer(std::move(summary)));
        });
        return;
    }
    // Synchronous path: the whole listing is gathered before any text is written, so open errors
    // still reach the reply as errors.
    auto listing = list_archive(*path, *password);
    if (!listing) return reply(std::move(listing).error());
    // Held by shared_ptr so the copyable writer closure owns the listing, including a reader kept
    // open for walking.
    auto shared = std::make_shared<ArchiveListing>(std::move(*listing));
    if (columns->value_or(false))
        return reply(
            JsonWriter([shared](const TextSink& sink) { write_listing_columns(*shared, sink); }));
    reply(JsonWriter([shared](const TextSink& sink) { write_listing_json(*shared, sink); }));
}

}  // namespace

// Every handler captures core by reference, so Core must outlive the dispatcher's use of them.
void register_archive_commands(Dispatcher& d, Core& core) {
    d.add_streamed("open_archive", [&core](const Json& args, StreamedReply reply) {
        open_archive(core, args, reply);
    });
    d.add("is_archive", [](const Json& args, Reply reply) {
        ArgDecoder a("is_archive", args);
        auto path = a.text("path");
        if (!path) return reply(std::move(path).error());
        reply(Json(is_archive(*path)));
    });
    d.add("extract_archive",
          [&core](const Json& args, Reply reply) { extract_archive(core, args, reply); });
    d.add("test_archive",
          [&core](const Json& args, Reply reply) { test_archive(core, args, reply); });
    d.add("resolve_conflict",
          [&core](const Json& args, Reply reply) { resolve_conflict(core, args, reply); });
}

}  // namespace sorvik
