// update_archive: changes an archive in place (entries added or replaced,
// removed, renamed) as a task; answers the task identifier at once. The
// files and folders to add are walked on the task's thread, the way the
// compress task walks its sources.
#include <openssl/crypto.h>

#include "core/commands/args.h"
#include "core/commands/core.h"
// The source walk and SecretText live with the packing code, in the engine's
// pack unit once it has moved there.
#if __has_include("engine/pack/source_walk.h")
#include "engine/pack/pack.h"
#include "engine/pack/source_walk.h"
#else
#include "core/compress/compress_task.h"
#include "core/compress/source_walk.h"
#endif
#include "core/texts/error_texts.h"
#include "engine/common/fs.h"
#include "engine/update/update.h"

namespace sorvik {

namespace {

constexpr const char* kCommand = "update_archive";

// One source to add: a path on disk and, when given, the entry name it takes in the archive
// instead of its own.
struct AddItem {
    std::string source;
    std::optional<std::string> as;
};

// Everything decoded from the request, moved whole into the task so it outlives this command call.
struct UpdateJob {
    std::string path;
    std::vector<AddItem> add;
    UpdateRequest request;  // everything but `add`, which the walk fills
};

// An absent or null add means nothing to add. Each element must be an object with a text source,
// plus an optional as that is null or a string. The first bad element fails the whole request,
// reported under the add argument.
Result<std::vector<AddItem>> decode_add(const ArgDecoder& a, const Json& args) {
    std::vector<AddItem> out;
    auto it = args.find("add");
    if (it == args.end() || it->is_null()) return out;
    if (!it->is_array()) return a.invalid("add", type_mismatch(*it, "a sequence"));
    for (const auto& item : *it) {
        if (!item.is_object()) return a.invalid("add", type_mismatch(item, "struct AddSource"));
        AddItem add;
        auto source = record_text(item, "source");
        if (!source) return a.invalid("add", source.message());
        add.source = std::move(*source);
        auto as = item.find("as");
        if (as != item.end() && !as->is_null()) {
            if (!as->is_string()) return a.invalid("add", type_mismatch(*as, "a string"));
            add.as = as->get<std::string>();
        }
        out.push_back(std::move(add));
    }
    return out;
}

// rename maps old entry names to new ones: {"a.txt":"b.txt"} gives the pair (a.txt, b.txt). Pairs
// follow the object's iteration order, and any non-string target fails the request.
Result<std::vector<std::pair<std::string, std::string>>> decode_rename(const ArgDecoder& a,
                                                                       const Json& args) {
    std::vector<std::pair<std::string, std::string>> out;
    auto it = args.find("rename");
    if (it == args.end() || it->is_null()) return out;
    if (!it->is_object()) return a.invalid("rename", type_mismatch(*it, "a map"));
    for (const auto& [from, to] : it->items()) {
        if (!to.is_string()) return a.invalid("rename", type_mismatch(to, "a string"));
        out.emplace_back(from, to.get<std::string>());
    }
    return out;
}

// The entries to add: each source under its `as` name (its own name by
// default), a folder with everything inside it. The archive itself is never
// added.
Result<std::vector<UpdateSource>> walk_sources(const std::string& archive,
                                               const std::vector<AddItem>& items,
                                               const CancelFlag& cancel) {
    // The archive's identity, when it can be opened, lets the archive be left out if it lies among
    // the sources. When it cannot be opened, nothing is skipped.
    std::optional<FileIdentity> self;
    if (auto f = File::open_read(archive)) self = identity_of_fd(f->fd());
    std::vector<UpdateSource> out;
    for (const auto& item : items) {
        std::string name;
        if (item.as) {
            name = *item.as;
        } else {
            // Without as, the name is the source path's last part. A path with no usable final
            // name is refused as UnsafePath, naming the source.
            auto parts = source_name(item.source);
            if (!parts.final_name) return fail(ErrorCode::UnsafePath).with_entry(item.source);
            name = entry_name_text(*parts.final_name);
        }
        auto top = source_entry(item.source, name);
        // No description of the top item means NotFound for that source.
        if (!top) return fail(ErrorCode::NotFound).with_path(item.source);
        auto push = [&out](const WalkEntry& w) {
            UpdateSource s;
            s.name = w.name;
            s.path = w.path;
            s.is_dir = w.is_dir;
            s.is_link = w.is_link;
            s.mode = w.mode;
            s.size = w.size;
            out.push_back(std::move(s));
        };
        if (!top->is_dir) {
            // A single file that is the archive itself is skipped silently.
            if (auto id = File::open_read(item.source);
                id && self && identity_of_fd(id->fd()) == self)
                continue;
            push(*top);
            continue;
        }
        // A folder is walked entry by entry, with cancellation checked before each step. The walk
        // also gets self so it can leave out the archive.
        SourceWalk walk(item.source, name, self);
        for (;;) {
            if (cancel.is_set()) return cancelled();
            auto next = walk.next();
            if (!next) return std::move(next).error();
            // An empty optional marks the end of the walk.
            if (!*next) break;
            push(**next);
        }
    }
    return out;
}

// Anything but fast or max, including no level, means Normal; optional_choice has already refused
// any other word.
UpdateLevel level_from(const std::optional<std::string>& level) {
    if (level && *level == "fast") return UpdateLevel::Fast;
    if (level && *level == "max") return UpdateLevel::Max;
    return UpdateLevel::Normal;
}

}  // namespace

void register_update_commands(Dispatcher& d, Core& core) {
    d.add(kCommand, [&core](const Json& args, Reply reply) {
        ArgDecoder a(kCommand, args);
        UpdateJob job;
        auto path = a.text("path");
        if (!path) return reply(std::move(path).error());
        job.path = std::move(*path);
        auto add = decode_add(a, args);
        if (!add) return reply(std::move(add).error());
        job.add = std::move(*add);
        auto remove = a.optional_text_list("remove");
        if (!remove) return reply(std::move(remove).error());
        if (*remove) job.request.remove = std::move(**remove);
        auto rename = decode_rename(a, args);
        if (!rename) return reply(std::move(rename).error());
        job.request.rename = std::move(*rename);
        auto level = a.optional_choice("level", {"fast", "normal", "max"});
        if (!level) return reply(std::move(level).error());
        job.request.level = level_from(*level);
        // The password stays with the task and is wiped when it ends.
        auto password = a.optional_text("password");
        if (!password) return reply(std::move(password).error());
        SecretText secret;
        if (*password) {
            // The text is handed to SecretText and the request's own string is cleansed
            // afterwards, so the password is kept only in the SecretText that moves into the task.
            secret = SecretText(std::move(**password));
            OPENSSL_cleanse((*password)->data(), (*password)->size());
        }

        // Registered before the worker starts, so cancel_task can find the id as soon as it is
        // answered.
        TaskId id = core.tasks.next_id();
        CancelFlag cancel = core.tasks.register_task(id);
        start_worker(core.runtime, core.events, id, cancel,
                     [job = std::move(job), secret = std::move(secret)](
                         const ProgressReporter& reporter, const CancelFlag& flag) mutable {
                         // Runs on the task's thread with the task's own cancel flag. A walk
                         // failure becomes the outcome without update_archive being called.
                         auto sources = walk_sources(job.path, job.add, flag);
                         // Every branch below replaces this outcome before it is returned.
                         TaskOutcome outcome = fail("");
                         if (!sources) {
                             outcome = std::move(sources).error();
                         } else {
                             job.request.add = std::move(*sources);
                             // The password is copied into the request only for the update call
                             // and cleansed right after it returns.
                             if (!secret.empty()) job.request.password = secret.text();
                             outcome = update_archive(job.path, job.request, reporter, flag);
                             if (job.request.password)
                                 OPENSSL_cleanse(job.request.password->data(),
                                                 job.request.password->size());
                         }
                         // Hosts show a failure's message: the catalogue's words for it.
                         put_words(outcome);
                         return outcome;
                     });
        // The id is answered at once; the outcome arrives later through core.events, given to
        // start_worker.
        reply(Json(id));
    });
}

}  // namespace sorvik
