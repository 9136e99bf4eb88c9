/*
 * Runs the JSON-lines request loop. It reads bounded lines from `in`, decodes each one into a
 * command and its arguments, and hands it to a dispatcher built over a Core. Answers, errors and
 * core events all go to `out` as single lines. One LineWriter is shared by the event sink, the
 * rejection path and the answer callbacks, and its mutex keeps any two writes from mixing within a
 * line. Malformed, blank or overlong lines never stop the loop. At end of input the host waits for
 * the core's runtime to go idle, then removes the private folder.
 */
#include "host/rpc/rpc_host.h"

#include <memory>
#include <mutex>

#include "core/commands/core.h"
#include "core/commands/open_entry.h"
#include "core/commands/strict_json.h"
#include "core/texts/error_texts.h"
#include "host/rpc/rpc_lines.h"

namespace sorvik {

namespace {

// Writes whole lines, one at a time, flushed per line.
class LineWriter {
public:
    explicit LineWriter(std::FILE* out) : out_(out) {}
    // The text is built before the lock is taken, so only the fwrite and fflush run under the
    // mutex.
    void write(const Json& value) {
        std::string line = to_json_text(value);
        line.push_back('\n');
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    }
    // {"event": NAME, "payload": PAYLOAD} from the payload's JSON text.
    void write_event_text(const std::string& name, std::string_view payload) {
        // The payload is appended as it stands and never parsed, so the caller must pass valid
        // JSON text. The name still goes through to_json_text, which quotes and escapes it.
        std::string line = "{\"event\":" + to_json_text(Json(name)) + ",\"payload\":";
        line.append(payload);
        line += "}\n";
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    }
    // {"id": ID, "ok": VALUE} with the value's text written as it comes, so
    // that a large answer is never held whole.
    void write_answer(const Json& id, const JsonWriter& value) {
        // The head, every streamed piece and the closing brace are written under one lock. No
        // other line can land inside a large answer while it streams.
        std::string head = "{\"id\":" + to_json_text(id) + ",\"ok\":";
        std::lock_guard lock(mutex_);
        std::fwrite(head.data(), 1, head.size(), out_);
        // Each piece the JsonWriter yields goes straight to the file, so the whole value is never
        // held in one string.
        value([this](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), out_); });
        std::fwrite("}\n", 1, 2, out_);
        std::fflush(out_);
    }

private:
    // Serialises every write to out_ across the three write methods.
    std::mutex mutex_;
    std::FILE* out_;
};

// Adapts the core's EventSink onto the shared writer, turning each event into one {"event",
// "payload"} line.
class LineEventSink : public EventSink {
public:
    explicit LineEventSink(std::shared_ptr<LineWriter> writer) : writer_(std::move(writer)) {}
    // Builds a Json tree and serialises it. emit_text below skips the tree when the payload is
    // already JSON text.
    void emit(const std::string& name, const Json& payload) override {
        Json line;
        line["event"] = name;
        line["payload"] = payload;
        writer_->write(line);
    }
    void emit_text(const std::string& name, std::string_view payload) override {
        writer_->write_event_text(name, payload);
    }

private:
    std::shared_ptr<LineWriter> writer_;
};

}  // namespace

int run_rpc_host(const std::vector<std::string>& launch_args, std::istream& in, std::FILE* out) {
    // Shared ownership lets the event sink and every answer callback hold the writer independently
    // of this function's locals.
    auto writer = std::make_shared<LineWriter>(out);
    auto events = std::make_shared<LineEventSink>(writer);
    Core core(events, parse_command_line(launch_args), std::make_shared<XdgOpenLauncher>());
    Dispatcher dispatcher = make_dispatcher(core);

    // Reports failures found before dispatch. It uses the same {"id", "error", "kind"} shape as
    // failed commands, so clients handle both alike.
    auto reject = [&](const Json& id, const Error& reason) {
        Json line;
        line["id"] = id;
        line["error"] = error_text(reason);
        line["kind"] = error_kind_name(reason.kind);
        writer->write(line);
    };

    LineReader lines(in);
    std::string text;
    for (;;) {
        const LineReader::Status status = lines.next(text);
        if (status == LineReader::Status::End) break;
        // An overlong line is dropped without being parsed, so its id is unknown and the error
        // carries a null id.
        if (status == LineReader::Status::TooLong) {
            reject(nullptr, fail(std::string("invalid request: ") + kRequestTooLong));
            continue;
        }
        // Whitespace-only lines get no reply at all, not even an error.
        if (blank_line(text)) continue;
        Json id;
        // `id` is filled even when parsing fails, as long as it could be read, so the error line
        // can still be matched to its request.
        auto request = parse_rpc_request(text, id);
        if (!request) {
            reject(id, request.error());
            continue;
        }
        // The callback captures `writer` and `id` by value, so it does not refer to the loop's
        // variables, which change on the next iteration.
        dispatcher.call_streamed(request->cmd, request->args, [writer, id](StreamedAnswer answer) {
            if (answer.ok()) return writer->write_answer(id, *answer);
            Json line;
            line["id"] = id;
            line["error"] = error_text(answer.error());
            line["kind"] = error_kind_name(answer.kind());
            writer->write(line);
        });
    }
    // Waiting first lets tasks started by requests finish before the private folder is removed.
    core.runtime.wait_idle();
    remove_private_folder();
    return 0;
}

}  // namespace sorvik
