/*
 * Undoes the standard RAR 2.9 filters natively instead of running their VM programs.
 * identify_filter matches a program's length and CRC-32 against a fixed table, and run_filter
 * sends the matched filter to one routine working on the block the caller copied to the start of
 * mem. The x86 and IA-64 routines rewrite the block where it lies and answer offset 0. Delta, rgb
 * and audio read the first half and write the restored bytes to mem[size, 2*size), answering size.
 * Every routine answers -1 for parameters it refuses, before touching memory.
 */
#include "engine/codec/rar_filters.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace sorvik::rarlz {

namespace {

// Little-endian 32-bit read and write, whatever the host byte order.
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// x86 CALL (E8) and JMP (E9) targets stored relative to the instruction
// again after the writer made them absolute within a 16 MiB file.
long x86(std::uint8_t* mem, std::uint32_t size, std::uint32_t file_offset, bool e9) {
    // One operand needs at least four bytes; kFileSize is the 16 MiB range the writer's absolute
    // targets lie in.
    if (size > kFilterMemory || size < 4) return -1;
    constexpr std::uint32_t kFileSize = 0x1000000;
    // Stops four bytes short so the operand after an opcode always lies inside the block; a match
    // skips its operand, so operand bytes are never taken for an opcode.
    for (std::uint32_t pos = 0; pos < size - 4;) {
        const std::uint8_t b = mem[pos++];
        if (b != 0xE8 && !(e9 && b == 0xE9)) continue;
        // offset is the operand's position in the entry. Example: file_offset 0x1000 and an E8 at
        // pos 0 give offset 0x1001, and a stored 0x5000, being below kFileSize, becomes 0x3FFF. A
        // negative value is raised by kFileSize only when adding offset makes it non-negative;
        // anything else stays as stored.
        const std::uint32_t offset = pos + file_offset;
        const std::uint32_t addr = get32(mem + pos);
        if (addr & 0x80000000u) {
            if (((addr + offset) & 0x80000000u) == 0) put32(mem + pos, addr + kFileSize);
        } else if ((addr - kFileSize) & 0x80000000u) {
            put32(mem + pos, addr - offset);
        }
        pos += 4;
    }
    return 0;
}

// Reads count bits (from 1 up, with pos & 7 plus count at most 32) starting at bit pos, counted
// from bit 0 of byte 0.
std::uint32_t get_bits(const std::uint8_t* p, unsigned pos, unsigned count) {
    const std::uint32_t v = get32(p + pos / 8) >> (pos & 7);
    return v & (0xFFFFFFFFu >> (32 - count));
}
void set_bits(std::uint8_t* p, std::uint32_t v, unsigned pos, unsigned count) {
    p += pos / 8;
    const unsigned shift = pos & 7;
    // keep clears the field's bits. Shifting it right a byte per step, with ones filling the top,
    // lines the same mask up with each of the four bytes written.
    std::uint32_t keep = ~((0xFFFFFFFFu >> (32 - count)) << shift);
    v <<= shift;
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>((p[i] & keep) | v);
        keep = (keep >> 8) | 0xFF000000u;
        v >>= 8;
    }
}

// IA-64 bundles: the 20-bit immediates of branch slots made relative again.
long itanium(std::uint8_t* mem, std::uint32_t size, std::uint32_t file_offset) {
    // Bundles are 16 bytes, and the loop visits only those that start more than 21 bytes before
    // the end.
    if (size > kFilterMemory || size < 21) return -1;
    static constexpr std::uint8_t kMasks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
    // bundle counts 16-byte bundles from the start of the entry, so it keeps pace with pos.
    std::uint32_t bundle = file_offset >> 4;
    for (std::uint32_t pos = 0; pos < size - 21; pos += 16, ++bundle) {
        std::uint8_t* d = mem + pos;
        // The low five bits are the template; only templates 0x10 to 0x1F are handled, and kMasks,
        // indexed by their low four bits, chooses which of the three slots are examined.
        const int tmpl = (d[0] & 0x1F) - 0x10;
        if (tmpl < 0) continue;
        const std::uint8_t mask = kMasks[tmpl];
        for (unsigned slot = 0; slot <= 2; ++slot) {
            if ((mask & (1u << slot)) == 0) continue;
            // Slots are 41 bits each after the 5-bit template. A slot whose 4 bits at offset 37
            // equal 5 has its 20-bit field at offset 13 made relative to this bundle, wrapping
            // modulo 2^20.
            const unsigned start = slot * 41 + 5;
            if (get_bits(d, start + 37, 4) == 5) {
                const std::uint32_t off = get_bits(d, start + 13, 20);
                set_bits(d, (off - bundle) & 0xFFFFF, start + 13, 20);
            }
        }
    }
    return 0;
}

