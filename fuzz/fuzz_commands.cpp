// The command interface on arbitrary input: the strict JSON parser, every
// argument decoder, and the dispatcher with each command. The first input
// byte picks the command, the rest is its JSON argument text. Paths that
// would make a command touch the machine (destinations, sources, archives)
// are pointed into the sandbox first; their decoding is the same for any
// text. Every call must answer exactly once, a value or a non-empty message,
// and nothing may throw.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/commands/args.h"
#include "core/commands/core.h"
#include "core/commands/strict_json.h"
#include "fuzz_support.h"

namespace {

using namespace sorvik;

// Serialises each event payload and throws it away, so every payload a command emits still has to
// dump cleanly.
class NullSink : public EventSink {
public:
    void emit(const std::string&, const Json& payload) override { (void)payload.dump(); }
};

class NullLauncher : public DesktopLauncher {
public:
    // Reports success without doing anything, so commands that would open something on the desktop
    // never leave the process.
    Status open(const std::string&) override { return {}; }
};

// The first input byte modulo the 11 names picks one; byte 13, for example, gives index 2,
// extract_archive.
constexpr const char* kCommands[] = {
    "open_archive", "is_archive",  "extract_archive", "compress_files",
    "cancel_task",  "path_exists", "app_version",     "get_pending_launch",
    "open_url",     "reveal_path", "no_such_command",
};

// Each key is tried with every decoder in decode_everything, whatever command was picked.
constexpr const char* kKeys[] = {"path", "dest",        "password",    "selection", "taskId",
                                 "args", "association", "contextMenu", "url"};

Core& core() {
    // Built on first use and never deleted, so one Core serves every input for the life of the
    // process.
    static Core* c = new Core(std::make_shared<NullSink>(),
                              LaunchRequest{LaunchKind::Extract, {"/nowhere/a.zip"}},
                              std::make_shared<NullLauncher>());
    return *c;
}

// Non-empty path and dest strings become a missing path inside the sandbox, while empty ones are
// kept so empty-value handling is still reached; the nested dest and every string source are
// always redirected.
void confine(Json& args) {
    if (!args.is_object()) return;
    const std::string nowhere = fuzz::sandbox() + "/missing/x";
    for (const char* key : {"path", "dest"}) {
        auto it = args.find(key);
        if (it != args.end() && it->is_string() && !it->get<std::string>().empty()) *it = nowhere;
    }
    auto rec = args.find("args");
    if (rec != args.end() && rec->is_object()) {
        auto dest = rec->find("dest");
        if (dest != rec->end() && dest->is_string()) *dest = fuzz::sandbox() + "/out/a.zip";
        auto sources = rec->find("sources");
        if (sources != rec->end() && sources->is_array())
            for (auto& s : *sources)
                if (s.is_string()) s = nowhere;
    }
}

void check_message(const std::string& m) {
    if (m.empty()) std::abort();
}

void decode_everything(const Json& args) {
    ArgDecoder a("fuzz", args);
    for (const char* key : kKeys) {
        // Every failure must name the key and the command; a failing a.text("path") must begin
        // "invalid args `path` for command `fuzz`: ".
        const std::string prefix = std::string("invalid args `") + key + "` for command `fuzz`: ";
        // Generic because each decoder returns a different result type.
        auto check = [&](const auto& r) {
            if (!r && !r.message().starts_with(prefix)) std::abort();
        };
        check(a.text(key));
        check(a.flag(key));
        check(a.number(key));
        check(a.optional_text(key));
        check(a.optional_text_list(key));
        auto rec = a.record(key, "CompressArgs", {"sources", "dest", "format", "level"});
        check(rec);
        if (rec) {
            // Messages from the record helpers need only be non-empty.
            if (auto t = record_text(*rec, "dest"); !t) check_message(t.message());
            if (auto l = record_text_list(*rec, "sources"); !l) check_message(l.message());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const char* command = kCommands[data[0] % std::size(kCommands)];
    auto parsed =
        parse_json_strict(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!parsed) {
        check_message(parsed.message());
        return 0;
    }
    Json args = std::move(*parsed);
    // Runs before confine, so the decoders see the argument text exactly as parsed.
    decode_everything(args);
    (void)to_json_text(strip_duplicate_markers(args));

    confine(args);
    // Shared and atomic so the count stays valid in the callback whichever thread it runs on.
    auto answers = std::make_shared<std::atomic<int>>(0);
    // Static, so the dispatcher is built once over the single Core.
    static const Dispatcher dispatcher = make_dispatcher(core());
    dispatcher.call(command, args, [answers](Answer answer) {
        answers->fetch_add(1);
        if (answer)
            (void)to_json_text(*answer);
        else
            check_message(answer.message());
    });
    // Waits for background work first, so a command that answers late is counted; zero or two
    // answers abort.
    core().runtime.wait_idle();
    if (answers->load() != 1) std::abort();
    return 0;
}
