/*
 * Checks the host's bridge layer in both directions. parse_bridge_message turns a page's JSON text
 * into a typed message: an invoke, an open or save dialog, a window drag, or Invalid. An Invalid
 * message carries an error and, when it could be read, the serial to answer. parse_dialog_options
 * checks dialog options on their own. The script builders turn answers and event batches into
 * JavaScript text for the page, and extension_pattern turns a filter extension into a glob. The
 * tests compare exact strings, so any change to error wording or script shape fails here.
 */
#include "host/gtk/bridge_protocol.h"

#include <gtest/gtest.h>

namespace sorvik::gtkhost {
namespace {

TEST(BridgeMessage, InvokeCarriesSerialCommandAndArguments) {
    auto m = parse_bridge_message(
        R"({"kind":"invoke","serial":7,"cmd":"open_archive","args":{"path":"/tmp/相册.zip"}})");
    // ASSERT rather than EXPECT, since the field checks below only mean something for an Invoke.
    ASSERT_EQ(m.kind, MessageKind::Invoke);
    EXPECT_EQ(m.serial, 7u);
    EXPECT_EQ(m.cmd, "open_archive");
    // Non-ASCII text in the path must come back unchanged as UTF-8.
    EXPECT_EQ(m.args, Json({{"path", "/tmp/相册.zip"}}));

    // Absent or null arguments are an empty object, as for the rpc transport.
    for (const char* text : {R"({"kind":"invoke","serial":1,"cmd":"app_version"})",
                             R"({"kind":"invoke","serial":1,"cmd":"app_version","args":null})"}) {
        auto n = parse_bridge_message(text);
        ASSERT_EQ(n.kind, MessageKind::Invoke) << text;
        EXPECT_EQ(n.args, Json::object()) << text;
    }
}

// answerable says whether the host can still send a reply: it can only when a serial was
// recovered, even though the message itself is refused.
TEST(BridgeMessage, MalformedMessagesAreRefusedAndAnsweredWhenTheyHaveASerial) {
    struct Case {
        const char* text;
        bool answerable;
        const char* reason;
    };
    // Error texts are compared by prefix, so the first case only fixes the "invalid request: "
    // start and not the JSON parser's own detail.
    const Case cases[] = {
        {"not json", false, "invalid request: "},
        {"[1,2]", false, "invalid request: expected a JSON object"},
        {R"({"kind":"invoke","cmd":"x"})", false, "invalid request: missing serial"},
        {R"({"kind":"invoke","serial":-1,"cmd":"x"})", false, "invalid request: missing serial"},
        {R"({"kind":"invoke","serial":2.5,"cmd":"x"})", false, "invalid request: missing serial"},
        {R"({"kind":"invoke","serial":3})", true, "invalid request: missing string member \"cmd\""},
        {R"({"kind":"invoke","serial":3,"cmd":"x","args":[1]})", true,
         "invalid request: \"args\" must be an object"},
        {R"({"kind":"dialog","serial":3,"type":"print"})", true,
         "invalid request: dialog type must be \"open\" or \"save\""},
        {R"({"kind":"dialog","serial":3,"type":"open","options":{"multiple":"yes"}})", true,
         "invalid request: \"multiple\" must be true or false"},
        {R"({"kind":"teleport","serial":3})", true, "invalid request: unknown kind \"teleport\""},
    };
    for (const Case& c : cases) {
        auto m = parse_bridge_message(c.text);
        EXPECT_EQ(m.kind, MessageKind::Invalid) << c.text;
        EXPECT_EQ(m.serial.has_value(), c.answerable) << c.text;
        EXPECT_TRUE(m.error.starts_with(c.reason)) << c.text << " -> " << m.error;
    }
}

// Messages built like the 200 KB line that once overflowed the stack, and one
// past the size limit: refused, and answered when the serial can be read.
TEST(BridgeMessage, DeepAndHugeMessagesAreRefused) {
    // 100000 nested arrays inside args far exceed the depth limit named in the error.
    const std::string deep = R"({"serial":5,"kind":"invoke","cmd":"x","args":{"x":)" +
                             std::string(100000, '[') + std::string(100000, ']') + "}}";
    auto m = parse_bridge_message(deep);
    EXPECT_EQ(m.kind, MessageKind::Invalid);
    // Unlike the oversized message below, the depth refusal leaves no serial, so the page gets no
    // answer for it.
    EXPECT_FALSE(m.serial.has_value());  // refused before the serial was read
    EXPECT_NE(m.error.find("deeper than 128"), std::string::npos) << m.error;

    // 128 levels in all are fine.
    const std::string ok = R"({"serial":5,"kind":"invoke","cmd":"x","args":{"x":)" +
                           std::string(125, '[') + std::string(125, ']') + "}}";
    EXPECT_EQ(parse_bridge_message(ok).kind, MessageKind::Invoke);

    std::string huge = R"({"serial":9,"kind":"invoke","cmd":"x","args":{"x":")";
    // 16 << 20 is 16777216 bytes of 'a', which with the framing goes past the 16 MiB limit.
    huge.append((std::size_t{16} << 20), 'a');
    huge += "\"}}";
    auto h = parse_bridge_message(huge);
    EXPECT_EQ(h.kind, MessageKind::Invalid);
    // The serial at the front is still recovered from an over-long message, so the page can be
    // answered.
    EXPECT_EQ(h.serial, 9u);
    EXPECT_EQ(h.error, "invalid request: request longer than 16 MiB");
}

TEST(BridgeMessage, DragWindowNeedsNoSerial) {
    // A drag message is acted on without a reply, so it needs no serial.
    EXPECT_EQ(parse_bridge_message(R"({"kind":"drag-window"})").kind, MessageKind::DragWindow);
}

TEST(DialogOptions, ReadsTheOptionsThePageSends) {
    auto m = parse_bridge_message(R"({"kind":"dialog","serial":4,"type":"open","options":{
        "title":"打开压缩包","multiple":false,
        "filters":[{"name":"压缩包","extensions":["zip",".7z",""]}]}})");
    ASSERT_EQ(m.kind, MessageKind::OpenDialog);
    EXPECT_EQ(m.dialog.title, "打开压缩包");
    EXPECT_FALSE(m.dialog.multiple);
    EXPECT_FALSE(m.dialog.directory);
    EXPECT_FALSE(m.dialog.default_path.has_value());
    ASSERT_EQ(m.dialog.filters.size(), 1u);
    EXPECT_EQ(m.dialog.filters[0].name, "压缩包");
    // A leading dot is stripped and an empty extension is dropped: "zip", ".7z" and "" become
    // "zip" and "7z".
    EXPECT_EQ(m.dialog.filters[0].extensions, (std::vector<std::string>{"zip", "7z"}));

    auto save = parse_bridge_message(R"({"kind":"dialog","serial":5,"type":"save","options":{
        "title":"保存压缩包","defaultPath":"/home/u/a.zip","filters":null}})");
    ASSERT_EQ(save.kind, MessageKind::SaveDialog);
    EXPECT_EQ(save.dialog.default_path, "/home/u/a.zip");
    EXPECT_TRUE(save.dialog.filters.empty());

    auto folder = parse_dialog_options(Json{{"directory", true}, {"multiple", true}});
    ASSERT_TRUE(folder.ok());
    EXPECT_TRUE(folder->directory);
    EXPECT_TRUE(folder->multiple);
    // A JSON null is accepted as default options.
    EXPECT_TRUE(parse_dialog_options(Json()).ok());
    // extensions given as a bare string instead of an array is refused, as is a non-string title
    // on the next line.
    EXPECT_FALSE(parse_dialog_options(Json{{"filters", {{{"extensions", "zip"}}}}}).ok());
    EXPECT_FALSE(parse_dialog_options(Json{{"title", 5}}).ok());
}

