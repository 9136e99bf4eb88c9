// Blocks found again by content: a copy gets exactly the bytes a fresh
// encoding gives, only for the same settings, from any thread, and nothing
// changes when the budget keeps no block at all.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/sevenzwrite/lzma2_block_cache.h"

namespace sorvik {
namespace {

std::vector<unsigned char> text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> s;
    while (s.size() < n) {
        std::string w = "word" + std::to_string(rng() % 300) + (rng() % 9 ? " " : "\n");
        s.insert(s.end(), w.begin(), w.end());
    }
    s.resize(n);
    return s;
}

struct Made {
    std::vector<unsigned char> packed;
    std::uint32_t crc = 0;
};

// The block as the encoder makes it without any cache.
Made fresh(const std::vector<unsigned char>& data, std::uint64_t hint, int preset, bool x86) {
    Lzma2BlockEncoder enc;
    Made m;
    auto sink = [&m](const unsigned char* d, std::size_t n) -> Status {
        m.packed.insert(m.packed.end(), d, d + n);
        return {};
    };
    EXPECT_TRUE(enc.start(hint, preset, x86));
    EXPECT_TRUE(enc.feed(data.data(), data.size(), sink));
    EXPECT_TRUE(enc.finish(sink));
    m.crc = enc.crc();
    return m;
}

Made through(Lzma2BlockCache& cache, Lzma2BlockEncoder& enc, const std::vector<unsigned char>& data,
             std::uint64_t hint, int preset, bool x86) {
    Made m;
    auto st = cache.encode(enc, data.data(), data.size(), hint, preset, x86, m.packed, m.crc);
    EXPECT_TRUE(st) << st.message();
    return m;
}

TEST(Lzma2BlockCache, CopiesGetTheSameBytesOnlyForTheSameSettings) {
    const auto a = text(300000, 1);
    auto b = a;
    b[150000] ^= 1;  // one bit apart: a different file
    struct Case {
        const std::vector<unsigned char>* data;
        std::uint64_t hint;
        int preset;
        bool x86;
        bool reused;
    };
    // In order: each row after the first is a copy only when all of content,
    // size hint (it picks the dictionary), preset and filter match a row
    // before it.
    const Case cases[] = {
        {&a, a.size(), 6, false, false}, {&a, a.size(), 6, false, true},
        {&b, b.size(), 6, false, false}, {&a, 1u << 20, 6, false, false},
        {&a, a.size(), 1, false, false}, {&a, a.size(), 6, true, false},
        {&a, a.size(), 1, false, true},  {&b, b.size(), 6, false, true},
    };
    Lzma2BlockCache cache;
    Lzma2BlockEncoder enc;
    std::uint64_t reused = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        Made got = through(cache, enc, *c.data, c.hint, c.preset, c.x86);
        Made want = fresh(*c.data, c.hint, c.preset, c.x86);
        EXPECT_TRUE(got.packed == want.packed);
        EXPECT_EQ(got.crc, want.crc);
        if (c.reused) ++reused;
        EXPECT_EQ(cache.reused(), reused);
    }
}

TEST(Lzma2BlockCache, NoBudgetKeepsNothingAndChangesNothing) {
    const auto a = text(100000, 2);
    Lzma2BlockCache cache(0);
    Lzma2BlockEncoder enc;
    const Made want = fresh(a, a.size(), 6, false);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(through(cache, enc, a, a.size(), 6, false).packed == want.packed);
    EXPECT_EQ(cache.reused(), 0u);
}

// Threads packing copies of one file at the same time: one encodes it, the
// others wait for its block; every thread ends with the same bytes.
TEST(Lzma2BlockCache, CopiesOnOtherThreadsWaitForTheFirst) {
    const auto a = text(2u << 20, 3);
    const Made want = fresh(a, a.size(), 6, false);
    Lzma2BlockCache cache;
    constexpr int kThreads = 4;
    std::vector<Made> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Lzma2BlockEncoder enc;
            got[t] = through(cache, enc, a, a.size(), 6, false);
        });
    for (auto& t : threads) t.join();
    for (const Made& m : got) {
        EXPECT_TRUE(m.packed == want.packed);
        EXPECT_EQ(m.crc, want.crc);
    }
    EXPECT_EQ(cache.reused(), kThreads - 1u);
}

}  // namespace
}  // namespace sorvik
