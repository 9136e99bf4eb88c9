// BCJ2 decoding of streams 7-Zip wrote, checked against the original file,
// and damaged streams that must fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/codec/bcj2_decoder.h"
#include "sevenz_probe.h"
#include "test_support.h"

namespace sorvik::codec {
namespace {

using test::Probe;

Bcj2Decoder::Source from(const std::string& s, std::size_t piece) {
    auto pos = std::make_shared<std::size_t>(0);
    return [s, pos, piece](unsigned char* buf, std::size_t cap) -> Result<std::size_t> {
        const std::size_t n = std::min({cap, piece, s.size() - *pos});
        std::memcpy(buf, s.data() + *pos, n);
        *pos += n;
        return n;
    };
}

Result<std::string> decode(const std::array<std::string, 4>& streams, std::uint64_t size,
                           std::size_t in_piece = 1 << 20, std::size_t out_piece = 1 << 16) {
    auto dec = Bcj2Decoder::create({from(streams[0], in_piece), from(streams[1], in_piece),
                                    from(streams[2], in_piece), from(streams[3], in_piece)},
                                   size);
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

// 7zz packs the file with BCJ2 and every BCJ2 output stored, so the four
// packed streams are BCJ2's own inputs.
struct Fixture {
    std::string original;
    std::array<std::string, 4> streams;
    std::uint64_t size = 0;
};

Fixture make_fixture(const std::string& exe) {
    test::TempDir dir;
    Fixture f;
    f.original = test::read_file(exe);
    test::write_file(dir / "prog", f.original);
    auto r = test::run({"7zz", "a", "-mhc=off", "-m0=BCJ2", "-m1=Copy", "-m2=Copy", "-m3=Copy",
                        "-mb0s0:1", "-mb0s1:2", "-mb0s2:3", dir / "a.7z", dir / "prog"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    Probe p = test::probe_7z(test::read_file(dir / "a.7z"));
    EXPECT_TRUE(p.ok);
    unsigned base = 0;
    std::size_t bcj2 = p.coders.size();
    std::vector<unsigned> in_base;
    for (std::size_t i = 0; i < p.coders.size(); ++i) {
        in_base.push_back(base);
        if (p.coders[i].id == std::string("\x03\x03\x01\x1b", 4)) bcj2 = i;
        base += p.coders[i].in_count;
    }
    if (bcj2 == p.coders.size()) {
        ADD_FAILURE() << "no BCJ2 coder";
        return f;
    }
    auto packed_of = [&](unsigned in) -> std::string {
        for (std::size_t k = 0; k < p.packed_in.size(); ++k)
            if (p.packed_in[k] == in) return p.packed[k];
        return {};
    };
    for (unsigned j = 0; j < 4; ++j) {
        const unsigned in = in_base[bcj2] + j;
        auto bp = std::find_if(p.bind_pairs.begin(), p.bind_pairs.end(),
                               [&](auto& b) { return b.first == in; });
        // Coders before BCJ2 are one-in one-out Copy coders: out k is in k.
        f.streams[j] = bp == p.bind_pairs.end() ? packed_of(in) : packed_of(in_base[bp->second]);
    }
    f.size = p.unpack_sizes[bcj2];  // BCJ2's out index equals its coder index here
    return f;
}

TEST(Bcj2, DecodesSevenZipStreamsOfAnExecutable) {
    if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz not installed";
    Fixture f = make_fixture("/usr/bin/ls");
    ASSERT_EQ(f.size, f.original.size());
    ASSERT_FALSE(f.streams[1].empty()) << "no calls converted: not a useful fixture";
    // Whole reads, and tiny input and output pieces (a converted address
    // split across reads).
    for (auto [in_piece, out_piece] :
         {std::pair<std::size_t, std::size_t>{1 << 20, 1 << 16}, {1, 3}, {7, 1}}) {
        auto out = decode(f.streams, f.size, in_piece, out_piece);
        ASSERT_TRUE(out.ok()) << out.message();
        EXPECT_TRUE(*out == f.original) << "pieces " << in_piece << "/" << out_piece;
    }

    // Damage: each stream cut short fails as damaged data, never more output
    // than asked for.
    for (int s = 0; s < 4; ++s) {
        auto cut = f.streams;
        cut[s].resize(cut[s].size() / 2);
        auto out = decode(cut, f.size);
        ASSERT_FALSE(out.ok()) << "stream " << s;
        EXPECT_EQ(out.kind(), ErrorKind::Damaged);
    }
    // A stated size below the real one stops there; the prefix is exact.
    auto part = decode(f.streams, 1000);
    ASSERT_TRUE(part.ok()) << part.message();
    EXPECT_EQ(*part, f.original.substr(0, 1000));
}

TEST(Bcj2, PlainDataAndEmptyStreams) {
    // No branch opcodes: the main stream passes through; the selector stream
    // still needs its 5 start bytes.
    const std::string text = "hello, plain bytes";
    auto out = decode({text, "", "", std::string(5, '\0')}, text.size());
    ASSERT_TRUE(out.ok()) << out.message();
    EXPECT_EQ(*out, text);
    auto empty_rc = decode({text, "", "", ""}, text.size());
    ASSERT_FALSE(empty_rc.ok());
    EXPECT_EQ(empty_rc.kind(), ErrorKind::Damaged);
}

}  // namespace
}  // namespace sorvik::codec
