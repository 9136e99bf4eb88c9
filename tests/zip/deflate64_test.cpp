// The Enhanced Deflate decoder on its own: a real 7-Zip stream decodes, and
// cut or damaged copies of it end in an error value, never a crash or a hang.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/codec/deflate64.h"
#include "engine/zip/zip_records.h"
#include "test_support.h"

using sorvik::Result;
using sorvik::codec::Deflate64Decoder;

namespace {

// Decodes the whole stream; the output, or the failure's text.
Result<std::string> decode_all(const std::string& in) {
    std::size_t pos = 0;
    Deflate64Decoder dec([&](unsigned char* buf, std::size_t cap) -> Result<std::size_t> {
        const std::size_t n = std::min(cap, in.size() - pos);
        std::copy(in.begin() + static_cast<std::ptrdiff_t>(pos),
                  in.begin() + static_cast<std::ptrdiff_t>(pos + n), buf);
        pos += n;
        return n;
    });
    std::string out;
    unsigned char buf[7000];  // odd size: matches straddle reads
    for (;;) {
        auto n = dec.read(buf, sizeof buf);
        if (!n) return n.error();
        if (*n == 0) return out;
        out.append(reinterpret_cast<char*>(buf), *n);
        if (out.size() > (64u << 20)) return sorvik::fail("runaway output");
    }
}

// The data of the first entry of a single-entry archive.
std::string first_entry_data(const std::string& zip) {
    using namespace sorvik::zip;
    const auto* p = reinterpret_cast<const unsigned char*>(zip.data());
    auto h = LocalFileHeader::parse(p);
    EXPECT_TRUE(h.has_value());
    const std::size_t start = LocalFileHeader::kSize + h->name_length + h->extra_length;
    return zip.substr(start, h->compressed_size);
}

}  // namespace

TEST(Deflate64, DecodesAndSurvivesDamage) {
    if (!sorvik::test::have_tool("7zz")) GTEST_SKIP() << "7zz missing";
    sorvik::test::TempDir tmp;
    // Long runs (length code 285 with 16 extra bits) and repeats more than
    // 32 KiB back (distance codes 30 and 31).
    std::mt19937 rng(1);
    std::string block(20000, '\0');
    for (char& c : block) c = static_cast<char>(rng());
    std::string filler(40000, '\0');
    for (char& c : filler) c = static_cast<char>(rng());
    const std::string plain = block + filler + block + std::string(100000, 'z') + block;
    sorvik::test::write_file(tmp / "in.bin", plain);
    auto r = sorvik::test::run({"7zz", "a", "-tzip", "-mm=Deflate64", "-mx=9", "-bso0", "-bsp0",
                                tmp / "a.zip", tmp / "in.bin"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string stream = first_entry_data(sorvik::test::read_file(tmp / "a.zip"));
    ASSERT_LT(stream.size(), plain.size() / 2);

    auto full = decode_all(stream);
    ASSERT_TRUE(full.ok()) << full.message();
    EXPECT_TRUE(*full == plain);

    for (std::size_t cut = 0; cut < stream.size(); cut += 1 + stream.size() / 97) {
        auto part = decode_all(stream.substr(0, cut));
        EXPECT_FALSE(part.ok()) << "cut at " << cut;
    }
    for (int i = 0; i < 200; ++i) {
        std::string bad = stream;
        bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
        (void)decode_all(bad);  // any result but a crash
    }
    std::string garbage(4096, '\0');
    for (int i = 0; i < 200; ++i) {
        for (char& c : garbage) c = static_cast<char>(rng());
        (void)decode_all(garbage);
    }
}
