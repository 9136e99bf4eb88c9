// The RAR 2.0 and 2.9 decoders: real RAR 3/4 entries checked against the
// CRC-32 their headers store (LZ, PPMd, the x86 filter, solid pairs,
// switching between LZ and PPMd), damaged and cut data, and small streams
// written here for what no fixture holds (RAR 2.0 LZ and audio blocks, a
// filter program that is not a standard one, a distance before the data).
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/codec/rar_filters.h"
#include "engine/codec/rar_lz_decoder.h"

namespace sorvik {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream f(std::string(SORVIK_SOURCE_DIR) + "/tests/codec/fixtures/rar/" + name,
                    std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The file entries of a RAR 4 archive (one volume), read just far enough
// to hand their packed data to the decoder.
struct Entry {
    std::string name;
    int version = 0;
    int method = 0;
    bool solid = false;
    bool encrypted = false;
    bool dir = false;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::string packed;
};

std::vector<Entry> walk(const std::string& a) {
    auto u16 = [&](std::size_t p) {
        return static_cast<unsigned>(static_cast<unsigned char>(a[p]) |
                                     static_cast<unsigned char>(a[p + 1]) << 8);
    };
    auto u32 = [&](std::size_t p) {
        return std::uint32_t{u16(p)} | std::uint32_t{u16(p + 2)} << 16;
    };
    std::vector<Entry> out;
    std::size_t p = a.find("Rar!\x1a\x07\x00", 0, 7);
    if (p == std::string::npos) return out;
    p += 7;
    while (p + 7 <= a.size()) {
        const unsigned type = static_cast<unsigned char>(a[p + 2]);
        const unsigned flags = u16(p + 3);
        const unsigned head = u16(p + 5);
        if (head < 7 || p + head > a.size()) break;
        std::uint64_t data = 0;
        if (type == 0x74) {
            Entry e;
            data = u32(p + 7);
            e.size = u32(p + 11);
            e.crc = u32(p + 16);
            e.version = static_cast<unsigned char>(a[p + 24]);
            e.method = static_cast<unsigned char>(a[p + 25]);
            const unsigned name_size = u16(p + 26);
            std::size_t q = p + 32;
            if (flags & 0x100) {  // high halves of the sizes
                data |= std::uint64_t{u32(q)} << 32;
                e.size |= std::uint64_t{u32(q + 4)} << 32;
                q += 8;
            }
            e.name = a.substr(q, name_size);
            e.name.resize(std::strlen(e.name.c_str()));  // drop the Unicode form
            e.solid = (flags & 0x10) != 0;
            e.encrypted = (flags & 0x04) != 0;
            e.dir = (flags & 0xE0) == 0xE0;
            // The salt (0x400) and extended times (0x1000) are inside the header size.
            e.packed = a.substr(p + head, data);
            out.push_back(std::move(e));
        } else if (flags & 0x8000) {
            data = u32(p + 7);
        }
        p += head + data;
        if (type == 0x7B) break;
    }
    return out;
}

struct Decoded {
    Status status;
    std::string out;
};

Decoded run(RarLzDecoder& dec, const std::string& packed, std::uint64_t size, bool solid,
            std::size_t piece = 1 << 20) {
    Decoded d;
    std::size_t pos = 0;
    CancelFlag cancel;
    d.status = dec.decode(
        [&](unsigned char* buf, std::size_t n) -> Result<std::size_t> {
            const std::size_t k = std::min({n, piece, packed.size() - pos});
            std::memcpy(buf, packed.data() + pos, k);
            pos += k;
            return k;
        },
        size, solid,
        [&](const unsigned char* b, std::size_t n) -> Status {
            d.out.append(reinterpret_cast<const char*>(b), n);
            return {};
        },
        cancel);
    return d;
}

std::uint32_t crc_of(const std::string& s) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::unique_ptr<RarLzDecoder> make(int version, std::size_t window = 4 << 20) {
    auto r = RarLzDecoder::create(version, window);
    EXPECT_TRUE(r.ok());
    return r ? std::move(*r) : nullptr;
}

TEST(RarLz, RealEntriesMatchTheirCrc) {
    struct Case {
        const char* file;
        int method;  // a method the archive must hold, so the case tests what it says
        std::size_t entries;
    };
    const Case cases[] = {
        {"test_read_format_rar_compress_normal.rar", 0x33, 3},  // LZ
        {"test_read_format_rar_compress_best.rar", 0x35, 3},    // PPMd
        {"test_read_format_rar_filter.rar", 0x33, 1},           // x86 filter
        {"test_read_format_rar_multi_lzss_blocks.rar", 0x33, 1},
        {"test_read_format_rar_ppmd_lzss_conversion.rar", 0x35, 1},
        {"rar3-solid.rar", 0x33, 2},
        {"unicode.rar", 0x35, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto entries = walk(fixture(c.file));
        auto dec = make(29);
        std::size_t decoded = 0;
        bool saw_method = false;
        for (const Entry& e : entries) {
            if (e.dir || e.method == 0x30 || e.version != 29) continue;
            SCOPED_TRACE(e.name);
            const Decoded d = run(*dec, e.packed, e.size, e.solid);
            ASSERT_TRUE(d.status.ok()) << d.status.error().detail;
            EXPECT_EQ(d.out.size(), e.size);
            EXPECT_EQ(crc_of(d.out), e.crc);
            saw_method |= e.method == c.method;
            decoded++;
        }
        EXPECT_EQ(decoded, c.entries);
        EXPECT_TRUE(saw_method);
    }
}

// Input in pieces of a few bytes: the bit reader's refills and the
// filter's wait for its whole block fall everywhere.
TEST(RarLz, InputInSmallPiecesDecodesTheSame) {
    for (const char* file :
         {"test_read_format_rar_filter.rar", "test_read_format_rar_compress_best.rar"}) {
        SCOPED_TRACE(file);
        const Entry e = walk(fixture(file)).at(0);
        for (std::size_t piece : {1, 3, 7}) {
            auto dec = make(29);
            const Decoded d = run(*dec, e.packed, e.size, false, piece);
            ASSERT_TRUE(d.status.ok());
            EXPECT_EQ(crc_of(d.out), e.crc);
        }
    }
}

// Cut or altered data fails with a code (or at worst decodes to other
// bytes the CRC catches), never writes past the size, and a solid entry
// after a failed one fails too.
TEST(RarLz, DamagedDataFailsCleanly) {
    for (const char* file :
         {"test_read_format_rar_compress_normal.rar", "test_read_format_rar_compress_best.rar",
          "test_read_format_rar_filter.rar"}) {
        SCOPED_TRACE(file);
        const Entry e = walk(fixture(file)).at(0);
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{5}, e.packed.size() / 2,
                                e.packed.size() * 3 / 4}) {
            SCOPED_TRACE(cut);
            auto dec = make(29);
            const Decoded d = run(*dec, e.packed.substr(0, cut), e.size, false);
            ASSERT_FALSE(d.status.ok());
            EXPECT_TRUE(d.status.error().code == ErrorCode::Truncated ||
                        d.status.error().code == ErrorCode::CorruptData);
            EXPECT_LE(d.out.size(), e.size);
        }
        for (std::size_t at = 0; at < e.packed.size(); at += e.packed.size() / 23 + 1) {
            std::string bad = e.packed;
            bad[at] = static_cast<char>(bad[at] ^ 0x5A);
            auto dec = make(29);
            const Decoded d = run(*dec, bad, e.size, false);
            EXPECT_LE(d.out.size(), e.size);
            if (d.status.ok()) {
                EXPECT_EQ(d.out.size(), e.size);
            } else {
                EXPECT_NE(d.status.error().code, ErrorCode::Unspecified);
            }
        }
    }
    const auto pair = walk(fixture("rar3-solid.rar"));
    auto dec = make(29);
    EXPECT_FALSE(run(*dec, pair[0].packed.substr(0, 20), pair[0].size, false).status.ok());
    const Decoded next = run(*dec, pair[1].packed, pair[1].size, true);
    ASSERT_FALSE(next.status.ok());
    EXPECT_EQ(next.status.error().code, ErrorCode::CorruptData);
}

TEST(RarLz, CreateRefusesOtherVersionsAndLargeWindows) {
    struct Case {
        int version;
        std::size_t window;
        ErrorCode code;
    };
    for (const Case& c :
         {Case{15, 1 << 20, ErrorCode::UnsupportedMethod},
          Case{50, 1 << 20, ErrorCode::UnsupportedMethod}, Case{29, 0, ErrorCode::LimitExceeded},
          Case{29, (4 << 20) + 1, ErrorCode::LimitExceeded},
          Case{20, std::size_t{1} << 40, ErrorCode::LimitExceeded}}) {
        auto r = RarLzDecoder::create(c.version, c.window);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, c.code);
    }
}

