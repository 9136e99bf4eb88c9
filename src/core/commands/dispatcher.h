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

class Dispatcher {
public:
    void add(std::string name, CommandHandler handler);
    bool has(std::string_view name) const;

    // Runs the command; an unknown name answers "Command {} not found".
    void call(std::string_view name, const Json& args, Reply reply) const;

private:
    std::unordered_map<std::string, CommandHandler> handlers_;
};

}  // namespace sorvik
