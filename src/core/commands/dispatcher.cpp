/*
 * Keeps two tables of named handlers, plain and streamed, and lets either kind be called in either
 * form: call turns a streamed answer into a JSON tree, call_streamed wraps a tree in a writer.
 * Adding a name removes it from the other table, so each name lives in at most one.
 */
#include "core/commands/dispatcher.h"

#include <memory>

namespace sorvik {

void Dispatcher::add(std::string name, CommandHandler handler) {
    // Re-adding a name replaces its handler; erasing it from the streamed table first keeps one
    // name from being served both ways.
    streamed_.erase(name);
    handlers_.insert_or_assign(std::move(name), std::move(handler));
}

void Dispatcher::add_streamed(std::string name, StreamedHandler handler) {
    handlers_.erase(name);
    streamed_.insert_or_assign(std::move(name), std::move(handler));
}

bool Dispatcher::has(std::string_view name) const {
    const std::string key(name);
    return handlers_.count(key) != 0 || streamed_.count(key) != 0;
}

bool Dispatcher::streamed(std::string_view name) const {
    return streamed_.count(std::string(name)) != 0;
}

namespace {

// Calls that break the protocol (an unknown command, wrong arguments) are a
// calling program's fault, not the user's: their words are the protocol's
// own English, the same in every language, with the kind "other".
Error not_found(std::string_view name) {
    return fail("Command " + std::string(name) + " not found");
}

}  // namespace

void Dispatcher::call(std::string_view name, const Json& args, Reply reply) const {
    const std::string key(name);
    // Plain handlers are looked up first, though add keeps the tables disjoint so the order never
    // decides.
    if (auto it = handlers_.find(key); it != handlers_.end())
        return it->second(args, std::move(reply));
    auto st = streamed_.find(key);
    if (st == streamed_.end()) return reply(not_found(name));
    // The streamed reply is adapted: an error passes straight through, otherwise every piece is
    // appended to one text, which is then parsed without exceptions.
    st->second(args, [reply = std::move(reply)](StreamedAnswer answer) {
        if (!answer.ok()) return reply(std::move(answer).error());
        std::string text;
        (*answer)([&text](std::string_view piece) { text.append(piece); });
        reply(Json::parse(text, nullptr, /*allow_exceptions=*/false));
    });
}

void Dispatcher::call_streamed(std::string_view name, const Json& args, StreamedReply reply) const {
    const std::string key(name);
    if (auto st = streamed_.find(key); st != streamed_.end())
        return st->second(args, std::move(reply));
    auto it = handlers_.find(key);
    if (it == handlers_.end()) return reply(not_found(name));
    it->second(args, [reply = std::move(reply)](Answer answer) {
        if (!answer.ok()) return reply(std::move(answer).error());
        // The value is moved into the writer, which holds it until the transport writes it out.
        reply(json_writer(std::move(answer).value()));
    });
}

JsonWriter json_writer(Json value) {
    // The value sits behind a shared_ptr, so copies of the std::function share one tree instead of
    // copying it.
    auto shared = std::make_shared<Json>(std::move(value));
    return [shared](const TextSink& sink) { sink(to_json_text(*shared)); };
}

}  // namespace sorvik
