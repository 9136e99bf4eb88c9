/*
 * Registers the two commands that read and change the desktop shell integration (file association
 * and context menu), asking platform_shell_integration() afresh on each call. The get command
 * answers both switches and the platform's name. The set command needs both flags in every request
 * and applies them together.
 */
#include "core/commands/args.h"
#include "core/commands/core.h"
#include "shell/shell_integration.h"

namespace sorvik {

void register_shell_commands(Dispatcher& d, Core& core) {
    d.add("shell_integration_get", [](const Json&, Reply reply) {
        auto shell = platform_shell_integration();
        ShellSwitches on = shell->get();
        Json answer;
        answer["association"] = on.association;
        answer["contextMenu"] = on.context_menu;
        answer["platform"] = shell->platform();
        reply(std::move(answer));
    });
    d.add("shell_integration_set", [&core](const Json& args, Reply reply) {
        ArgDecoder a("shell_integration_set", args);
        auto association = a.flag("association");
        if (!association) return reply(std::move(association).error());
        auto context_menu = a.flag("contextMenu");
        if (!context_menu) return reply(std::move(context_menu).error());
        // The program registered with the desktop is core.program_path when it is set. An empty
        // one falls back to own_program_path(), and if that fails too, the reply is
        // ProgramPathUnknown with the lookup's message as its detail.
        std::string program = core.program_path;
        if (program.empty()) {
            auto own = own_program_path();
            if (!own) {
                Error e = fail(ErrorCode::ProgramPathUnknown);
                e.detail = own.message();
                return reply(std::move(e));
            }
            program = std::move(own).value();
        }
        auto shell = platform_shell_integration();
        auto applied = shell->apply(program, ShellSwitches{*association, *context_menu});
        if (!applied) return reply(std::move(applied).error());
        // Success answers null, with nothing to echo back.
        reply(Json(nullptr));
    });
}

}  // namespace sorvik
