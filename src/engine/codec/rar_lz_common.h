// Pieces the RAR 2.0 and RAR 2.9 decoders share: the packed input read MSB
// first, canonical Huffman tables, and the sliding window that output passes
// through. Internal to the codec library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "engine/codec/rar_lz_decoder.h"

namespace sorvik::rarlz {

// Packed input in a buffer refilled from the source. Reads run up to
// kPad bytes past the data without a check (the padding is zero); callers
// call `refill_if_needed()` once per symbol, which also notes when the
// reading went past the end of the data (`overrun()`).
class BitInput {
public:
    static constexpr std::size_t kChunk = 1 << 16;
    static constexpr std::size_t kPad = 64;

    void reset(const RarPackedSource* src) {
        src_ = src;
        buf_.resize(kChunk * 2 + kPad);
        len_ = 0;
        addr_ = 0;
        bit_ = 0;
        eof_ = false;
        overrun_ = false;
        error_.reset();
        border_ = 0;
    }

    // Keeps at least kPad - 16 bytes ahead of the read position in the
    // buffer while the source has them.
    bool refill_if_needed() {
        if (addr_ <= border_) return true;
        return refill();
    }
    bool refill() {
        if (!eof_ && !error_) {
            if (addr_ > 0) {
                const std::size_t keep = len_ > addr_ ? len_ - addr_ : 0;
                std::memmove(buf_.data(), buf_.data() + addr_, keep);
                len_ = keep;
                addr_ = 0;
            }
            while (!eof_ && len_ < kChunk) {
                auto got = (*src_)(buf_.data() + len_, kChunk * 2 - len_);
                if (!got) {
                    error_ = std::move(got).error();
                    eof_ = true;
                    break;
                }
                if (*got == 0) {
                    eof_ = true;
                    break;
                }
                len_ += std::min(*got, kChunk * 2 - len_);
            }
        }
        std::memset(buf_.data() + len_, 0, kPad);
        // Near the end of the data every symbol checks again.
        border_ = eof_ ? len_ : len_ - (kPad - 16);
        if (addr_ > len_ || (addr_ == len_ && bit_ != 0)) overrun_ = true;
        return !overrun_;
    }

    // The next 16 bits, MSB first.
    std::uint32_t peek16() const {
        const unsigned char* p = buf_.data() + addr_;
        const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        return (v >> (8 - bit_)) & 0xFFFF;
    }
    void skip(unsigned n) {
        bit_ += n;
        addr_ += bit_ >> 3;
        bit_ &= 7;
    }
    std::uint32_t bits(unsigned n) {  // n <= 16
        const std::uint32_t v = peek16() >> (16 - n);
        skip(n);
        return v;
    }
    void align() {
        if (bit_ != 0) {
            bit_ = 0;
            addr_++;
        }
    }
    // A whole byte at a byte boundary (PPM blocks read the stream this way).
    unsigned byte() {
        if (addr_ > border_) refill();
        if (addr_ >= len_) {
            overrun_ = true;
            return 0;
        }
        return buf_[addr_++];
    }

    bool overrun() const { return overrun_; }
    bool empty() const { return eof_ && len_ == 0; }
    // Whether `n` more bytes of data follow the read position.
    bool has_bytes(std::size_t n) {
        if (addr_ + n > len_) refill();
        return addr_ + n <= len_;
    }
    // The source's own failure, if it failed.
    std::optional<Error>& source_error() { return error_; }

private:
    const RarPackedSource* src_ = nullptr;
    std::vector<unsigned char> buf_;
    std::size_t len_ = 0;
    std::size_t addr_ = 0;
    unsigned bit_ = 0;
    std::size_t border_ = 0;
    bool eof_ = false;
    bool overrun_ = false;
    std::optional<Error> error_;
};

// A canonical Huffman code of up to 15-bit lengths, decoded from the 16
// bits ahead: a 10-bit table for the short codes, limits for the rest.
// Bit patterns no code covers decode as -1.
template <unsigned N>
class Huffman {
public:
    static constexpr unsigned kQuickBits = 10;

    // False for lengths that oversubscribe the code space.
    bool build(const std::uint8_t* lengths) {
        std::array<unsigned, 17> count{};
        for (unsigned i = 0; i < N; ++i) count[lengths[i] & 15]++;
        count[0] = 0;
        std::uint32_t start = 0;
        std::array<unsigned, 17> next{};
        unsigned pos = 0;
        limit_[0] = 0;
        for (unsigned l = 1; l <= 15; ++l) {
            start += count[l] << (16 - l);
            if (start > 0x10000) return false;
            limit_[l] = start;
            first_[l] = pos;
            next[l] = pos;
            pos += count[l];
        }
        limit_[16] = 0x10000;  // past the last length: nothing decodes
        for (unsigned i = 0; i < N; ++i) {
            const unsigned l = lengths[i] & 15;
            if (l != 0) syms_[next[l]++] = static_cast<std::uint16_t>(i);
        }
        top_ = start;
        for (unsigned i = 0; i < (1u << kQuickBits); ++i) {
            const std::uint32_t bf = i << (16 - kQuickBits);
            unsigned l = 1;
            while (l <= kQuickBits && bf >= limit_[l]) ++l;
            if (l <= kQuickBits) {
                const unsigned idx = first_[l] + ((bf - limit_[l - 1]) >> (16 - l));
                quick_[i] = static_cast<std::uint16_t>((syms_[idx] << 4) | l);
            } else {
                quick_[i] = 0;
            }
        }
        return true;
    }

