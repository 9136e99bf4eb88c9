// Where the core's events go ("task-progress", "task-done", "launch-action").
// Each host supplies its own sink; emit may be called from any thread and must
// keep the order of calls made from one thread.
#pragma once

#include <memory>
#include <string>

#include "core/tasks/json.h"

namespace sorvik {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Delivers or drops the event; never blocks for long and never fails.
    virtual void emit(const std::string& name, const Json& payload) = 0;
};

using EventSinkPtr = std::shared_ptr<EventSink>;

}  // namespace sorvik
