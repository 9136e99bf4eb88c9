// compress_files: decodes the CompressArgs record, registers a task and
// starts the compression worker; answers the task identifier at once.
#include <openssl/crypto.h>

#include "core/commands/args.h"
#include "core/commands/core.h"
#include "core/texts/error_texts.h"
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

        TaskId id = core.tasks.next_id();
        CancelFlag cancel = core.tasks.register_task(id);
        start_worker(
            core.runtime, core.events, id, cancel,
            [job = std::move(*decoded)](const ProgressReporter& reporter, const CancelFlag& flag) {
                auto outcome = run_compress_task(job, reporter, flag);
                // The engine's failure in the user's words (the catalogue).
                if (!outcome && outcome.error().code != ErrorCode::Unspecified) {
                    Error e = std::move(outcome).error();
                    e.message = error_text(e);
                    return TaskOutcome(std::move(e));
                }
                return outcome;
            });
        reply(Json(id));
    });
}

}  // namespace sorvik
