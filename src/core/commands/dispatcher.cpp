#include "core/commands/dispatcher.h"

namespace sorvik {

void Dispatcher::add(std::string name, CommandHandler handler) {
    handlers_.insert_or_assign(std::move(name), std::move(handler));
}

bool Dispatcher::has(std::string_view name) const {
    return handlers_.find(std::string(name)) != handlers_.end();
}

void Dispatcher::call(std::string_view name, const Json& args, Reply reply) const {
    auto it = handlers_.find(std::string(name));
    if (it == handlers_.end()) {
        reply(fail("Command " + std::string(name) + " not found"));
        return;
    }
    it->second(args, std::move(reply));
}

}  // namespace sorvik