TEST(PageScripts, AnswersAndEventsAreScriptLiterals) {
    // Each answer guards its call, so nothing runs when the page has not defined __sorvikResolve;
    // the arguments are the serial, the success flag and the JSON value.
    EXPECT_EQ(resolve_script(12, true, Json{{"a", 1}}),
              R"(window.__sorvikResolve&&window.__sorvikResolve(12,true,{"a":1});)");
    EXPECT_EQ(resolve_script(3, false, Json("仅允许 http(s) 链接")),
              "window.__sorvikResolve&&window.__sorvikResolve(3,false,\"仅允许 http(s) 链接\");");
    // A command's failure carries its kind as a fourth argument.
    EXPECT_EQ(
        reject_script(4, fail(ErrorKind::WrongPassword, "密码\u2028")),
        R"(window.__sorvikResolve&&window.__sorvikResolve(4,false,"密码\u2028","wrong-password");)");
    // Line separators are escaped; broken UTF-8 is repaired, never thrown on.
    EXPECT_EQ(js_literal(Json("a\u2028b\u2029c")), R"("a\u2028b\u2029c")");
    // The invalid byte 0xFF becomes the UTF-8 replacement character EF BF BD rather than raising
    // an error.
    EXPECT_EQ(js_literal(Json(std::string("x\xff"))), "\"x\xEF\xBF\xBD\"");
    // Quotes are escaped, while "</script>" and its slash pass through as they are.
    EXPECT_EQ(js_literal(Json("</script>\"")), R"("</script>\"")");
    // A streamed answer's pieces, a separator split between two of them.
    JsonWriter pieces = [](const TextSink& sink) {
        // The first piece ends on the first two bytes of U+2028 (E2 80) and the second starts with
        // its last byte (A8), so the escaping must hold partial sequences across sink calls.
        sink("{\"n\":\"a\xE2\x80");
        sink(
            "\xA8"
            "b\"}");
    };
    EXPECT_EQ(resolve_script_text(5, pieces),
              R"(window.__sorvikResolve&&window.__sorvikResolve(5,true,{"n":"a\u2028b"});)");

    std::vector<PageEvent> batch{{"task-progress", Json{{"taskId", 1}}},
                                 {"task-done", Json{{"taskId", 1}, {"ok", true}}}};
    // A whole batch becomes one script behind a single existence check, one __sorvikEmit call per
    // event in batch order.
    EXPECT_EQ(emit_script(batch),
              R"(if(window.__sorvikEmit){window.__sorvikEmit("task-progress",{"taskId":1});)"
              R"(window.__sorvikEmit("task-done",{"taskId":1,"ok":true});})");
}

// Each letter becomes a bracketed pair of its cases, and digits and dots stay literal: "7z" gives
// "*.7[zZ]".
TEST(FileFilters, ExtensionsMatchInAnyLetterCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"zip", "*.[zZ][iI][pP]"},
        {"7z", "*.7[zZ]"},
        {"TAR", "*.[tT][aA][rR]"},
        {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
        {"*", "*"},
        {"", ""},
        {"a*b", ""},
        {"[x]", ""},
    };
    for (auto [ext, pattern] : cases) EXPECT_EQ(extension_pattern(ext), pattern) << ext;
}

}  // namespace
}  // namespace sorvik::gtkhost
