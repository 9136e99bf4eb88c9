// PPMd variant I decoding of the streams 7-Zip writes into ZIP entries
// (method 98), checked against the original bytes across model orders,
// memory sizes and both restore methods (a small memory makes the model fill
// up and start over or be cut down, the paths most likely to drift from the
// encoder), and damaged streams and headers that must fail cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "engine/codec/ppmd8_decoder.h"
#include "test_support.h"

namespace sorvik::codec {
namespace {

Ppmd8Decoder::Source from(const std::string& s, std::size_t piece) {
    auto pos = std::make_shared<std::size_t>(0);
    return [s, pos, piece](unsigned char* buf, std::size_t cap) -> Result<std::size_t> {
        const std::size_t n = std::min({cap, piece, s.size() - *pos});
        std::memcpy(buf, s.data() + *pos, n);
        *pos += n;
        return n;
    };
}

// Decodes a ZIP entry's data (header and stream).
Result<std::string> decode(const std::string& packed, std::uint64_t size,
                           std::size_t in_piece = 1 << 20, std::size_t out_piece = 1 << 16) {
    auto dec = Ppmd8Decoder::create_zip(size, from(packed, in_piece));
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

// Text with a large, varied vocabulary (numbers, Chinese, line breaks) and a
// stretch of binary noise, so the model keeps growing and every coding path
// is taken.
std::string sample(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    const char* syllables[] = {"ka", "lo", "mi", "zu", "re", "ta", "shi", "an",
                               "po", "el", "qu", "ix", "数", "据", "压",  "缩"};
    std::vector<std::string> words(3000);
    for (auto& w : words) {
        for (unsigned n = 1 + rng() % 4; n > 0; --n) w += syllables[rng() % 16];
    }
    std::string s;
    while (s.size() < size * 15 / 16) {
        s += words[rng() % words.size()];
        if (rng() % 10 == 0) s += std::to_string(rng() % 100000);
        s += rng() % 20 == 0 ? "\n" : " ";
    }
    while (s.size() < size) s += static_cast<char>(rng());
    return s;
}

// Packs `data` with 7-Zip into a one-entry ZIP and answers the entry's data.
std::string pack(const std::string& data, const std::vector<std::string>& options) {
    test::TempDir dir;
    test::write_file(dir / "f", data);
    std::vector<std::string> argv = {"7zz", "a", "-tzip", "-bso0", "-bsp0"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir / "a.zip");
    argv.push_back(dir / "f");
    auto r = test::run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string zip = test::read_file(dir / "a.zip");
    if (zip.size() < 30) return {};
    auto le = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(zip[at + i]);
        return v;
    };
    EXPECT_EQ(le(8, 2), 98u) << "not a PPMd entry";
    const std::size_t start = 30 + le(26, 2) + le(28, 2);
    return zip.substr(start, le(18, 4));
}

TEST(Ppmd8, DecodesSevenZipStreams) {
    if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz not installed";
    struct Case {
        std::string method;  // the 7-Zip options
        std::size_t size;
        unsigned order;  // what 7-Zip is expected to write in the header
        unsigned restore;
    };
    const Case cases[] = {
        {"-m0=PPMd:o=2:mem=1m", 400000, 2, 0},
        {"-m0=PPMd:o=16:mem=64m", 400000, 16, 0},  // (7-Zip takes less memory for small data)
        // Small memory and a few MiB: the model fills up many times.
        {"-m0=PPMd:o=8:mem=1m:a=0", 3000000, 8, 0},
        {"-m0=PPMd:o=8:mem=1m:a=1", 3000000, 8, 1},
        {"-m0=PPMd:o=16:mem=1m:a=1", 2000000, 16, 1},
        {"-m0=PPMd:o=3:mem=2m:a=1", 2000000, 3, 1},
        {"-mx9", 3000000, 12, 1},  // -m0=PPMd -mx9 below
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const std::string data = sample(c.size, seed++);
        std::vector<std::string> options = {c.method};
        if (c.method == "-mx9") options.insert(options.begin(), "-m0=PPMd");
        const std::string packed = pack(data, options);
        ASSERT_GT(packed.size(), 2u);
        const unsigned header =
            static_cast<unsigned char>(packed[0]) | static_cast<unsigned char>(packed[1]) << 8;
        EXPECT_EQ((header & 15) + 1, c.order);
        EXPECT_EQ(header >> 12, c.restore);
        auto out = decode(packed, data.size());
        ASSERT_TRUE(out.ok()) << out.message();
        ASSERT_EQ(out->size(), data.size());
        EXPECT_TRUE(*out == data) << "first difference at "
                                  << std::mismatch(out->begin(), out->end(), data.begin()).first -
                                         out->begin();
    }
}

TEST(Ppmd8, PiecesDamageAndHeaders) {
    if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz not installed";
    const std::string data = sample(200000, 42);
    const std::string packed = pack(data, {"-m0=PPMd:o=6:mem=1m:a=1"});
    ASSERT_GT(packed.size(), 2u);

    auto small = decode(packed, data.size(), 3, 5);
    ASSERT_TRUE(small.ok()) << small.message();
    EXPECT_TRUE(*small == data);
    // Fewer bytes asked for than the stream holds: the rest is not read.
    auto prefix = decode(packed, 1000);
    ASSERT_TRUE(prefix.ok()) << prefix.message();
    EXPECT_EQ(*prefix, data.substr(0, 1000));

    // Cut short, or a stated size past the data: damaged, not garbage.
    for (auto [stream, size] :
         {std::pair{packed.substr(0, packed.size() / 2), data.size()},
          std::pair{packed.substr(0, 4), data.size()}, std::pair{packed, data.size() + 1000}}) {
        auto out = decode(stream, size);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.kind(), ErrorKind::Damaged);
    }

    // Headers: order 1, restore methods 2 (reserved) and 15, no header at
    // all. Refused before any memory is taken.
    const std::string stream = packed.substr(2);
    const std::pair<std::string, ErrorCode> bad_headers[] = {
        {std::string("\x00\x00", 2) + stream, ErrorCode::CorruptData},
        {std::string("\x05\x20", 2) + stream, ErrorCode::CorruptData},
        {std::string("\xF5\xFF", 2) + stream, ErrorCode::CorruptData},
        {"", ErrorCode::Truncated},
        {"\x05", ErrorCode::Truncated},
    };
    for (const auto& [bytes, code] : bad_headers) {
        auto out = decode(bytes, data.size());
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().code, code);
    }
    // The largest memory the header can state (256 MiB) is accepted.
    auto big = decode(std::string("\xF5\x0F", 2) + stream, 10);
    EXPECT_TRUE(big.ok() || big.kind() == ErrorKind::Damaged) << big.message();

    // Flipped bytes and noise: any result but a crash or a hang.
    std::mt19937 rng(5);
    for (int i = 0; i < 100; ++i) {
        std::string broken = packed;
        broken[2 + rng() % (broken.size() - 2)] ^= static_cast<char>(1 + rng() % 255);
        (void)decode(broken, data.size());
    }
    std::string noise(4096, '\0');
    for (int i = 0; i < 100; ++i) {
        for (char& c : noise) c = static_cast<char>(rng());
        noise[0] = static_cast<char>(0x05 | (i % 2) << 4);  // order 6, 1 MiB or 2 MiB
        noise[1] = static_cast<char>((i % 2) << 4);         // restart or cut-off
        (void)decode(noise, 100000);
    }
}

}  // namespace
}  // namespace sorvik::codec
