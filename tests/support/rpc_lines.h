// Runs the JSON-lines transport in process: the requests go in as lines, and
// every output line (answers and events, in the order written) comes back
// parsed. Test binaries that use it link sorvik_rpc.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/tasks/json.h"
#include "host/rpc/rpc_host.h"

namespace sorvik::test {

inline std::vector<Json> rpc_lines(const std::vector<Json>& requests,
                                   const std::vector<std::string>& launch = {}) {
    std::string input;
    for (const auto& r : requests) input += to_json_text(r) + "\n";
    std::istringstream in(input);
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(run_rpc_host(launch, in, out), 0);
    std::rewind(out);
    std::vector<Json> lines;
    std::string text;
    int c;
    while ((c = std::fgetc(out)) != EOF) {
        if (c == '\n') {
            lines.push_back(Json::parse(text));
            text.clear();
        } else {
            text.push_back(static_cast<char>(c));
        }
    }
    std::fclose(out);
    return lines;
}

}  // namespace sorvik::test
