#include "host/rpc/rpc_host.h"

#include <memory>
#include <mutex>

#include "core/commands/core.h"
#include "core/commands/strict_json.h"

namespace sorvik {

namespace {

// Writes whole lines, one at a time, flushed per line.
class LineWriter {
public:
    explicit LineWriter(std::FILE* out) : out_(out) {}
    void write(const Json& value) {
        std::string line = to_json_text(value);
        line.push_back('\n');
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    }
    // {"id": ID, "ok": VALUE} with the value's text written as it comes, so
    // that a large answer is never held whole.
    void write_answer(const Json& id, const JsonWriter& value) {
        std::string head = "{\"id\":" + to_json_text(id) + ",\"ok\":";
        std::lock_guard lock(mutex_);
        std::fwrite(head.data(), 1, head.size(), out_);
        value([this](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), out_); });
        std::fwrite("}\n", 1, 2, out_);
        std::fflush(out_);
    }

private:
    std::mutex mutex_;
    std::FILE* out_;
};

class LineEventSink : public EventSink {
public:
    explicit LineEventSink(std::shared_ptr<LineWriter> writer) : writer_(std::move(writer)) {}
    void emit(const std::string& name, const Json& payload) override {
        Json line;
        line["event"] = name;
        line["payload"] = payload;
        writer_->write(line);
    }

private:
    std::shared_ptr<LineWriter> writer_;
};

bool only_space(const std::string& s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r') return false;
    return true;
}

}  // namespace

int run_rpc_host(const std::vector<std::string>& launch_args, std::istream& in, std::FILE* out) {
    auto writer = std::make_shared<LineWriter>(out);
    auto events = std::make_shared<LineEventSink>(writer);
    Core core(events, parse_command_line(launch_args), std::make_shared<XdgOpenLauncher>());
    Dispatcher dispatcher = make_dispatcher(core);

    auto reject = [&](const Json& id, const std::string& reason) {
        Json line;
        line["id"] = id;
        line["error"] = reason;
        writer->write(line);
    };

    std::string text;
    while (std::getline(in, text)) {
        if (only_space(text)) continue;
        auto parsed = parse_json_strict(text);
        if (!parsed) {
            reject(nullptr, "invalid request: " + parsed.message());
            continue;
        }
        Json& request = *parsed;
        if (!request.is_object()) {
            reject(nullptr, "invalid request: expected a JSON object");
            continue;
        }
        Json id = request.contains("id") ? strip_duplicate_markers(request["id"]) : Json(nullptr);
        auto cmd = request.find("cmd");
        if (cmd == request.end() || !cmd->is_string()) {
            reject(id, "invalid request: missing string member \"cmd\"");
            continue;
        }
        Json args = Json::object();
        auto given = request.find("args");
        if (given != request.end() && !given->is_null()) {
            if (!given->is_object()) {
                reject(id, "invalid request: \"args\" must be an object");
                continue;
            }
            args = *given;
        }
        dispatcher.call_streamed(cmd->get<std::string>(), args,
                                 [writer, id](StreamedAnswer answer) {
                                     if (answer.ok()) return writer->write_answer(id, *answer);
                                     Json line;
                                     line["id"] = id;
                                     line["error"] = answer.message();
                                     writer->write(line);
                                 });
    }
    core.runtime.wait_idle();
    return 0;
}

}  // namespace sorvik
