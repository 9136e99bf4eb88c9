// The JSON-lines transport on hostile input: deep nesting and lines past the
// size limit are answered with an error and the next request still works.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tasks/json.h"
#include "rpc_lines.h"

namespace sorvik {
namespace {

const std::string kVersion = R"({"id":2,"cmd":"app_version"})";

TEST(RpcTransport, DeepNestingIsAnErrorNotACrash) {
    struct Case {
        const char* name;
        std::string line;
    };
    const std::size_t depth = 100000;
    const Case cases[] = {
        {"arrays in args", R"({"id":1,"cmd":"open_archive","args":{"x":)" +
                               std::string(depth, '[') + std::string(depth, ']') + "}}"},
        {"unclosed arrays", R"({"args":{"x":)" + std::string(depth, '[')},
        {"objects in the id", R"({"cmd":"app_version","id":)" +
                                  [] {
                                      std::string s;
                                      for (int i = 0; i < 30000; ++i) s += R"({"a":)";
                                      return s + "1" + std::string(30000, '}') + "}";
                                  }()},
        {"129 levels", R"({"id":1,"cmd":"x","args":{"x":)" + std::string(127, '[') +
                           std::string(127, ']') + "}}"},
    };
    for (const Case& c : cases) {
        auto lines = rpc(c.line + "\n" + kVersion + "\n");
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_EQ(lines[0]["id"], nullptr) << c.name;
        EXPECT_NE(lines[0]["error"].get<std::string>().find("nested deeper than 128 levels"),
                  std::string::npos)
            << c.name << ": " << lines[0].dump();
        EXPECT_EQ(lines[1]["id"], 2) << c.name;
        EXPECT_TRUE(lines[1].contains("ok")) << c.name;
    }

    // 128 levels in all reach the command, which judges the argument.
    auto lines = rpc(R"({"id":1,"cmd":"path_exists","args":{"path":)" + std::string(126, '[') +
                     std::string(126, ']') + "}}\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["id"], 1);
    EXPECT_TRUE(lines[0]["error"].get<std::string>().starts_with("invalid args `path`"))
        << lines[0].dump();
}

TEST(RpcTransport, LinesOverSixteenMebibytesAreRefusedAndSkippedToTheirEnd) {
    const std::size_t limit = std::size_t{16} << 20;
    std::string over = R"({"id":1,"cmd":"path_exists","args":{"path":")";
    over.append(limit, 'a');
    over += "\"}}";
    std::string at = R"({"id":3,"cmd":"path_exists","args":{"path":")";
    at.append(limit - at.size() - 3, 'b');
    at += "\"}}";
    ASSERT_EQ(at.size(), limit);

    // The refused line's tail must not be read as a request of its own, and
    // a line without a final newline still counts.
    auto lines = rpc(over + "\n" + kVersion + "\n" + at + "\n\n" + over);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(
        lines[0],
        Json::parse(
            R"({"id":null,"error":"invalid request: request longer than 16 MiB","kind":"other"})"));
    EXPECT_EQ(lines[1]["id"], 2);
    EXPECT_EQ(lines[2], Json::parse(R"({"id":3,"ok":false})"));
    EXPECT_EQ(lines[3]["error"], "invalid request: request longer than 16 MiB");
}

}  // namespace
}  // namespace sorvik
