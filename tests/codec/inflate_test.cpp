// The Deflate unit on both backends: streaming in odd pieces, gzip members,
// the known-size one-shot call, damage, and CRC-32 against zlib's.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "engine/codec/inflate.h"

namespace sorvik::codec {
namespace {

// Builds deterministic input from a fixed seed, mostly repetitive text lines that compress well,
// with occasional stretches of random bytes, so every run sees the same mix of matches and
// literals.
std::string sample(std::size_t size) {
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < size) {
        if (rng() % 20 == 0) {
            // About one loop in 20 appends 300 random bytes, giving incompressible runs among the
            // text.
            for (int i = 0; i < 300; ++i) s += static_cast<char>(rng());
        } else {
            s += "line " + std::to_string(rng() % 1000) + " of some text, repeated\n";
        }
    }
    // The last appended line usually overshoots, so the string is trimmed to exactly the requested
    // size.
    s.resize(size);
    return s;
}

// window_bits -15: raw Deflate; 31: one gzip member.
std::string deflate(const std::string& data, int window_bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound plus slack lets one Z_FINISH call write the whole stream, which is why
    // Z_STREAM_END is expected rather than Z_OK.
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // total_out is the count actually written; the unused tail of the buffer is dropped.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// unused counts input bytes the decoder did not consume, whether never requested or read and left
// over.
struct Decoded {
    Result<std::string> out;
    std::size_t unused = 0;
};

// Feeds the input through a source that hands out at most in_piece bytes per call and drains
// output in out_piece chunks until a zero-length read, which must coincide with the stream being
// finished.
Decoded stream(const std::string& in, DeflateWrapper w, InflateBackend b,
               std::size_t in_piece = 1 << 20, std::size_t out_piece = 1 << 16) {
    std::size_t pos = 0;
    Inflater inf(
        [&](unsigned char* buf, std::size_t cap) -> Result<std::size_t> {
            const std::size_t n = std::min({cap, in_piece, in.size() - pos});
            std::memcpy(buf, in.data() + pos, n);
            pos += n;
            return n;
        },
        w, b);
    std::string out;
    std::vector<unsigned char> buf(out_piece);
    for (;;) {
        auto got = inf.read(buf.data(), buf.size());
        if (!got) return {std::move(got).error()};
        if (*got == 0) {
            EXPECT_TRUE(inf.finished());
            // Bytes never pulled from the source plus bytes the inflater buffered but did not use
            // give the true leftover count.
            return {out, in.size() - pos + inf.unused_input()};
        }
        out.append(reinterpret_cast<char*>(buf.data()), *got);
    }
}

class InflateTest : public ::testing::TestWithParam<InflateBackend> {};

TEST_P(InflateTest, StreamsRawAndGzip) {
    const InflateBackend b = GetParam();
    const std::string data = sample(3 << 20);
    const std::string raw = deflate(data, -15);
    for (auto [in_piece, out_piece] :
         {std::pair<std::size_t, std::size_t>{1 << 20, 1 << 16}, {1, 7}, {4093, 1 << 20}}) {
        // Byte-at-a-time input with 7-byte output reads runs on a 200000-byte prefix instead of
        // the full 3 MiB stream.
        if (in_piece == 1 && out_piece == 7) {
            // Byte-at-a-time input on a smaller stream keeps the test quick.
            const std::string small = data.substr(0, 200000);
            auto d = stream(deflate(small, -15), DeflateWrapper::Raw, b, 1, 7);
            ASSERT_TRUE(d.out.ok()) << d.out.message();
            EXPECT_TRUE(*d.out == small);
            continue;
        }
        auto d = stream(raw, DeflateWrapper::Raw, b, in_piece, out_piece);
        ASSERT_TRUE(d.out.ok()) << d.out.message();
        EXPECT_TRUE(*d.out == data);
    }

    // Bytes after a raw stream are left for the caller (a data descriptor).
    auto tail = stream(raw + "PK\x07\x08tail", DeflateWrapper::Raw, b);
    ASSERT_TRUE(tail.out.ok()) << tail.out.message();
    EXPECT_TRUE(*tail.out == data);
    // The eight appended bytes must all come back as unused, so a caller can read what follows the
    // stream.
    EXPECT_EQ(tail.unused, 8u);

    // Two gzip members read as one, then trailing junk ignored as gzip -d does.
    const std::string a = data.substr(0, 100000);
    const std::string c = data.substr(100000, 50000);
    // Pieces of 333 and 1000 bytes make member boundaries and trailers fall mid-read; the ten zero
    // bytes after the second member must not cause an error.
    auto gz = stream(deflate(a, 31) + deflate(c, 31) + std::string(10, '\0'), DeflateWrapper::Gzip,
                     b, 333, 1000);
    ASSERT_TRUE(gz.out.ok()) << gz.out.message();
    EXPECT_TRUE(*gz.out == a + c);
}

TEST_P(InflateTest, DamageFails) {
    const InflateBackend b = GetParam();
    const std::string data = sample(300000);
    const std::string raw = deflate(data, -15);
    std::string gz = deflate(data, 31);

    std::string flipped = gz;
    // A gzip trailer is the CRC-32 then the length, four bytes each, so size-6 lands inside the
    // CRC.
    flipped[flipped.size() - 6] ^= 0x55;  // the CRC in the trailer
    std::string bad_block = raw;
    // 0x07 sets BFINAL (bit 0) and puts 3 in the two block-type bits, a reserved type every
    // decoder must reject.
    bad_block[0] = static_cast<char>(0x07);  // block type 3, reserved
    const std::pair<std::string, DeflateWrapper> cases[] = {
        {raw.substr(0, raw.size() / 2), DeflateWrapper::Raw},
        {raw.substr(0, raw.size() - 1), DeflateWrapper::Raw},
        {bad_block, DeflateWrapper::Raw},
        {gz.substr(0, gz.size() - 3), DeflateWrapper::Gzip},
        {flipped, DeflateWrapper::Gzip},
        {"", DeflateWrapper::Raw},
    };
    // Each case must fail as Damaged, not return short output: half a stream, one byte missing, a
    // reserved block, a truncated gzip trailer, a CRC mismatch and empty input.
    for (const auto& [in, w] : cases) {
        auto d = stream(in, w, b);
        ASSERT_FALSE(d.out.ok()) << "input of " << in.size() << " bytes";
        EXPECT_EQ(d.out.kind(), ErrorKind::Damaged) << d.out.message();
    }
}

TEST_P(InflateTest, KnownSize) {
    const InflateBackend b = GetParam();
    const std::string data = sample(1 << 20);
    const std::string raw = deflate(data, -15);
    auto in = reinterpret_cast<const unsigned char*>(raw.data());
    // One spare byte lets the oversized stated length below be passed without writing past the
    // buffer.
    std::vector<unsigned char> out(data.size() + 1);

    ASSERT_TRUE(inflate_known_size(in, raw.size(), out.data(), data.size(), b).ok());
    EXPECT_EQ(std::memcmp(out.data(), data.data(), data.size()), 0);
    // A stated size off by one either way, or cut input: damaged.
    for (auto [in_len, out_len] :
         {std::pair{raw.size(), data.size() + 1}, std::pair{raw.size(), data.size() - 1},
          std::pair{raw.size() - 10, data.size()}}) {
        // A stated size one too large or one too small, or input cut by ten bytes, must each be
        // reported as Damaged.
        auto st = inflate_known_size(in, in_len, out.data(), out_len, b);
        ASSERT_FALSE(st.ok()) << in_len << " " << out_len;
        EXPECT_EQ(st.kind(), ErrorKind::Damaged);
    }
}

// The name generator gives each instantiation an Isal or Zlib suffix in the test names.
INSTANTIATE_TEST_SUITE_P(Backends, InflateTest,
                         ::testing::Values(InflateBackend::Isal, InflateBackend::Zlib),
                         [](const ::testing::TestParamInfo<InflateBackend>& p) {
                             return std::string(p.param == InflateBackend::Isal ? "Isal" : "Zlib");
                         });

TEST(Crc32Fast, MatchesZlib) {
    const std::string data = sample(1 << 20);
    auto p = reinterpret_cast<const unsigned char*>(data.data());
    // Lengths include zero and sizes that are not multiples of 16 or 64 bytes.
    for (std::size_t n : {0u, 1u, 15u, 64u, 1000u, 1u << 20}) {
        EXPECT_EQ(crc32_fast(0, p, n), crc32(0, p, static_cast<uInt>(n))) << n;
    }
    // Continued in pieces, as entry readers do.
    std::uint32_t crc = 0;
    // Steps of 777 leave a final piece of 403 bytes, since 1048576 - 777 × 1349 = 403, which min
    // clamps to.
    for (std::size_t at = 0; at < data.size(); at += 777)
        crc = crc32_fast(crc, p + at, std::min<std::size_t>(777, data.size() - at));
    EXPECT_EQ(crc, crc32(0, p, static_cast<uInt>(data.size())));
}

}  // namespace
}  // namespace sorvik::codec