// Writes bit streams MSB first, as RAR reads them.
class Bits {
public:
    void put(std::uint32_t v, unsigned n) {
        while (n-- > 0) {
            if (used_ % 8 == 0) bytes_.push_back('\0');
            if ((v >> n) & 1)
                bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> (used_ % 8)));
            used_++;
        }
    }
    // Code lengths through a table code that gives each of `bd` symbols 5 bits.
    void lengths(unsigned count, unsigned len) {
        for (unsigned i = 0; i < count; ++i) put(len, 5);
    }
    const std::string& data() const { return bytes_; }

private:
    std::string bytes_;
    unsigned used_ = 0;
};

// RAR 2.9 LZ tables where every main symbol has a 9-bit code equal to its
// number, distance slots 6 bits, low distances and lengths 5 bits.
Bits rar29_tables() {
    Bits b;
    b.put(0, 2);  // LZ, fresh tables
    for (int i = 0; i < 20; ++i) b.put(5, 4);
    b.lengths(299, 9);
    b.lengths(60, 6);
    b.lengths(17, 5);
    b.lengths(28, 5);
    return b;
}

TEST(RarLz, Rar29WrittenStreams) {
    {  // "abc", a match of 3 at distance 3, end of the entry
        Bits b = rar29_tables();
        for (char c : std::string("abc")) b.put(static_cast<unsigned char>(c), 9);
        b.put(271, 9);  // length 3
        b.put(2, 6);    // distance 3
        b.put(256, 9);
        b.put(0, 2);  // the entry ends, no new tables
        auto dec = make(29);
        const Decoded d = run(*dec, b.data(), 6, false);
        ASSERT_TRUE(d.status.ok());
        EXPECT_EQ(d.out, "abcabc");
    }
    {  // a distance reaching before the first byte
        Bits b = rar29_tables();
        b.put('a', 9);
        b.put(271, 9);
        b.put(5, 6);  // distance 7 or 8
        b.put(0, 1);
        auto dec = make(29);
        const Decoded d = run(*dec, b.data(), 4, false);
        ASSERT_FALSE(d.status.ok());
        EXPECT_EQ(d.status.error().code, ErrorCode::CorruptData);
    }
    {  // a filter whose program is not one of the standard ones
        Bits rec;
        rec.put(0x01, 6);    // filter number 1 (new)
        rec.put(0x00, 6);    // block starts here
        rec.put(0x110, 10);  // block length 16
        rec.put(0x05, 6);    // 5 bytes of program
        for (int i = 0; i < 5; ++i) rec.put(0x11 * (i + 1), 8);
        Bits b = rar29_tables();
        b.put('a', 9);
        b.put(257, 9);
        b.put(0xA0 | 6, 8);  // new filter, length given; record length follows
        b.put(static_cast<std::uint32_t>(rec.data().size() - 7), 8);
        for (char c : rec.data()) b.put(static_cast<unsigned char>(c), 8);
        auto dec = make(29);
        const Decoded d = run(*dec, b.data(), 20, false);
        ASSERT_FALSE(d.status.ok());
        EXPECT_EQ(d.status.error().code, ErrorCode::UnsupportedMethod);
    }
}

