// PPMd decoding of streams 7-Zip wrote, checked against the original bytes,
// across model orders and memory sizes (small memory makes the model fill up
// and start over, the path most likely to drift from the encoder), and
// damaged streams that must fail cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/codec/ppmd7_decoder.h"
#include "sevenz_probe.h"
#include "test_support.h"

namespace sorvik::codec {
namespace {

Ppmd7Decoder::Source from(const std::string& s, std::size_t piece) {
    auto pos = std::make_shared<std::size_t>(0);
    return [s, pos, piece](unsigned char* buf, std::size_t cap) -> Result<std::size_t> {
        const std::size_t n = std::min({cap, piece, s.size() - *pos});
        std::memcpy(buf, s.data() + *pos, n);
        *pos += n;
        return n;
    };
}

Result<std::string> decode(const std::string& props, const std::string& packed, std::uint64_t size,
                           std::size_t in_piece = 1 << 20, std::size_t out_piece = 1 << 16) {
    auto dec = Ppmd7Decoder::create(reinterpret_cast<const unsigned char*>(props.data()),
                                    props.size(), size, from(packed, in_piece));
    if (!dec) return std::move(dec).error();
    std::string out;
    std::vector<unsigned char> buf(out_piece);
    for (;;) {
        auto got = (*dec)->read(buf.data(), buf.size());
        if (!got) return std::move(got).error();
        if (*got == 0) return out;
        out.append(reinterpret_cast<char*>(buf.data()), *got);
    }
}

// Text-like data: words from a small vocabulary with some structure, plus a
// stretch of binary noise, so every coding path is taken.
std::string sample(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    const char* words[] = {"archive", "压缩",  "file", "the", "of",      "数据", "stream",
                           "model",   "order", "\n",   "7z",  "context", "a",    "symbol"};
    std::string s;
    while (s.size() < size * 3 / 4) {
        s += words[rng() % 14];
        s += (rng() % 7 == 0) ? ", " : " ";
        if (rng() % 50 == 0) s += std::to_string(rng());
    }
    while (s.size() < size) s += static_cast<char>(rng());
    return s;
}

struct Packed {
    std::string props;
    std::string stream;
};

Packed pack(const std::string& data, const std::string& method) {
    test::TempDir dir;
    test::write_file(dir / "f", data);
    auto r = test::run({"7zz", "a", "-mhc=off", "-m0=" + method, dir / "a.7z", dir / "f"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    test::Probe p = test::probe_7z(test::read_file(dir / "a.7z"));
    EXPECT_TRUE(p.ok && p.coders.size() == 1 && p.packed.size() == 1) << method;
    if (!p.ok || p.packed.empty() || p.coders.empty()) return {};
    EXPECT_EQ(p.coders[0].id, std::string("\x03\x04\x01", 3));
    return {p.coders[0].props, p.packed[0]};
}

TEST(Ppmd7, DecodesSevenZipStreams) {
    if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz not installed";
    struct Case {
        const char* method;
        std::size_t size;
    };
    const Case cases[] = {
        {"PPMd:o=6:mem=16m", 300000},   {"PPMd:o=2:mem=1m", 400000},
        {"PPMd:o=32:mem=1m", 3000000},  // fills memory many times
        {"PPMd:o=4:mem=256k", 1500000}, {"PPMd:o=16:mem=64k", 200000},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        const std::string data = sample(c.size, seed++);
        Packed p = pack(data, c.method);
        ASSERT_FALSE(p.stream.empty());
        auto out = decode(p.props, p.stream, data.size());
        ASSERT_TRUE(out.ok()) << c.method << ": " << out.message();
        ASSERT_EQ(out->size(), data.size()) << c.method;
        EXPECT_TRUE(*out == data) << c.method << ": first difference at "
                                  << std::mismatch(out->begin(), out->end(), data.begin()).first -
                                         out->begin();
    }
}

TEST(Ppmd7, PiecesDamageAndProperties) {
    if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz not installed";
    const std::string data = sample(100000, 42);
    Packed p = pack(data, "PPMd:o=8:mem=2m");
    ASSERT_FALSE(p.stream.empty());

    auto small = decode(p.props, p.stream, data.size(), 3, 5);
    ASSERT_TRUE(small.ok()) << small.message();
    EXPECT_TRUE(*small == data);

    // Cut short, or a stated size past the data: damaged, not garbage.
    for (auto [stream, size] : {std::pair{p.stream.substr(0, p.stream.size() / 2), data.size()},
                                std::pair{p.stream, data.size() + 1000}}) {
        auto out = decode(p.props, stream, size);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.kind(), ErrorKind::Damaged);
    }

    // Properties: order 1 and 65, memory under 2 KiB, more memory than the
    // caller allows, fewer than 5 bytes.
    const std::string bad_props[] = {
        std::string("\x01\x00\x00\x10\x00", 5), std::string("\x41\x00\x00\x10\x00", 5),
        std::string("\x06\x00\x04\x00\x00", 5), std::string("\x06\x00\x00\x00\x80", 5),
        std::string("\x06\x00\x00", 3)};
    for (const auto& props : bad_props) {
        auto dec = Ppmd7Decoder::create(reinterpret_cast<const unsigned char*>(props.data()),
                                        props.size(), 10, from(p.stream, 1 << 20), 1u << 30);
        EXPECT_FALSE(dec.ok());
    }
}

}  // namespace
}  // namespace sorvik::codec
