// The WHATWG gb18030 decoder and the BOM-sniffing decode, against fixed
// cases and, when Node is present, against Node's TextDecoder('gb18030').
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/text/gbk.h"
#include "test_support.h"

using sorvik::text::decode_gb18030;
using sorvik::text::decode_gbk;

namespace {

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace

TEST(Gbk, FixedCases) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\xD6\xD0\xCE\xC4.txt", "中文.txt"},
        {"\x80", "€"},                             // single byte 0x80
        {"\xA6\xD9", "\xEF\xB8\x90"},              // U+FE10, a 2022 mapping
        {"\x81\x30\x81\x30", "\xC2\x80"},          // first four-byte pointer
        {"\x84\x31\xA4\x39", "\xEF\xBF\xBF"},      // U+FFFF
        {"\x81\x35\xF4\x37", "\xEE\x9F\x87"},      // pointer 7457: U+E7C7
        {"\x90\x30\x81\x30", "\xF0\x90\x80\x80"},  // U+10000
        {"\xFE\x39\xFE\x39", fffd},                // beyond the ranges
        {"\x81\x7F", fffd + "\x7F"},               // ASCII trail is read again
        {"\x81\xFF", fffd},                        // bad trail is consumed
        {"\x81\x30\x20", fffd + "0 "},             // bad third byte
        {"\x81\x30\x81\x20", fffd + "0" + fffd + " "},
        {"a\x81", "a" + fffd},          // lead at the end
        {"a\x81\x30\x81", "a" + fffd},  // one error for a cut sequence
        {"\xFF", fffd},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_gb18030(c.in), c.out) << c.in;
}

TEST(Gbk, BomSniffing) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\xEF\xBB\xBF"
         "a\xFF",
         "a" + fffd},  // UTF-8, repaired
        {std::string("\xFF\xFE"
                     "a\0",
                     4),
         "a"},                                                             // UTF-16LE
        {std::string("\xFE\xFF\0a", 4), "a"},                              // UTF-16BE
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},  // pair
        {std::string("\xFF\xFE\x3D\xD8"
                     "a\0",
                     6),
         fffd + "a"},                                // lone lead
        {std::string("\xFF\xFE\x00\xDC", 4), fffd},  // lone trail
        {std::string("\xFF\xFE"
                     "a\0b",
                     5),
         "a" + fffd},  // odd byte
        {std::string("\xFF\xFE\x3D\xD8"
                     "b",
                     5),
         fffd},              // both at the end: one error
        {"\xD6\xD0", "中"},  // no BOM: GBK
    };
    for (const auto& c : cases) EXPECT_EQ(decode_gbk(c.in), c.out) << c.in;
}

// Every two-byte sequence and a few thousand random short inputs decode as
// Node's standard decoder decodes them.
TEST(Gbk, MatchesNode) {
    if (!sorvik::test::have_tool("node")) GTEST_SKIP() << "node missing";
    sorvik::test::TempDir tmp;
    const std::string script = R"JS(
const d = new TextDecoder('gb18030');
const out = [];
const add = (bytes) => {
    const u = new Uint8Array(bytes);
    out.push(Buffer.from(u).toString('hex') + ' ' + Buffer.from(d.decode(u), 'utf8').toString('hex'));
};
for (let lead = 0x81; lead <= 0xfe; lead++)
    for (let t = 0; t <= 0xff; t++) add([lead, t]);
let seed = 12345;
const rnd = (n) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % n; };
const pick = [0x00, 0x30, 0x39, 0x40, 0x7f, 0x80, 0x81, 0x84, 0x90, 0xa6, 0xe3, 0xfe, 0xff];
for (let i = 0; i < 5000; i++) {
    const len = 1 + rnd(8);
    const b = [];
    for (let k = 0; k < len; k++) b.push(rnd(2) ? pick[rnd(pick.length)] + rnd(10) & 0xff : rnd(256));
    add(b);
}
process.stdout.write(out.join('\n') + '\n');
)JS";
    auto r = sorvik::test::run({"node", "-e", script});
    ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 500);
    std::istringstream lines(r.out);
    std::string line;
    int compared = 0;
    int mismatches = 0;
    while (std::getline(lines, line)) {
        const auto sp = line.find(' ');
        ASSERT_NE(sp, std::string::npos);
        const std::string in = from_hex(line.substr(0, sp));
        const std::string want = from_hex(line.substr(sp + 1));
        if (decode_gb18030(in) != want && ++mismatches <= 10) {
            ADD_FAILURE() << "input " << line.substr(0, sp) << " node " << line.substr(sp + 1);
        }
        ++compared;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(compared, 30000);
}