// RAR 2.0: tables of 19 table-code lengths, then LZ (298 + 48 + 28 codes,
// 9, 6 and 5 bits here) or audio (257 codes per channel, 9 bits here).
Bits rar20_tables(bool audio, unsigned channels = 1) {
    Bits b;
    b.put(audio ? 1 : 0, 1);
    b.put(0, 1);  // fresh tables
    if (audio) b.put(channels - 1, 2);
    for (int i = 0; i < 19; ++i) b.put(5, 4);
    if (audio) {
        b.lengths(257 * channels, 9);
    } else {
        b.lengths(298, 9);
        b.lengths(48, 6);
        b.lengths(28, 5);
    }
    return b;
}

void append(Bits& to, const Bits& from, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i)
        to.put((static_cast<unsigned char>(from.data()[i / 8]) >> (7 - i % 8)) & 1, 1);
}

TEST(RarLz, Rar20LzAudioAndSolid) {
    Bits b = rar20_tables(false);
    for (char c : std::string("abc")) b.put(static_cast<unsigned char>(c), 9);
    b.put(270, 9);  // length 3
    b.put(2, 6);    // distance 3
    b.put(256, 9);  // the last match again
    b.put(261, 9);  // length 2 at a short distance: 1 + 2
    b.put(2, 2);
    b.put(257, 9);  // the previous distance (3), length 1 + 2
    b.put(1, 5);
    b.put(269, 9);  // new tables: audio, two channels
    const Bits audio = rar20_tables(true, 2);
    append(b, audio, 2 + 2 + 19 * 4 + 257 * 2 * 5);
    // Deltas -1 and -2: while the predictor's weights are still zero each
    // channel counts up in its own steps.
    for (int i = 0; i < 10; ++i) {
        b.put(0xFF, 9);
        b.put(0xFE, 9);
    }
    std::string want = "abcabcabcabcab";
    for (int i = 1; i <= 10; ++i) {
        want += static_cast<char>(i);
        want += static_cast<char>(2 * i);
    }
    auto dec = make(20, 1 << 20);
    const Decoded d = run(*dec, b.data(), want.size(), false);
    ASSERT_TRUE(d.status.ok()) << d.status.error().detail;
    EXPECT_EQ(d.out, want);

    // The next solid entry goes on in audio mode with the same channels.
    Bits next;
    for (int i = 0; i < 3; ++i) {
        next.put(0xFF, 9);
        next.put(0xFE, 9);
    }
    const Decoded d2 = run(*dec, next.data(), 6, true);
    ASSERT_TRUE(d2.status.ok());
    EXPECT_EQ(d2.out, std::string("\x0B\x16\x0C\x18\x0D\x1A"));

    // Cut short, the same data fails as truncated.
    auto fresh = make(20, 1 << 20);
    const Decoded cut = run(*fresh, b.data().substr(0, b.data().size() - 6), want.size(), false);
    ASSERT_FALSE(cut.status.ok());
    EXPECT_EQ(cut.status.error().code, ErrorCode::Truncated);
}

}  // namespace
}  // namespace sorvik