// Bytes stored as differences, channel after channel.
long delta(std::uint8_t* mem, std::uint32_t size, std::uint32_t channels) {
    // The output occupies mem[size, 2*size), so size is capped at half the working memory.
    if (size > kFilterMemory / 2 || channels == 0 || channels > 1024) return -1;
    std::uint32_t src = 0;
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
        std::uint8_t prev = 0;
        // The input holds each channel's bytes contiguously and the output interleaves them.
        // Example: with size 4 and 2 channels, mem[0] and mem[1] become outputs 4 and 6, and
        // mem[2] and mem[3] become 5 and 7. Each output is the running prev minus the stored byte.
        for (std::uint32_t dst = size + ch; dst < 2 * size; dst += channels) {
            prev = static_cast<std::uint8_t>(prev - mem[src++]);
            mem[dst] = prev;
        }
    }
    return size;
}

// 24-bit pictures: each byte predicted from its left, upper and upper-left
// neighbours (Paeth), then green added back to red and blue.
long rgb(std::uint8_t* mem, std::uint32_t size, std::uint32_t width_reg, std::uint32_t pos_r) {
    // width is the row stride in bytes, the register minus 3; a register below 3 wraps to a huge
    // width that width > size refuses.
    const std::uint32_t width = width_reg - 3;
    if (size > kFilterMemory / 2 || size < 3 || width > size || pos_r > 2) return -1;
    const std::uint8_t* src = mem;
    std::uint8_t* dst = mem + size;
    for (std::uint32_t ch = 0; ch < 3; ++ch) {
        unsigned prev = 0;
        for (std::uint32_t i = ch; i < size; i += 3) {
            unsigned predicted = prev;
            // Only bytes with a full row above them, upper-left neighbour included, use Paeth;
            // earlier ones predict from the previous byte of the same channel. Example: a register
            // of 303 gives width 300, so byte 305 uses byte 5 as upper and byte 2 as upper-left.
            if (i >= width + 3) {
                const std::uint8_t* up = dst + i - width;
                const unsigned upper = up[0];
                const unsigned upper_left = *(up - 3);
                const int p = static_cast<int>(prev + upper - upper_left);
                const int pa = std::abs(p - static_cast<int>(prev));
                const int pb = std::abs(p - static_cast<int>(upper));
                const int pc = std::abs(p - static_cast<int>(upper_left));
                // Ties go to the left neighbour first, then to the upper one.
                if (pa <= pb && pa <= pc) {
                    predicted = prev;
                } else if (pb <= pc) {
                    predicted = upper;
                } else {
                    predicted = upper_left;
                }
            }
            prev = static_cast<std::uint8_t>(predicted - *src++);
            dst[i] = static_cast<std::uint8_t>(prev);
        }
    }
    // pos_r (0 to 2) places the start of each triple; the byte after it is green, which is added
    // back to the bytes at i and i + 2.
    for (std::uint32_t i = pos_r; i + 2 < size; i += 3) {
        const std::uint8_t g = dst[i + 1];
        dst[i] = static_cast<std::uint8_t>(dst[i] + g);
        dst[i + 2] = static_cast<std::uint8_t>(dst[i + 2] + g);
    }
    return size;
}

