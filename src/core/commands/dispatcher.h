// The command dispatcher: named commands with a JSON argument object, each
// answered exactly once with a JSON value or a message text. It knows nothing
// of the transport that delivers calls and carries answers back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/tasks/json.h"
#include "engine/common/result.h"

namespace sorvik {

using Answer = Result<Json>;
// Called exactly once per call, possibly later and from another thread.
using Reply = std::function<void(Answer)>;
using CommandHandler = std::function<void(const Json& args, Reply reply)>;

// An answer too big to build as a JSON tree (the listing of a large archive)
// is written out as JSON text in pieces instead: the writer hands every piece
// of one JSON value, in order, to the sink. It is called at most once.
using TextSink = std::function<void(std::string_view)>;
using JsonWriter = std::function<void(const TextSink&)>;
using StreamedAnswer = Result<JsonWriter>;
using StreamedReply = std::function<void(StreamedAnswer)>;
using StreamedHandler = std::function<void(const Json& args, StreamedReply reply)>;

class Dispatcher {
public:
    void add(std::string name, CommandHandler handler);
    void add_streamed(std::string name, StreamedHandler handler);
    bool has(std::string_view name) const;
    // Whether the command answers with a writer of JSON text (add_streamed).
    bool streamed(std::string_view name) const;

    // Runs the command; an unknown name answers "Command {} not found". A
    // streamed command's text is parsed back into a tree here.
    void call(std::string_view name, const Json& args, Reply reply) const;

    // The same, with every answer as a writer of its JSON text: a streamed
    // command's as it comes, an ordinary one's as the text of its value.
    // Transports that write text use this, so that large answers are never
    // held whole.
    void call_streamed(std::string_view name, const Json& args, StreamedReply reply) const;

private:
    std::unordered_map<std::string, CommandHandler> handlers_;
    std::unordered_map<std::string, StreamedHandler> streamed_;
};

// Writes the value's JSON text (as to_json_text) to the sink.
JsonWriter json_writer(Json value);

}  // namespace sorvik
