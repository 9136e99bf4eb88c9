/*
 * Reads the start header to find the next header, then walks an uncompressed header's pack info
 * and the first folder's coders, bind pairs, packed-stream indices and unpack sizes into a Probe.
 * A Cursor over the archive bytes keeps the position and raises its bad flag on any read past the
 * end instead of throwing. probe_7z returns early with ok still false at any unexpected property
 * byte, and sets ok only when no read ran out of bytes.
 */
#include "sevenz_probe.h"

#include <cstring>

namespace sorvik::test {

namespace {

struct Cursor {
    const std::string& s;
    std::size_t pos;
    bool bad = false;

    unsigned byte() {
        if (pos >= s.size()) {
            bad = true;
            return 0;
        }
        return static_cast<unsigned char>(s[pos++]);
    }
    // Each leading 1 bit of the first byte adds one more little-endian byte, and the first 0 bit's
    // lower bits become the high part: 0x81 0x23 stops at mask 0x40 with value 0x23 and high 1,
    // giving 0x123.
    std::uint64_t number() {
        const unsigned first = byte();
        unsigned mask = 0x80;
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) {
                const std::uint64_t high = first & (mask - 1u);
                return value | (high << (8 * i));
            }
            value |= static_cast<std::uint64_t>(byte()) << (8 * i);
            mask >>= 1;
        }
        return value;
    }
    std::string bytes(std::size_t n) {
        if (pos + n > s.size()) {
            bad = true;
            return {};
        }
        std::string r = s.substr(pos, n);
        pos += n;
        return r;
    }
};

std::uint64_t le64(const std::string& s, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

}  // namespace

Probe probe_7z(const std::string& a) {
    Probe p;
    if (a.size() < 32 || a.compare(0, 2, "7z") != 0) return p;
    // The next-header offset at byte 12 counts from the end of the 32-byte start header.
    Cursor c{a, 32 + static_cast<std::size_t>(le64(a, 12))};
    // These are the Header, MainStreamsInfo and PackInfo property ids, in that order.
    if (c.byte() != 0x01 || c.byte() != 0x04 || c.byte() != 0x06) return p;
    const std::uint64_t pack_pos = c.number();
    const std::uint64_t num_packed = c.number();
    if (c.byte() != 0x09) return p;
    std::uint64_t at = 32 + pack_pos;
    for (std::uint64_t i = 0; i < num_packed; ++i) {
        const std::uint64_t size = c.number();
        if (at + size > a.size()) return p;
        p.packed.push_back(a.substr(at, size));
        at += size;
    }
    unsigned id = c.byte();
    if (id == 0x0A) return p;  // pack CRCs: not written by 7zz here
    if (id != 0x00 || c.byte() != 0x07 || c.byte() != 0x0B) return p;
    c.number();  // folders: only the first is read
    c.byte();    // not external
    const std::uint64_t num_coders = c.number();
    unsigned total_in = 0;
    unsigned total_out = 0;
    for (std::uint64_t i = 0; i < num_coders; ++i) {
        const unsigned flags = c.byte();
        ProbeCoder coder;
        coder.id = c.bytes(flags & 0x0F);
        if (flags & 0x10) {
            coder.in_count = static_cast<unsigned>(c.number());
            coder.out_count = static_cast<unsigned>(c.number());
        }
        if (flags & 0x20) coder.props = c.bytes(c.number());
        total_in += coder.in_count;
        total_out += coder.out_count;
        p.coders.push_back(coder);
    }
    // A folder has one bind pair per out-stream except its final one.
    for (unsigned i = 0; i + 1 < total_out; ++i) {
        const auto in = static_cast<unsigned>(c.number());
        const auto out = static_cast<unsigned>(c.number());
        p.bind_pairs.emplace_back(in, out);
    }
    // Unbound in-streams are the packed ones; with just one, its index is implied rather than
    // stored.
    const unsigned n_packed = total_in - (total_out - 1);
    if (n_packed == 1) {
        for (unsigned i = 0; i < total_in; ++i) {
            bool bound = false;
            for (auto& bp : p.bind_pairs) bound = bound || bp.first == i;
            if (!bound) p.packed_in.push_back(i);
        }
    } else {
        for (unsigned i = 0; i < n_packed; ++i)
            p.packed_in.push_back(static_cast<unsigned>(c.number()));
    }
    if (c.byte() != 0x0C) return p;
    for (unsigned i = 0; i < total_out; ++i) p.unpack_sizes.push_back(c.number());
    p.ok = !c.bad;
    return p;
}

}  // namespace sorvik::test