    int decode(BitInput& in) const {
        const std::uint32_t bf = in.peek16();
        const std::uint16_t q = quick_[bf >> (16 - kQuickBits)];
        if (q != 0) {
            in.skip(q & 15);
            return q >> 4;
        }
        if (bf >= top_) return -1;
        unsigned l = kQuickBits + 1;
        while (bf >= limit_[l]) ++l;
        in.skip(l);
        return syms_[first_[l] + ((bf - limit_[l - 1]) >> (16 - l))];
    }

private:
    std::array<std::uint32_t, 17> limit_{};
    std::array<unsigned, 17> first_{};
    std::uint32_t top_ = 0;
    std::array<std::uint16_t, N> syms_{};
    std::array<std::uint16_t, 1u << kQuickBits> quick_{};
};

// Match lengths and distances shared by both formats.
inline constexpr std::uint8_t kLenBase[28] = {0,  1,  2,  3,   4,   5,   6,   7,  8,  10,
                                              12, 14, 16, 20,  24,  28,  32,  40, 48, 56,
                                              64, 80, 96, 112, 128, 160, 192, 224};
inline constexpr std::uint8_t kLenBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                              2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
inline constexpr std::uint8_t kShortDistBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
inline constexpr std::uint8_t kShortDistBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

// Distance slots: 4 of 0 extra bits, 2 each of 1..15, 14 of 16 and 12 of
// 18 (RAR 2.0 uses the first 48).
struct DistSlots {
    std::array<std::uint32_t, 60> base{};
    std::array<std::uint8_t, 60> bits{};
    constexpr DistSlots() {
        constexpr std::uint8_t counts[19] = {4, 2, 2, 2, 2, 2, 2,  2, 2, 2,
                                             2, 2, 2, 2, 2, 2, 14, 0, 12};
        std::uint32_t dist = 0;
        unsigned slot = 0;
        for (unsigned b = 0; b < 19; ++b) {
            for (unsigned k = 0; k < counts[b]; ++k, ++slot) {
                base[slot] = dist;
                bits[slot] = static_cast<std::uint8_t>(b);
                dist += 1u << b;
            }
        }
    }
};
inline constexpr DistSlots kDist{};

// The sliding window. Positions are absolute byte counts since the first
// entry of a solid set; the buffer holds the last `size()` of them.
class Window {
public:
    // Allocates (or, for a solid set that asks for more, grows) the window
    // to a power of two of at least `want` bytes, and at least 1 MiB so a
    // filter block (up to 256 KiB) always fits beside the output still to
    // be written, whatever smaller dictionary the header states.
    bool ensure(std::size_t want) {
        std::size_t size = 1 << 20;
        while (size < want) size <<= 1;
        if (size <= size_) return true;
        // Not cleared: no match reaches before the first byte written.
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        const std::uint64_t keep = std::min<std::uint64_t>(pos, size_);
        for (std::uint64_t p = pos - keep; p < pos; ++p) grown[p & (size - 1)] = buf_[p & mask];
        buf_ = std::move(grown);
        size_ = size;
        mask = size - 1;
        data = buf_.get();
        return true;
    }
    std::size_t size() const { return size_; }

    // Copies a match; the caller checked `dist <= pos` and `dist <= size()`.
    void copy(std::uint32_t dist, std::uint32_t len) {
        std::size_t dst = pos & mask;
        std::size_t src = (pos - dist) & mask;
        pos += len;
        if (dst + len <= mask && src + len <= mask) {
            std::uint8_t* d = data + dst;
            const std::uint8_t* s = data + src;
            if (dist >= len) {
                std::memcpy(d, s, len);
            } else if (dist >= 8) {
                // Overlapping, but each 8-byte step reads only bytes written before it.
                std::uint32_t i = 0;
                for (; i + 8 <= len; i += 8) std::memcpy(d + i, s + i, 8);
                for (; i < len; ++i) d[i] = s[i];
            } else {
                for (std::uint32_t i = 0; i < len; ++i) d[i] = s[i];
            }
        } else {
            for (std::uint32_t i = 0; i < len; ++i) {
                data[dst] = data[src];
                dst = (dst + 1) & mask;
                src = (src + 1) & mask;
            }
        }
    }
    void put(std::uint8_t b) { data[pos++ & mask] = b; }

    std::uint8_t* data = nullptr;
    std::size_t mask = 0;
    std::uint64_t pos = 0;

private:
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t size_ = 0;
};

inline Error corrupt(const char* what) {
    return fail(ErrorCode::CorruptData).with_detail(what);
}

}  // namespace sorvik::rarlz