// Sound samples: an adaptive linear predictor per channel whose three
// weights follow the smallest recent error.
long audio(std::uint8_t* mem, std::uint32_t size, std::uint32_t channels) {
    // As in delta, the input holds each channel contiguously, while the output spaces a channel's
    // samples `channels` bytes apart.
    if (size > kFilterMemory / 2 || channels == 0 || channels > 128) return -1;
    const std::uint8_t* src = mem;
    std::uint8_t* dst = mem + size;
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
        unsigned prev_byte = 0;
        int prev_delta = 0;
        std::uint32_t dif[7] = {};
        int d1 = 0, d2 = 0, d3 = 0;
        int k1 = 0, k2 = 0, k3 = 0;
        std::uint32_t count = 0;
        for (std::uint32_t i = ch; i < size; i += channels, ++count) {
            d3 = d2;
            d2 = prev_delta - d1;
            d1 = prev_delta;
            // Predicts 8 times the next byte from the previous byte plus weighted terms for the
            // last delta (d1), its change (d2) and the change before that (d3). Unsigned
            // arithmetic wraps, and only the low byte of sum / 8 is kept.
            const std::uint32_t sum = 8 * prev_byte + static_cast<std::uint32_t>(k1 * d1) +
                                      static_cast<std::uint32_t>(k2 * d2) +
                                      static_cast<std::uint32_t>(k3 * d3);
            const unsigned cur = *src++;
            const unsigned predicted = static_cast<std::uint8_t>(((sum >> 3) & 0xFF) - cur);
            dst[i] = static_cast<std::uint8_t>(predicted);
            prev_delta = static_cast<std::int8_t>(predicted - prev_byte);
            prev_byte = predicted;
            // dif[0] sums the plain error; each odd or even entry sums the error with one of d1,
            // d2 or d3 subtracted or added, which measures how a one-step change of that weight
            // would have fared.
            const int d = static_cast<std::int8_t>(cur) * 8;
            dif[0] += std::abs(d);
            dif[1] += std::abs(d - d1);
            dif[2] += std::abs(d + d1);
            dif[3] += std::abs(d - d2);
            dif[4] += std::abs(d + d2);
            dif[5] += std::abs(d - d3);
            dif[6] += std::abs(d + d3);
            // Every 32 samples, starting with the first, the weights move one step toward the
            // smallest sum and all sums restart; when index 0 wins, the weights stay. Weights
            // remain within -17 to 16.
            if ((count & 0x1F) == 0) {
                std::uint32_t min_dif = dif[0];
                unsigned which = 0;
                dif[0] = 0;
                for (unsigned j = 1; j < 7; ++j) {
                    if (dif[j] < min_dif) {
                        min_dif = dif[j];
                        which = j;
                    }
                    dif[j] = 0;
                }
                switch (which) {
                    case 1:
                        if (k1 >= -16) k1--;
                        break;
                    case 2:
                        if (k1 < 16) k1++;
                        break;
                    case 3:
                        if (k2 >= -16) k2--;
                        break;
                    case 4:
                        if (k2 < 16) k2++;
                        break;
                    case 5:
                        if (k3 >= -16) k3--;
                        break;
                    case 6:
                        if (k3 < 16) k3++;
                        break;
                    default:
                        break;
                }
            }
        }
    }
    return size;
}

}  // namespace

RarFilter identify_filter(const std::uint8_t* code, std::size_t size) {
    struct Known {
        std::size_t size;
        std::uint32_t crc;
        RarFilter filter;
    };
    static constexpr Known kKnown[] = {
        {53, 0xAD576887u, RarFilter::E8},       {57, 0x3CD7E57Eu, RarFilter::E8E9},
        {120, 0x3769893Fu, RarFilter::Itanium}, {29, 0x0E06077Du, RarFilter::Delta},
        {149, 0x1C2C5DC8u, RarFilter::Rgb},     {216, 0xBC85E701u, RarFilter::Audio},
    };
    // The listed sizes are distinct, so the CRC-32 is computed at most once, and only for a
    // program of a listed length.
    for (const Known& k : kKnown) {
        if (k.size != size) continue;
        const auto crc = static_cast<std::uint32_t>(crc32(0L, code, static_cast<uInt>(size)));
        if (crc == k.crc) return k.filter;
    }
    return RarFilter::None;
}

long run_filter(RarFilter f, std::uint8_t* mem, std::uint32_t size, const std::uint32_t* r,
                std::uint32_t file_offset) {
    // Delta and audio take the channel count from r[0], and rgb takes the width register and the
    // red position from r[0] and r[1]; x86 and IA-64 use file_offset instead.
    switch (f) {
        case RarFilter::E8:
            return x86(mem, size, file_offset, false);
        case RarFilter::E8E9:
            return x86(mem, size, file_offset, true);
        case RarFilter::Itanium:
            return itanium(mem, size, file_offset);
        case RarFilter::Delta:
            return delta(mem, size, r[0]);
        case RarFilter::Rgb:
            return rgb(mem, size, r[0], r[1]);
        case RarFilter::Audio:
            return audio(mem, size, r[0]);
        case RarFilter::None:
            break;
    }
    // None, like any other value that matches no case, answers -1, the same as a refused
    // parameter.
    return -1;
}

}  // namespace sorvik::rarlz
