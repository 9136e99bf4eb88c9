#include "core/commands/archive_info.h"
#include "core/commands/args.h"
#include "core/commands/core.h"
#include "engine/common/fs.h"
#include "engine/detect/detect.h"
#include "engine/extract/extract_driver.h"

namespace sorvik {

namespace {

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

    if (selection->has_value() && (*selection)->empty()) return reply(fail("未选择任何条目"));
    auto reader = open_reader(*path);
    if (!reader) return reply(std::move(reader).error());

    TaskId id = core.tasks.next_id();
    CancelFlag cancel = core.tasks.register_task(id);
    auto made = create_directories(*dest);
    if (!made) return reply(fail("创建目标目录失败: " + made.message()));

    std::shared_ptr<ArchiveReader> owned(std::move(*reader));
    start_worker(
        core.runtime, core.events, id, cancel,
        [owned, dest = *dest, password = std::move(*password), selection = std::move(*selection)](
            const ProgressReporter& reporter, const CancelFlag& flag) {
            ExtractOptions options;
            options.dest_dir = dest;
            options.password = password;
            options.selection = selection;
            return extract_entries(*owned, options, reporter, flag);
        });
    reply(Json(id));
}

}  // namespace

void register_archive_commands(Dispatcher& d, Core& core) {
    d.add("open_archive", [](const Json& args, Reply reply) {
        ArgDecoder a("open_archive", args);
        auto path = a.text("path");
        if (!path) return reply(std::move(path).error());
        reply(open_archive_info(*path));
    });
    d.add("is_archive", [](const Json& args, Reply reply) {
        ArgDecoder a("is_archive", args);
        auto path = a.text("path");
        if (!path) return reply(std::move(path).error());
        reply(Json(is_archive(*path)));
    });
    d.add("extract_archive",
          [&core](const Json& args, Reply reply) { extract_archive(core, args, reply); });
}

}  // namespace sorvik
