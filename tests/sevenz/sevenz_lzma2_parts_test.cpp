// LZMA2 streams with dictionary resets, decoded part by part on two threads:
// the bytes must be those of one decoder over the whole stream, whichever
// way the next part's bytes wait (memory, the spill file, or the decoder
// waiting for the reader), and damage must surface where it is.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/sevenz/sevenz_archive.h"
#include "engine/sevenz/sevenz_lzma2_parts.h"
#include "test_support.h"

namespace sorvik::sevenz {
namespace {

using test::TempDir;

// Text-like bytes with repeats near and far, so LZMA has matches to find.
std::string text_bytes(std::size_t n) {
    static const char* words[] = {"archive ", "folder ", "stream ", "dictionary ", "reset ",
                                  "chunk ",   "part ",   "thread ", "\n",          "7z "};
    std::string s;
    std::uint32_t x = 2024;
    while (s.size() < n) {
        x = x * 1664525u + 1013904223u;
        s += words[(x >> 20) % 10];
        if ((x >> 8) % 11 == 0) s += std::to_string(x % 100000);
    }
    s.resize(n);
    return s;
}

// The packed bytes of a stream at `offset` of the file, from anywhere.
RangeOpener ranges(File& file, std::uint64_t offset) {
    return [&file, offset](std::uint64_t from, std::uint64_t size) {
        return Result<InStreamPtr>(make_file_slice(file, offset + from, size));
    };
}

struct Packed {
    File file;
    Archive archive;
    CoderSpec spec;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The one LZMA2 folder of an archive 7zz writes from `data` with the given
// LZMA2 options (c= sets the block size, a reset at every block).
Packed pack(TempDir& tmp, const std::string& data, const std::string& options) {
    test::write_file(tmp / "in/data.txt", data);
    const std::string archive = tmp / ("p" + std::to_string(data.size()) + ".7z");
    auto r = test::run({"sh", "-c", "cd \"$0\" && exec 7zz a -bd -mmt=1 \"$1\" \"$2\" data.txt",
                        tmp / "in", "-m0=LZMA2:" + options, archive});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    Packed p;
    auto file = File::open_read(archive);
    EXPECT_TRUE(file.ok());
    p.file = std::move(*file);
    KeyCache keys;
    auto a = read_archive(p.file, std::nullopt, keys);
    EXPECT_TRUE(a.ok());
    p.archive = std::move(*a);
    const Folder& f = p.archive.folders.at(0);
    p.spec = CoderSpec{f.coders.at(0).method, f.coders.at(0).props, f.unpack_size()};
    p.offset = p.archive.pack_offsets.at(0);
    p.size = p.archive.pack_sizes.at(0);
    return p;
}

// Everything the stream yields, read `step` bytes at a time, and its error.
std::pair<std::string, std::optional<Error>> drain(InStream& in, std::size_t step) {
    std::string out;
    std::string buf(step, '\0');
    for (;;) {
        auto n = in.read(reinterpret_cast<unsigned char*>(buf.data()), step);
        if (!n) return {out, n.error()};
        if (*n == 0) return {out, std::nullopt};
        out.append(buf.data(), *n);
    }
}

class Lzma2Parts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    }
    TempDir tmp;
};

TEST_F(Lzma2Parts, SameBytesHoweverTheNextPartWaits) {
    // Five parts of four decoded blocks or fewer each.
    const std::string data = text_bytes((9 << 19) + 12345);
    Packed p = pack(tmp, data, "d=256k:c=1m");

    struct Case {
        const char* name;
        Lzma2PartLimits limits;
        std::size_t step;
    };
    const Case cases[] = {
        {"in memory", {0, 4 << 20, 4 << 20, 1 << 16, true}, 65536},
        {"spill file", {0, 64 << 10, 0, 1 << 16, true}, 4096},
        {"no spill file", {0, 64 << 10, 64 << 10, 1 << 16, false}, 100000},
        {"odd reads", {0, 1, 1, 1 << 16, true}, 777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parts = make_lzma2_parts(ranges(p.file, p.offset), p.size, p.spec, c.limits);
        ASSERT_TRUE(parts);
        auto [out, error] = drain(*parts, c.step);
        EXPECT_FALSE(error) << error->message;
        EXPECT_TRUE(out == data) << "bytes differ";
    }

    // A reader that stops part-way lets the decoders go.
    auto parts =
        make_lzma2_parts(ranges(p.file, p.offset), p.size, p.spec, {0, 1, 1, 1 << 16, true});
    ASSERT_TRUE(parts);
    unsigned char some[1000];
    ASSERT_TRUE(parts->read(some, sizeof some).ok());
    // One stream of the process at a time: the next decodes as usual.
    EXPECT_FALSE(make_lzma2_parts(ranges(p.file, p.offset), p.size, p.spec, {0}));
    parts.reset();
    EXPECT_TRUE(make_lzma2_parts(ranges(p.file, p.offset), p.size, p.spec, {0}));
}

TEST_F(Lzma2Parts, StreamsLeftToOneDecoder) {
    const std::string data = text_bytes(1 << 20);
    Packed one = pack(tmp, data, "d=4m");  // a single reset
    EXPECT_FALSE(make_lzma2_parts(ranges(one.file, one.offset), one.size, one.spec, {0}));
    Packed many = pack(tmp, data + "x", "d=64k:c=64k");
    auto parts_with = [&](Lzma2PartLimits limits) {
        return make_lzma2_parts(ranges(many.file, many.offset), many.size, many.spec, limits);
    };
    Lzma2PartLimits limits{0};
    EXPECT_TRUE(parts_with(limits));
    limits.min_size = 2 << 20;
    EXPECT_FALSE(parts_with(limits)) << "under the smallest size";
    limits = {0};
    limits.max_dictionary = 32 << 10;
    EXPECT_FALSE(parts_with(limits)) << "a dictionary too large for two";
    limits = {0};
    limits.probe = 32 << 10;
    EXPECT_FALSE(parts_with(limits)) << "no second part early on";
}

// Headers that go wrong after the first parts: the parts end there, and the
// reader gets what one decoder over the whole stream gives.
TEST_F(Lzma2Parts, LaterHeadersEndThePartsAsOneDecoderWould) {
    const std::string data = text_bytes(1 << 20);
    Packed p = pack(tmp, data, "d=64k:c=64k");
    struct Case {
        const char* name;
        std::uint64_t input_size;
        std::uint64_t out_size;
        std::size_t max_parts;
        bool fails;
    };
    const Case cases[] = {
        {"more resets than parts", p.size, p.spec.out_size, 4, false},
        {"the coder's size larger than the stream's", p.size, p.spec.out_size + 1, 1 << 16, true},
        {"the coder's size smaller", p.size, p.spec.out_size - 70000, 1 << 16, false},
        {"a cut stream", p.size - 100, p.spec.out_size, 1 << 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoderSpec spec = p.spec;
        spec.out_size = c.out_size;
        std::vector<InStreamPtr> input;
        input.push_back(make_file_slice(p.file, p.offset, c.input_size));
        auto one = make_decoder(spec, std::move(input), CoderContext{});
        ASSERT_TRUE(one.ok());
        auto [expected, expected_error] = drain(**one, 65536);

        Lzma2PartLimits limits{0};
        limits.max_parts = c.max_parts;
        auto parts = make_lzma2_parts(ranges(p.file, p.offset), c.input_size, spec, limits);
        ASSERT_TRUE(parts);
        auto [out, error] = drain(*parts, 65536);
        EXPECT_EQ(bool(error), c.fails);
        EXPECT_EQ(bool(expected_error), c.fails);
        if (error && expected_error) {
            EXPECT_EQ(error->kind, expected_error->kind);
        }
        if (!c.fails) {
            EXPECT_TRUE(out == expected) << "bytes differ";
        }
        EXPECT_TRUE(data.compare(0, out.size() / 2, out, 0, out.size() / 2) == 0);
    }
}

TEST_F(Lzma2Parts, DamageInALaterPartFailsThere) {
    const std::string data = text_bytes(2 << 20);
    Packed p = pack(tmp, data, "d=256k:c=256k");
    // Damage the compressed bytes three quarters into the stream: the parts
    // before it arrive whole, then the stream fails as damaged.
    std::string bytes = test::read_file(tmp / ("p" + std::to_string(data.size()) + ".7z"));
    const std::uint64_t at = p.offset + p.size * 3 / 4;
    for (std::uint64_t i = at; i < at + 64; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x55);
    test::write_file(tmp / "bad.7z", bytes);
    auto file = File::open_read(tmp / "bad.7z");
    ASSERT_TRUE(file.ok());
    auto parts =
        make_lzma2_parts(ranges(*file, p.offset), p.size, p.spec, {0, 1, 1, 1 << 16, true});
    ASSERT_TRUE(parts);
    auto [out, error] = drain(*parts, 65536);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::Damaged);
    ASSERT_GE(out.size(), data.size() / 2);
    EXPECT_LT(out.size(), data.size());
    EXPECT_TRUE(data.compare(0, data.size() / 2, out, 0, data.size() / 2) == 0)
        << "bytes of the parts before the damage differ";
}

}  // namespace
}  // namespace sorvik::sevenz
