// The RAR 5 LZ decoder on streams made here: one block with fixed-length
// codes (every main symbol 9 bits, distance slots 6, low distance bits 4,
// length slots 6) carrying literals and long matches, enough output to grow
// the window several times and wrap it, with matches reaching back across
// the growths. The fixtures' archives are all small; this is what makes the
// decoder's window move.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/rar/rar5_decoder.h"

namespace sorvik::rar {
namespace {

class Bits {
public:
    void put(std::uint32_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            if ((v >> i) & 1) bytes_.back() |= static_cast<unsigned char>(0x80 >> (used_ % 8));
            ++used_;
        }
    }
    std::vector<unsigned char> bytes_;
    std::uint64_t used_ = 0;
};

// A stream of literals and (length, distance) matches, and what it decodes to.
struct Stream {
    Bits body;
    std::string expected;

    Stream() {
        // Bit lengths of the 20 table-coding symbols: 4, 6 and 9 get 2 bits.
        for (unsigned s = 0; s < 20; ++s) body.put(s == 4 || s == 6 || s == 9 ? 2 : 0, 4);
        auto table = [&](unsigned count, unsigned len) {
            const unsigned code = len == 4 ? 0 : len == 6 ? 1 : 2;  // canonical order
            for (unsigned i = 0; i < count; ++i) body.put(code, 2);
        };
        table(306, 9);
        table(64, 6);
        table(16, 4);
        table(44, 6);
    }

    void literal(unsigned char c) {
        body.put(c, 9);
        expected.push_back(static_cast<char>(c));
    }

    // The longest match: length slot 43 with all extra bits set (4097),
    // plus the bonus long distances get.
    void match(std::uint64_t dist) {
        body.put(262 + 43, 9);
        body.put(511, 9);
        std::uint32_t length = 4097;
        if (dist > 0x100) ++length;
        if (dist > 0x2000) ++length;
        if (dist > 0x40000) ++length;
        const std::uint64_t d = dist - 1;
        if (d < 4) {
            body.put(static_cast<std::uint32_t>(d), 6);
        } else {
            unsigned top = 63;
            while (!((d >> top) & 1)) --top;
            const unsigned dbits = top - 1;
            body.put(2 * (dbits + 1) + ((d >> dbits) & 1), 6);
            const std::uint64_t extra = d & ((std::uint64_t{1} << dbits) - 1);
            if (dbits >= 4) {
                body.put(static_cast<std::uint32_t>(extra >> 4), dbits - 4);
                body.put(static_cast<std::uint32_t>(extra & 15), 4);
            } else {
                body.put(static_cast<std::uint32_t>(extra), dbits);
            }
        }
        if (dist > expected.size()) {  // reaches before the start: no meaning to expect
            expected.append(length, '\0');
            return;
        }
        const std::size_t from = expected.size() - dist;
        for (std::uint32_t i = 0; i < length; ++i) expected.push_back(expected[from + i]);
    }

    std::string packed() const {
        const std::uint32_t size = static_cast<std::uint32_t>(body.bytes_.size());
        const unsigned bitsize = static_cast<unsigned>((body.used_ - 1) % 8 + 1);
        const unsigned flags = 0x80 | 0x40 | (2 << 3) | (bitsize - 1);
        std::string out;
        out.push_back(static_cast<char>(flags));
        out.push_back(static_cast<char>((0x5A ^ flags ^ size ^ (size >> 8) ^ (size >> 16)) & 0xFF));
        for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>(size >> (8 * i)));
        out.append(body.bytes_.begin(), body.bytes_.end());
        return out;
    }
};

Result<std::string> decode(const std::string& packed, std::uint64_t size, std::uint64_t dict,
                           Rar5Decoder& dec, bool solid = false) {
    std::size_t at = 0;
    PackedSource in = [&](unsigned char* buf, std::size_t n) -> Result<std::size_t> {
        n = std::min(n, packed.size() - at);
        std::copy_n(packed.data() + at, n, buf);
        at += n;
        return n;
    };
    std::string out;
    UnpackedSink sink = [&](const unsigned char* d, std::size_t n) -> Status {
        out.append(reinterpret_cast<const char*>(d), n);
        return {};
    };
    auto r = dec.decode(in, size, dict, solid, kUnknownSize, sink, {});
    if (!r) return std::move(r).error();
    return out;
}

TEST(Rar5Decoder, WindowGrowsAndWrapsKeepingHistory) {
    Stream s;
    std::mt19937 rnd(7);
    for (int i = 0; i < 300000; ++i) s.literal(static_cast<unsigned char>(rnd()));
    // Copies from near, one from the very start at 3 MiB, then copies from
    // almost the whole 4 MiB dictionary away while the output passes the
    // window's 8 MiB several times.
    while (s.expected.size() < (3u << 20)) s.match(100000 + s.expected.size() % 7);
    s.match(s.expected.size() - 17);  // back to the first bytes
    for (int i = 0; i < 1000; ++i) s.literal(static_cast<unsigned char>(rnd()));
    while (s.expected.size() < (5u << 20)) s.match(200000);
    while (s.expected.size() < (20u << 20)) s.match((4u << 20) - 5);
    Rar5Decoder dec;
    auto out = decode(s.packed(), s.expected.size(), 4u << 20, dec);
    ASSERT_TRUE(out.ok()) << out.message();
    ASSERT_EQ(out->size(), s.expected.size());
    EXPECT_TRUE(*out == s.expected);

    // The same decoder then takes a small unrelated stream.
    Stream small;
    for (char c : std::string("hello, hello, hello")) small.literal(static_cast<unsigned char>(c));
    small.match(7);
    auto again = decode(small.packed(), small.expected.size(), 128 << 10, dec);
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(*again, small.expected);
}

TEST(Rar5Decoder, RefusesWhatTheStreamCannotMean) {
    Stream s;
    s.literal('a');
    s.match(5);  // before the first byte
    Rar5Decoder dec;
    auto far = decode(s.packed(), s.expected.size(), 128 << 10, dec);
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().code, ErrorCode::CorruptData);
    // A solid entry after a failed one fails at once.
    EXPECT_FALSE(decode(s.packed(), 1, 128 << 10, dec, true).ok());

    Stream ok;
    for (int i = 0; i < 10; ++i) ok.literal('x');
    std::string packed = ok.packed();
    auto cut = decode(packed.substr(0, packed.size() - 3), 10, 128 << 10, dec);
    ASSERT_FALSE(cut.ok());
    packed[1] ^= 1;  // the block header's check byte
    auto bad = decode(packed, 10, 128 << 10, dec);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, ErrorCode::CorruptData);
    // More than the format's dictionary.
    auto huge = decode(ok.packed(), 10, kRar5MaxDictionary * 2, dec);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().code, ErrorCode::LimitExceeded);
}

}  // namespace
}  // namespace sorvik::rar
