/*
 * Checks parse_command_line, which turns argument lists into a request or nothing, by comparing
 * each request's JSON text with the expected string. The cases show what is parsed: a switch with
 * no paths, or no arguments, gives no request. Unknown or wrongly cased switches fall back to
 * "open". The first known switch wins wherever it stands, "-" and empty arguments are dropped,
 * duplicates are kept, and invalid UTF-8 is replaced. A second test checks that a very long list
 * keeps every path.
 */
#include "core/launch/launch.h"

#include <gtest/gtest.h>

namespace sorvik {
namespace {

TEST(ParseCommandLine, SwitchesAndPaths) {
    struct Case {
        std::vector<std::string> args;
        const char* json;  // expected request, or "null"
    } cases[] = {
        {{}, "null"},
        {{"--extract"}, "null"},
        {{"a.zip"}, R"({"type":"open","paths":["a.zip"]})"},
        {{"--extract-here", "a.zip", "b.7z"},
         R"({"type":"extract-here","paths":["a.zip","b.7z"]})"},
        {{"--compress-7z", "x", "y"}, R"({"type":"compress-7z","paths":["x","y"]})"},
        {{"--compress-zip", "x"}, R"({"type":"compress-zip","paths":["x"]})"},
        {{"--compress", "x"}, R"({"type":"compress","paths":["x"]})"},
        {{"--Extract", "a.zip"}, R"({"type":"open","paths":["a.zip"]})"},
        {{"--frobnicate", "a.zip"}, R"({"type":"open","paths":["a.zip"]})"},
        {{"--open", "a.zip"}, R"({"type":"open","paths":["a.zip"]})"},
        {{"--extract", "--compress", "a.zip"}, R"({"type":"extract","paths":["a.zip"]})"},
        {{"a.zip", "--extract"}, R"({"type":"extract","paths":["a.zip"]})"},
        {{"-x", "a.zip", "-"}, R"({"type":"open","paths":["a.zip"]})"},
        {{"--extract", "", "a.zip"}, R"({"type":"extract","paths":["a.zip"]})"},
        {{"rel/a.zip", "rel/a.zip"}, R"({"type":"open","paths":["rel/a.zip","rel/a.zip"]})"},
        {{"bad\xFF.zip"},
         R"({"type":"open","paths":["bad)"
         "\xEF\xBF\xBD"
         R"(.zip"]})"},
    };
    for (const auto& c : cases) {
        auto request = parse_command_line(c.args);
        // A null request is written as the text "null", so both outcomes compare as strings.
        std::string got = request ? to_json_text(request->to_json()) : "null";
        EXPECT_EQ(got, c.json);
    }
}

TEST(ParseCommandLine, HugeArgumentLists) {
    // 100000 copies of "f" after the switch; all of them must come back as paths.
    std::vector<std::string> args(100000, "f");
    args.insert(args.begin(), "--compress");
    auto request = parse_command_line(args);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->paths.size(), 100000u);
}

}  // namespace
}  // namespace sorvik
