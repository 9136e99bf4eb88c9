// Option parsing shared by the subcommands, in the habits of common tools:
// "--name VALUE" or "--name=VALUE", a list option ("--only A B ...") taking
// the following arguments up to the next option, "--" ending the options.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/result.h"

namespace sorvik::cli {

struct OptionDef {
    enum class Kind { Flag, Value, List };
    std::string name;  // "--to"
    Kind kind = Kind::Flag;
    std::string short_name = {};  // "-q", or empty
};

struct ParsedArgs {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> values;  // Value and List options
    std::map<std::string, int> flags;                        // how often each flag was given

    bool has(const std::string& name) const {
        return flags.count(name) != 0 || values.count(name) != 0;
    }
    // The value of a Value option (the last one given).
    std::optional<std::string> value(const std::string& name) const;
    std::vector<std::string> list(const std::string& name) const;
};

// The failure text is the usage error, without the program's name.
Result<ParsedArgs> parse_options(const std::vector<std::string>& args,
                                 const std::vector<OptionDef>& defs);

}  // namespace sorvik::cli
