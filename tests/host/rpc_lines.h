// Runs the JSON-lines transport in process on the given input and answers
// the lines it wrote, parsed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/tasks/json.h"
#include "host/rpc/rpc_host.h"

namespace sorvik {

inline std::vector<Json> rpc(const std::string& input) {
    std::istringstream in(input);
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(run_rpc_host({}, in, out), 0);
    std::rewind(out);
    std::vector<Json> lines;
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) {
        if (c != '\n') {
            text.push_back(static_cast<char>(c));
            continue;
        }
        lines.push_back(Json::parse(text));
        text.clear();
    }
    std::fclose(out);
    EXPECT_TRUE(text.empty()) << "unterminated answer";
    return lines;
}

}  // namespace sorvik
