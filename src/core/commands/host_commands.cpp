/*
 * Registers the small host commands: whether a path exists, the app version and UI language, the
 * pending launch request, and opening links and revealing paths through the core's desktop
 * launcher. Argument errors answer at once on the caller's thread; open_url and reveal_path do
 * their desktop work on the runtime and reply from there. open_entry's registration is chained
 * from here.
 */
#include <sys/stat.h>

#include "core/commands/args.h"
#include "core/commands/core.h"
#include "core/commands/open_entry.h"
#include "core/texts/error_texts.h"

namespace sorvik {

namespace {
// Any path stat can read counts, including a symlink to something; stat follows links, so a
// dangling link counts as absent.
bool metadata_readable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

void register_host_commands(Dispatcher& d, Core& core) {
    d.add("path_exists", [](const Json& args, Reply reply) {
        ArgDecoder a("path_exists", args);
        auto path = a.text("path");
        if (!path) return reply(std::move(path).error());
        reply(Json(metadata_readable(*path)));
    });
    d.add("app_version", [](const Json&, Reply reply) { reply(Json(kAppVersion)); });
    // The language the core speaks (its failures, its task results), so
    // the page writes its own words in the same one.
    d.add("ui_language", [](const Json&, Reply reply) {
        // Any language other than English is reported as "zh".
        reply(Json{{"language", ui_language() == Language::English ? "en" : "zh"}});
    });
    d.add("get_pending_launch", [&core](const Json&, Reply reply) {
        auto request = core.launch.get();
        // With no launch request waiting, the answer is JSON null.
        reply(request ? request->to_json() : Json(nullptr));
    });
    d.add("open_url", [&core](const Json& args, Reply reply) {
        ArgDecoder a("open_url", args);
        auto url = a.text("url");
        if (!url) return reply(std::move(url).error());
        // The link is vetted before any work is spawned, and it is GLib's printed form, not the
        // caller's text, that reaches the launcher.
        auto checked = checked_web_url(*url);
        if (!checked) return reply(std::move(checked).error());
        core.runtime.spawn([&core, url = std::move(*checked), reply = std::move(reply)] {
            auto started = core.launcher->open(url);
            if (!started) return reply(std::move(started).error());
            reply(Json(nullptr));
        });
    });
    d.add("reveal_path", [&core](const Json& args, Reply reply) {
        ArgDecoder a("reveal_path", args);
        auto path = a.text("path");
        if (!path) return reply(std::move(path).error());
        // Only a leading slash is checked here; the launcher itself refuses relative paths as
        // well.
        if (!path->starts_with("/")) return reply(fail(ErrorCode::PathNotAbsolute));
        core.runtime.spawn([&core, path = *path, reply = std::move(reply)] {
            // Existence is checked on the runtime thread, so a missing path answers NotFound
            // instead of a file manager or folder error.
            if (!metadata_readable(path)) return reply(fail(ErrorCode::NotFound));
            auto started = core.launcher->reveal(path);
            if (!started) return reply(std::move(started).error());
            reply(Json(nullptr));
        });
    });
    register_open_entry_command(d, core);
}

}  // namespace sorvik
