/*
 * Registers cancel_task, which needs a numeric taskId and answers whatever core.tasks.cancel
 * returns for that id.
 */
#include "core/commands/args.h"
#include "core/commands/core.h"

namespace sorvik {

void register_task_commands(Dispatcher& d, Core& core) {
    d.add("cancel_task", [&core](const Json& args, Reply reply) {
        ArgDecoder a("cancel_task", args);
        auto id = a.number("taskId");
        if (!id) return reply(std::move(id).error());
        reply(Json(core.tasks.cancel(*id)));
    });
}

}  // namespace sorvik