namespace sorvik::rarlz {
namespace {

// The standard filters straight: parameters the data can hold either are
// refused or stay inside the filter memory (checked under the sanitizers),
// since no fixture or fuzz input carries the programs that select most of
// them; and the delta filter undoes differences taken channel by channel.
TEST(RarFilters, ParametersStayInBoundsAndDeltaUndoesDifferences) {
    std::vector<std::uint8_t> mem(kFilterMemory + 4);
    std::uint32_t seed = 1;
    for (auto& b : mem) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    const std::uint32_t sizes[] = {0,
                                   3,
                                   4,
                                   21,
                                   22,
                                   100,
                                   kFilterMemory / 2,
                                   kFilterMemory / 2 + 1,
                                   kFilterMemory,
                                   kFilterMemory + 1,
                                   0xFFFFFFFFu};
    const std::uint32_t firsts[] = {0, 1, 2, 3, 4, 7, 128, 129, 1024, 1025, 0xFFFFFFFFu};
    for (RarFilter f : {RarFilter::E8, RarFilter::E8E9, RarFilter::Itanium, RarFilter::Delta,
                        RarFilter::Rgb, RarFilter::Audio}) {
        for (std::uint32_t size : sizes) {
            for (std::uint32_t r0 : firsts) {
                for (std::uint32_t r1 : {0u, 2u, 3u}) {
                    const std::uint32_t r[7] = {r0, r1, 0, 0, size, 0, 0};
                    const long at = run_filter(f, mem.data(), size, r, 12345);
                    if (at >= 0) {
                        EXPECT_LE(static_cast<std::uint64_t>(at) + size, mem.size());
                    }
                }
            }
        }
    }

    const std::string plain = "0123456789abcdefghij";  // two channels
    std::vector<std::uint8_t> coded(kFilterMemory + 4);
    for (unsigned ch = 0; ch < 2; ++ch) {
        std::uint8_t prev = 0;
        std::size_t k = ch * (plain.size() / 2);
        for (std::size_t i = ch; i < plain.size(); i += 2) {
            coded[k++] = static_cast<std::uint8_t>(prev - static_cast<std::uint8_t>(plain[i]));
            prev = static_cast<std::uint8_t>(plain[i]);
        }
    }
    const auto n = static_cast<std::uint32_t>(plain.size());
    const std::uint32_t r[7] = {2, 0, 0, 0, n, 0, 0};
    const long at = run_filter(RarFilter::Delta, coded.data(), n, r, 0);
    ASSERT_GE(at, 0);
    EXPECT_EQ(std::string(coded.begin() + at, coded.begin() + at + n), plain);
    EXPECT_EQ(identify_filter(reinterpret_cast<const std::uint8_t*>(plain.data()), 29),
              RarFilter::None);
}

}  // namespace
}  // namespace sorvik::rarlz
