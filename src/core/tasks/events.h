// Where the core's events go ("task-progress", "task-done", "launch-action").
// Each host supplies its own sink; emit may be called from any thread and must
// keep the order of calls made from one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/tasks/json.h"

namespace sorvik {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Delivers or drops the event; never blocks for long and never fails.
    virtual void emit(const std::string& name, const Json& payload) = 0;
    // The same with the payload as JSON text (a large one, written without a
    // tree). Unless a sink carries text as it is, it is parsed for emit.
    virtual void emit_text(const std::string& name, std::string_view payload) {
        Json parsed = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_discarded()) emit(name, parsed);
    }
};

using EventSinkPtr = std::shared_ptr<EventSink>;

}  // namespace sorvik
