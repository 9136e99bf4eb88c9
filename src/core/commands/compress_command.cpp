// compress_files: decodes the CompressArgs record, registers a task and
// starts the compression worker; answers the task identifier at once.
//
// compress_files {args: CompressArgs, password?, onConflict?}: onConflict
// says what happens when args.dest already exists: "overwrite" (also when
// the key is missing) replaces it once the new archive is complete,
// "rename" keeps it and names the new archive "name (2).ext", "ask" sends
// "task-conflict" (answered with resolve_conflict: overwrite, rename, or
// skip, which ends the task as cancelled).
#include <openssl/crypto.h>
#include <sys/stat.h>

#include "core/commands/args.h"
#include "core/commands/conflict_asker.h"
#include "core/commands/core.h"
#include "core/texts/error_texts.h"
#include "engine/common/fs.h"
#include "engine/pack/pack.h"

namespace sorvik {

namespace {

constexpr const char* kCommand = "compress_files";

Result<CompressArgs> decode_compress_args(const ArgDecoder& a) {
    auto record = a.record("args", "CompressArgs", {"sources", "dest", "format", "level"});
    if (!record) return std::move(record).error();
    CompressArgs out;
    auto sources = record_text_list(*record, "sources");
    if (!sources) return a.invalid("args", sources.message());
    out.sources = std::move(*sources);
    for (auto [member, target] : {std::pair{"dest", &out.dest}, std::pair{"format", &out.format},
                                  std::pair{"level", &out.level}}) {
        auto text = record_text(*record, member);
        if (!text) return a.invalid("args", text.message());
        *target = std::move(*text);
    }
    // Optional: hide the names too (7z with a password).
    auto names = record->find("encryptNames");
    if (names != record->end() && !names->is_null()) {
        if (!names->is_boolean()) return a.invalid("args", type_mismatch(*names, "a boolean"));
        out.encrypt_names = names->get<bool>();
    }
    return out;
}

// The page's question about the archive already at `dest`.
DestAsker dest_asker(ConflictAsker ask) {
    return [ask = std::move(ask)](const std::string& dest) {
        Conflict c;
        c.entry_name = file_name(dest);
        c.path = dest;
        struct stat st {};
        if (::stat(dest.c_str(), &st) == 0) {
            c.existing.size = static_cast<std::uint64_t>(st.st_size);
            if (st.st_mtime >= 0) c.existing.modified = static_cast<std::uint64_t>(st.st_mtime);
        }
        switch (ask(c).choice) {
            case ConflictChoice::Overwrite:
                return DestChoice::Overwrite;
            case ConflictChoice::Rename:
                return DestChoice::Rename;
            case ConflictChoice::Skip:
            case ConflictChoice::Cancel:
                break;
        }
        return DestChoice::Cancel;
    };
}

}  // namespace

void register_compress_commands(Dispatcher& d, Core& core) {
    d.add(kCommand, [&core](const Json& args, Reply reply) {
        ArgDecoder a(kCommand, args);
        auto decoded = decode_compress_args(a);
        if (!decoded) return reply(std::move(decoded).error());
        // The password stays with the task and is wiped when it ends; it is
        // never part of an answer or an event.
        auto password = a.optional_text("password");
        if (!password) return reply(std::move(password).error());
        if (*password) {
            decoded->password = SecretText(std::move(**password));
            OPENSSL_cleanse((*password)->data(), (*password)->size());
        }

        auto on_conflict = a.optional_choice("onConflict", {"overwrite", "rename", "ask"});
        if (!on_conflict) return reply(std::move(on_conflict).error());

        TaskId id = core.tasks.next_id();
        CancelFlag cancel = core.tasks.register_task(id);
        if (*on_conflict == "rename") decoded->on_conflict = DestConflict::Rename;
        if (*on_conflict == "ask") {
            decoded->on_conflict = DestConflict::Ask;
            decoded->ask = dest_asker(conflict_asker(core, id, cancel));
        }
        start_worker(
            core.runtime, core.events, id, cancel,
            [job = std::move(*decoded)](const ProgressReporter& reporter, const CancelFlag& flag) {
                TaskOutcome outcome = run_compress_task(job, reporter, flag);
                put_words(outcome);  // the engine's failure in the user's words
                return outcome;
            });
        reply(Json(id));
    });
}

}  // namespace sorvik
