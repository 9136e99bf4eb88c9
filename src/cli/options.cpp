/*
 * Parses a subcommand's arguments against its OptionDef table in one left-to-right pass, filling
 * ParsedArgs with positionals, per-option value lists and flag counts. The first problem found
 * ends the parse with a usage error text from tr. ParsedArgs::value and list then read back what
 * was collected.
 */
#include "cli/options.h"

#include "cli/cli_texts.h"

namespace sorvik::cli {

std::optional<std::string> ParsedArgs::value(const std::string& name) const {
    auto it = values.find(name);
    // An entry with no values counts as absent.
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

std::vector<std::string> ParsedArgs::list(const std::string& name) const {
    auto it = values.find(name);
    // For an option given several times this holds every value in the order given.
    return it == values.end() ? std::vector<std::string>{} : it->second;
}

namespace {

bool looks_like_option(const std::string& arg) {
    // A lone "-" is not an option, so it lands among the positionals.
    return arg.size() > 1 && arg[0] == '-';
}

}  // namespace

Result<ParsedArgs> parse_options(const std::vector<std::string>& args,
                                 const std::vector<OptionDef>& defs) {
    ParsedArgs out;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Options and positionals may interleave; after "--" everything is positional, even "-x".
        if (options_done || !looks_like_option(arg)) {
            out.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        // Only long options take "=VALUE"; "-q=1" is looked up whole and fails as unknown.
        if (arg.starts_with("--")) {
            auto eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                inline_value = arg.substr(eq + 1);
            }
        }
        const OptionDef* def = nullptr;
        // Short names match only exactly, so a bundle like "-qv" is unknown; if two definitions
        // match, the later one wins.
        for (const auto& d : defs)
            if (d.name == name || (!d.short_name.empty() && d.short_name == name)) def = &d;
        if (!def) return fail(tr(texts::kUnknownOption, {name}));
        switch (def->kind) {
            case OptionDef::Kind::Flag:
                if (inline_value) return fail(tr(texts::kOptionTakesNoValue, {def->name}));
                // Flags are counted, so "-v -v" records 2.
                ++out.flags[def->name];
                break;
            case OptionDef::Kind::Value:
                if (inline_value) {
                    out.values[def->name].push_back(*inline_value);
                } else {
                    if (i + 1 >= args.size())
                        return fail(tr(texts::kOptionNeedsValue, {def->name}));
                    // The next argument is taken even when it starts with "-", so "--to -x" sets
                    // the value "-x".
                    out.values[def->name].push_back(args[++i]);
                }
                break;
            case OptionDef::Kind::List: {
                auto& list = out.values[def->name];
                std::size_t before = list.size();
                if (inline_value) list.push_back(*inline_value);
                // A list stops at the next option-looking argument, e.g. "--only a b --to x" gives
                // {a, b}; repeating the option appends to the same list.
                while (i + 1 < args.size() && !looks_like_option(args[i + 1]))
                    list.push_back(args[++i]);
                // Comparing with the size before lets a repeated list option still demand values
                // of its own.
                if (list.size() == before) return fail(tr(texts::kOptionNeedsValues, {def->name}));
                break;
            }
        }
    }
    return out;
}

}  // namespace sorvik::cli
