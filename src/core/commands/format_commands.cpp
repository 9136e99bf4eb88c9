// formats: the table of formats as the page needs it, so that its lists of
// names, file types and writable formats come from the same place as the
// engine's detection and the desktop associations.
#include "core/commands/core.h"
#include "engine/formats/format_table.h"

namespace sorvik {

namespace {

Json text_list(std::span<const std::string_view> items) {
    Json out = Json::array();
    for (auto item : items) out.push_back(std::string(item));
    return out;
}

}  // namespace

Json formats_json() {
    Json out = Json::array();
    for (const auto& row : kFormats) {
        Json writers = Json::array();
        // What the page offers for each written format: a level choice, a
        // password, hidden names, and whether the files form one stream.
        for (const auto& w : row.writers)
            writers.push_back(Json{{"format", std::string(w.value)},
                                   {"extension", std::string(w.extension)},
                                   {"levels", w.levels.choosable()},
                                   {"password", w.password},
                                   {"encryptNames", w.encrypt_names},
                                   {"solid", w.solid}});
        out.push_back(Json{{"format", std::string(row.name)},
                           {"extensions", text_list(row.extensions)},
                           {"associated", text_list(row.associated)},
                           {"mime", text_list(row.mime)},
                           {"writable", !row.writers.empty()},
                           {"write", std::move(writers)}});
    }
    return out;
}

void register_format_commands(Dispatcher& d, Core&) {
    d.add("formats", [](const Json&, Reply reply) { reply(formats_json()); });
}

}  // namespace sorvik
