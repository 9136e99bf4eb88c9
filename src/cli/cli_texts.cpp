/*
 * Picks a text's Chinese or English form, then fills each "{}" in the chosen pattern from left to
 * right with the given arguments.
 */
#include "cli/cli_texts.h"

namespace sorvik::cli {

const char* tr(const Text& text, Language language) {
    return language == Language::English ? text.en : text.zh;
}

std::string tr(const Text& text, std::initializer_list<std::string_view> args, Language language) {
    std::string_view pattern = tr(text, language);
    std::string out;
    out.reserve(pattern.size() + 64);
    auto next = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // When the arguments run out, any further "{}" stays as written; arguments left over are
        // dropped.
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
            next != args.end()) {
            out.append(*next++);
            ++i;
            continue;
        }
        out += pattern[i];
    }
    return out;
}

}  // namespace sorvik::cli
