// RAR 5 LZ: blocks with a byte-aligned header (flags, check byte, size),
// optional Huffman tables (20 bit lengths coding 430 code lengths: 306 main
// symbols, 64 distance slots, 16 low distance bits, 44 length slots), then
// symbols: literals, matches, repeats of one of four recent distances, and
// filter records that transform a later range of the output.
#include "engine/rar/rar5_decoder.h"

#include <algorithm>
#include <cstring>

namespace sorvik::rar {

namespace {

// Packed input is read in chunks of up to 64 KiB. The kInputPad zero bytes kept after the valid
// data let peek load four bytes at any position up to the end without a bounds check.
constexpr std::size_t kInputChunk = 64 * 1024;
constexpr std::size_t kInputPad = 64;
// The four code length tables are read as one run of kTableSize (430) lengths and split in this
// order: main, distance slots, low distance bits, length slots.
constexpr unsigned kMainSize = 306, kDistSize = 64, kLowSize = 16, kRepSize = 44;
constexpr unsigned kTableSize = kMainSize + kDistSize + kLowSize + kRepSize;
// read_filter rejects longer filter blocks, so flush's filter_buf_ never needs more than twice
// this.
constexpr std::uint32_t kMaxFilterLength = 0x400000;
// Caps the filter queue; read_filter treats one more record as corrupt.
constexpr std::size_t kMaxFilters = 8192;
// Room kept free in the window beyond the bytes not yet written out: more
// than one symbol can add.
constexpr std::uint64_t kMargin = 64 * 1024;
// Output goes to the sink at most every 4 MiB of decoded bytes. The window target is never below 8
// MiB before chain_size trims it, and the first allocation is at most 1 MiB.
constexpr std::uint64_t kFlushChunk = 4 << 20;
constexpr std::uint64_t kMinWindow = 8 << 20;
constexpr std::uint64_t kFirstWindow = 1 << 20;

// Filter types as read from three bits; read_filter rejects any value above kArm.
enum FilterType : unsigned { kDelta = 0, kE8 = 1, kE8E9 = 2, kArm = 3 };

Error corrupt(const char* what) {
    Error e = fail(ErrorCode::CorruptData);
    e.detail = what;
    return e;
}

// Smallest power of two not below n, so mask_ can replace a modulo; 0 and 1 give 1, and 5 gives 8.
std::uint64_t pow2_at_least(std::uint64_t n) {
    std::uint64_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Scans for an E8 byte (and E9 when e9 is set) and rewrites the following little-endian 32-bit
// value. A value with its top bit set becomes value + 2^24 when adding offset clears that bit; a
// value below 2^24 has offset subtracted; others stay. With offset 0x100 a stored 0x150 becomes
// 0x50. The loop stops once fewer than five bytes remain, so an opcode in the last four bytes is
// left alone.
void filter_e8(unsigned char* d, std::uint32_t n, std::uint32_t file_offset, bool e9) {
    constexpr std::uint32_t kFileSize = 0x1000000;
    for (std::uint32_t i = 0; i + 4 < n;) {
        const unsigned char b = d[i++];
        if (b == 0xE8 || (e9 && b == 0xE9)) {
            // i already points past the opcode, so offset is the operand's position in the entry,
            // taken modulo 2^24.
            const std::uint32_t offset = (i + file_offset) % kFileSize;
            std::uint32_t addr = d[i] | (d[i + 1] << 8) | (d[i + 2] << 16) |
                                 (static_cast<std::uint32_t>(d[i + 3]) << 24);
            bool put = false;
            if (addr & 0x80000000u) {
                if (((addr + offset) & 0x80000000u) == 0) {
                    addr += kFileSize;
                    put = true;
                }
            } else if (((addr - kFileSize) & 0x80000000u) != 0) {
                addr -= offset;
                put = true;
            }
            if (put) {
                d[i] = static_cast<unsigned char>(addr);
                d[i + 1] = static_cast<unsigned char>(addr >> 8);
                d[i + 2] = static_cast<unsigned char>(addr >> 16);
                d[i + 3] = static_cast<unsigned char>(addr >> 24);
            }
            // The four operand bytes are skipped whether or not they were rewritten, so they are
            // never scanned as opcodes.
            i += 4;
        }
    }
}

// Only whole aligned 4-byte words are looked at. When the top byte is 0xEB, the low 24-bit field
// drops by the word's position in 4-byte units and wraps to 24 bits on store. At file_offset 0 and
// i 8, a field of 0x10 becomes 0x0E.
void filter_arm(unsigned char* d, std::uint32_t n, std::uint32_t file_offset) {
    for (std::uint32_t i = 0; i + 3 < n; i += 4) {
        if (d[i + 3] != 0xEB) continue;  // BL
        std::uint32_t offset = d[i] | (d[i + 1] << 8) | (d[i + 2] << 16);
        offset -= (file_offset + i) / 4;
        d[i] = static_cast<unsigned char>(offset);
        d[i + 1] = static_cast<unsigned char>(offset >> 8);
        d[i + 2] = static_cast<unsigned char>(offset >> 16);
    }
}

// Delta: the block holds each channel's differences one channel after
// another; the output interleaves the channels.
void filter_delta(const unsigned char* src, unsigned char* dst, std::uint32_t n,
                  unsigned channels) {
    // s reads src straight through, while i walks one channel's positions in dst. Each output byte
    // is the previous byte of its channel minus the stored one, modulo 256. With 2 channels and
    // src {1,2,3,4}, dst becomes {FF,FD,FD,F9}.
    std::uint32_t s = 0;
    for (unsigned c = 0; c < channels; ++c) {
        unsigned char prev = 0;
        for (std::uint32_t i = c; i < n; i += channels) {
            prev = static_cast<unsigned char>(prev - src[s++]);
            dst[i] = prev;
        }
    }
}

}  // namespace

// The buffer starts zeroed, so peeks past the valid data read zero bits.
Rar5Decoder::Rar5Decoder() : buf_(kInputChunk + kInputPad, 0) {}
Rar5Decoder::~Rar5Decoder() = default;

// Allocates the new window and copies in at most min(old size, new size) of the newest bytes. Each
// piece is cut where either window wraps. history_ moves to the oldest byte kept. Example: pos_
// 1.5 MiB, history_ 0, a 1 MiB window grown to 2 MiB: bytes 0.5–1.5 MiB are copied in two pieces,
// split at the old wrap point. On allocation failure the old window and sizes are unchanged.
Status Rar5Decoder::resize_window(std::uint64_t size) {
    std::unique_ptr<unsigned char[]> grown;
    try {
        grown = std::make_unique_for_overwrite<unsigned char[]>(size);
    } catch (const std::bad_alloc&) {
        return fail(ErrorCode::OutOfMemory);
    }
    // Keep what the old window holds at the same stream positions.
    std::uint64_t from = pos_ - std::min(pos_ - history_, std::min(wsize_, size));
    history_ = from;
    while (from < pos_) {
        const std::uint64_t a = from & mask_, b = from & (size - 1);
        const std::uint64_t n = std::min({pos_ - from, wsize_ - a, size - b});
        std::memcpy(grown.get() + b, window_.get() + a, static_cast<std::size_t>(n));
        from += n;
    }
    window_ = std::move(grown);
    wsize_ = size;
    mask_ = size - 1;
    return {};
}

// Example: a 128 KiB dictionary with chain_size 100 KiB gives max(128 KiB, 8 MiB) = 8 MiB. That is
// trimmed to 100 KiB + 128 KiB, raised to 256 KiB and kept at 256 KiB. The first window is then
// min(256 KiB, 1 MiB) = 256 KiB.
Status Rar5Decoder::prepare_window(std::uint64_t dictionary, std::uint64_t chain_size, bool solid) {
    if (dictionary > kRar5MaxDictionary) {
        Error e = fail(ErrorCode::LimitExceeded);
        e.detail = "dictionary " + std::to_string(dictionary);
        return e;
    }
    // The dictionary, and room for a filter's block; never more than the
    // bytes this run of entries makes. The window starts small and doubles
    // as the output grows (see grow_window): memory follows the bytes
    // decoded, never a size a header claims.
    std::uint64_t need = std::max(dictionary, kMinWindow);
    if (chain_size != kUnknownSize) need = std::min(need, chain_size + 2 * kMargin);
    need = pow2_at_least(std::max(need, 4 * kMargin));
    // A solid entry keeps the window and its history and only raises the target; grow_window
    // reaches it later.
    if (solid && window_) {
        max_wsize_ = std::max(max_wsize_, need);
        return {};
    }
    max_wsize_ = need;
    const std::uint64_t first = std::min(need, kFirstWindow);
    // A non-solid entry starts at pos_ 0 with history_ 0, so an existing window of suitable size
    // is reused without copying.
    if (window_ && wsize_ >= first && wsize_ <= need) return {};
    // A window larger than this chain needs is freed, so memory follows the new entry rather than
    // an earlier one.
    if (window_ && wsize_ > need) {
        window_.reset();
        wsize_ = 0;
    }
    if (!window_) {
        wsize_ = 0;
        mask_ = 0;
    }
    return resize_window(first);
}

// Doubles the window while it is below its full size and the output would
// otherwise wrap over history still in reach.
Status Rar5Decoder::grow_window() {
    // Doubling stops at max_wsize_. With pos_ 0 and a target of 8 MiB, a 1 MiB window grows to 2,
    // 4 and then 8 MiB in one call, since 4 MiB + 128 KiB exceeds 4 MiB.
    while (wsize_ < max_wsize_ && pos_ + kFlushChunk + 2 * kMargin > wsize_)
        if (auto r = resize_window(std::min(max_wsize_, wsize_ * 2)); !r) return r;
    return {};
}

// Reading past buf_len_ means the decoder consumed padding. Otherwise the unread bytes move to the
// front and base_ grows by the same amount, so base_ + in_pos_ keeps naming the same stream byte.
// in_bit_ stays valid because its byte is now buf_[0]. A source that returns 0 sets eof_; a source
// error is passed up.
Status Rar5Decoder::refill() {
    if (in_pos_ > buf_len_) return fail(ErrorCode::Truncated);
    const std::size_t left = buf_len_ - in_pos_;
    std::memmove(buf_.data(), buf_.data() + in_pos_, left);
    base_ += in_pos_;
    in_pos_ = 0;
    buf_len_ = left;
    while (!eof_ && buf_len_ < kInputChunk) {
        auto got = (*in_)(buf_.data() + buf_len_, kInputChunk - buf_len_);
        if (!got) return std::move(got).error();
        if (*got == 0) eof_ = true;
        buf_len_ += *got;
    }
    std::memset(buf_.data() + buf_len_, 0, kInputPad);
    return {};
}

// Loads four bytes big-endian from in_pos_, drops the in_bit_ bits already used and returns the
// top n bits; n must be at least 1. Example: bytes AB CD.., in_bit_ 4, n 8 gives 0xBC.
inline std::uint32_t Rar5Decoder::peek(unsigned n) const {
    const unsigned char* p = buf_.data() + in_pos_;
    const std::uint32_t v =
        (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    return (v << in_bit_) >> (32 - n);
}

// Whole bytes move into in_pos_ and only the remainder stays in in_bit_, keeping it in 0–7 as peek
// requires.
inline void Rar5Decoder::skip(unsigned n) {
    in_bit_ += n;
    in_pos_ += in_bit_ >> 3;
    in_bit_ &= 7;
}

// Longer reads are split into 16 bits and the rest, most significant first, because peek cannot
// serve more than 25 bits. n of 0 reads nothing.
std::uint32_t Rar5Decoder::bits(unsigned n) {
    if (n == 0) return 0;
    if (n > 16) {
        const std::uint32_t high = bits(16);
        return (high << (n - 16)) | bits(n - 16);
    }
    const std::uint32_t v = peek(n);
    skip(n);
    return v;
}

// Builds a canonical code: codes are numbered by increasing length, and symbols of equal length in
// index order. limit[len] is the first code beyond that length, left-aligned to 15 bits, so a
// 15-bit peek below limit[len] and not below the shorter limits has a code of length len. Lengths
// {1,2,2} give symbol 0 code 0 and symbols 1, 2 codes 10 and 11, with limit[1] 0x4000 and limit[2]
// 0x8000. Over-subscribed sets fail; incomplete ones pass.
bool Rar5Decoder::build(Huffman& h, const unsigned char* lengths, unsigned n) {
    unsigned count[16] = {};
    for (unsigned i = 0; i < n; ++i) ++count[lengths[i] & 15];
    count[0] = 0;
    std::uint32_t code = 0;
    unsigned index = 0;
    h.limit[0] = 0;
    for (unsigned len = 1; len < 16; ++len) {
        h.first_code[len] = code;
        h.first_index[len] = static_cast<std::uint16_t>(index);
        code += count[len];
        index += count[len];
        if (code > (1u << len)) return false;  // over-subscribed
        h.limit[len] = code << (15 - len);
        code <<= 1;
    }
    h.count = static_cast<std::uint16_t>(index);
    unsigned next[16];
    for (unsigned len = 1; len < 16; ++len) next[len] = h.first_index[len];
    for (unsigned i = 0; i < n; ++i)
        if (lengths[i]) h.symbols[next[lengths[i]]++] = static_cast<std::uint16_t>(i);
    // The quick table is indexed by the top 10 of the 15 peeked bits. q << 5 is the smallest
    // 15-bit value with that prefix, and a code of at most 10 bits covers every extension of it.
    // The entry stays 0 for longer codes and for unassigned codes, sending decode_symbol to the
    // slow path.
    for (std::uint32_t q = 0; q < (1u << 10); ++q) {
        const std::uint32_t v = q << 5;
        h.quick[q] = 0;
        for (unsigned len = 1; len <= 10; ++len) {
            if (v < h.limit[len]) {
                const std::uint32_t idx =
                    h.first_index[len] + ((v >> (15 - len)) - h.first_code[len]);
                if (idx < h.count)
                    h.quick[q] = static_cast<std::uint16_t>(h.symbols[idx] << 4 | len);
                break;
            }
        }
    }
    return true;
}

// The slow path tries lengths 11–15. A value at or past limit[15], or an index beyond the coded
// symbols, falls in unused code space and is reported as corrupt.
inline Result<unsigned> Rar5Decoder::decode_symbol(const Huffman& h) {
    const std::uint32_t v = peek(15);
    const std::uint16_t q = h.quick[v >> 5];
    if (q & 15) {
        skip(q & 15);
        return static_cast<unsigned>(q >> 4);
    }
    for (unsigned len = 11; len < 16; ++len) {
        if (v < h.limit[len]) {
            const std::uint32_t idx = h.first_index[len] + ((v >> (15 - len)) - h.first_code[len]);
            if (idx >= h.count) break;
            skip(len);
            return static_cast<unsigned>(h.symbols[idx]);
        }
    }
    return corrupt("Huffman code");
}

// Block headers start on a byte boundary, so a partial byte is dropped. Flags bits 3–4 hold the
// size byte count minus one (4 is rejected); bits 0–2 hold the bits used in the last byte minus
// one; 0x40 marks the last block; 0x80 says tables follow. The check byte is 0x5A XORed with the
// flags and the size bytes.
Status Rar5Decoder::read_block_header() {
    if (in_bit_) {
        ++in_pos_;
        in_bit_ = 0;
    }
    if (in_pos_ + 16 > buf_len_ && !eof_)
        if (auto r = refill(); !r) return r;
    if (in_pos_ + 2 > buf_len_) return fail(ErrorCode::Truncated);
    const unsigned flags = buf_[in_pos_];
    const unsigned check = buf_[in_pos_ + 1];
    const unsigned nbytes = ((flags >> 3) & 3) + 1;
    if (nbytes == 4) return corrupt("block header");
    if (in_pos_ + 2 + nbytes > buf_len_) return fail(ErrorCode::Truncated);
    std::uint32_t size = 0;
    for (unsigned i = 0; i < nbytes; ++i)
        size |= static_cast<std::uint32_t>(buf_[in_pos_ + 2 + i]) << (8 * i);
    const unsigned sum = (0x5A ^ flags ^ size ^ (size >> 8) ^ (size >> 16)) & 0xFF;
    if (sum != check) return corrupt("block header");
    in_pos_ += 2 + nbytes;
    const std::uint64_t start = base_ + in_pos_;
    // block_end_ is in bits. Size 100 and flags & 7 = 3 at byte 10 give (10 + 99) * 8 + 4 = 876:
    // 99 full bytes and 4 bits of the 100th. Size 0 ends the block where it begins.
    block_end_ = size == 0 ? start * 8 : (start + size - 1) * 8 + (flags & 7) + 1;
    last_block_ = (flags & 0x40) != 0;
    block_open_ = true;
    if (flags & 0x80) return read_tables();
    // Blocks without tables reuse the last ones read, including those of a previous solid entry.
    if (!tables_) return corrupt("no tables");
    return {};
}

// First come 20 four-bit lengths for the code that codes the table lengths. A 15 is followed by a
// 4-bit count: 0 means a real length of 15, and n means n + 2 zeros, so 15 then 3 gives five
// zeros. Runs are clipped at 20.
Status Rar5Decoder::read_tables() {
    if (in_pos_ + 1024 > buf_len_ && !eof_)
        if (auto r = refill(); !r) return r;
    unsigned char bl[20];
    for (unsigned i = 0; i < 20;) {
        const unsigned len = bits(4);
        if (len == 15) {
            unsigned zeros = bits(4);
            if (zeros == 0) {
                bl[i++] = 15;
            } else {
                for (zeros += 2; zeros > 0 && i < 20; --zeros) bl[i++] = 0;
            }
        } else {
            bl[i++] = static_cast<unsigned char>(len);
        }
    }
    Huffman bc;
    if (!build(bc, bl, 20)) return corrupt("tables");
    unsigned char t[kTableSize];
    // Symbols 0–15 are lengths. 16 and 17 repeat the previous length 3–10 or 11–138 times; 18 and
    // 19 write that many zeros. Runs are clipped at 430. The refill inside the loop is needed
    // because 430 symbols of up to 22 bits each can exceed the 1024 bytes fetched above.
    for (unsigned i = 0; i < kTableSize;) {
        if (in_pos_ + 16 > buf_len_) {
            if (!eof_) {
                if (auto r = refill(); !r) return r;
            } else if (in_pos_ > buf_len_) {
                return fail(ErrorCode::Truncated);
            }
        }
        auto sym = decode_symbol(bc);
        if (!sym) return std::move(sym).error();
        const unsigned n = *sym;
        if (n < 16) {
            t[i++] = static_cast<unsigned char>(n);
        } else if (n < 18) {
            unsigned count = n == 16 ? bits(3) + 3 : bits(7) + 11;
            if (i == 0) return corrupt("tables");
            for (; count > 0 && i < kTableSize; --count, ++i) t[i] = t[i - 1];
        } else {
            unsigned count = n == 18 ? bits(3) + 3 : bits(7) + 11;
            for (; count > 0 && i < kTableSize; --count) t[i++] = 0;
        }
    }
    if (eof_ && in_pos_ > buf_len_) return fail(ErrorCode::Truncated);
    if (!build(main_, t, kMainSize) || !build(dist_, t + kMainSize, kDistSize) ||
        !build(low_, t + kMainSize + kDistSize, kLowSize) ||
        !build(rep_, t + kMainSize + kDistSize + kLowSize, kRepSize))
        return corrupt("tables");
    tables_ = true;
    return {};
}

// Slots 0–7 give lengths 2–9. Higher slots take (4 | slot & 3) << lbits plus lbits extra bits:
// slot 8 gives 10–11, slot 11 gives 16–17, slot 12 gives 18–21.
std::uint32_t Rar5Decoder::slot_length(unsigned slot) {
    if (slot < 8) return 2 + slot;
    const unsigned lbits = slot / 4 - 1;
    return 2 + ((4 | (slot & 3)) << lbits) + bits(lbits);
}

// Start and length are each stored as a 2-bit byte count minus one, then that many bytes, low
// first; bits 01, 0x10, 0x02 give 528. The start counts from pos_ at the filter symbol. The queue
// must stay sorted by start because flush only looks at its front. Zero-length filters are
// dropped.
Status Rar5Decoder::read_filter() {
    auto data = [this] {
        const unsigned n = bits(2) + 1;
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) v |= bits(8) << (8 * i);
        return v;
    };
    const std::uint64_t start = pos_ + data();
    const std::uint32_t length = data();
    const unsigned type = bits(3);
    unsigned channels = 0;
    if (type == kDelta) channels = bits(5) + 1;
    if (type > kArm) return corrupt("filter type");
    if (length > kMaxFilterLength) return corrupt("filter length");
    if (length == 0) return {};
    if (filters_.size() >= kMaxFilters) return corrupt("filters");
    if (!filters_.empty() && start < filters_.back().start) return corrupt("filter order");
    filters_.push_back(Filter{start, length, type, channels});
    return {};
}

// Positions outside this entry (earlier solid entries) are clipped off. The rest goes to the sink
// in pieces split where the window wraps.
Status Rar5Decoder::emit(std::uint64_t from, std::uint64_t to) {
    from = std::max(from, file_start_);
    to = std::min(to, file_end_);
    while (from < to) {
        const std::uint64_t at = from & mask_;
        const std::uint64_t n = std::min(to - from, wsize_ - at);
        if (auto r = (*out_)(window_.get() + at, static_cast<std::size_t>(n)); !r) return r;
        from += n;
    }
    return {};
}

// Sends decoded bytes up to pos_ in order. Plain stretches go straight from the window. A filter's
// block is copied out, transformed and sent, and flushed_ jumps to its end. A block still being
// decoded stops a non-final flush, so it stays unsent in the window; a final flush cuts it at
// pos_.
Status Rar5Decoder::flush(bool final) {
    const std::uint64_t limit = pos_;
    while (flushed_ < limit) {
        if (filters_.empty()) {
            if (auto r = emit(flushed_, limit); !r) return r;
            flushed_ = limit;
            break;
        }
        const Filter f = filters_.front();
        if (f.start < flushed_) {  // overlaps output already written: dropped
            filters_.pop_front();
            continue;
        }
        if (flushed_ < f.start) {
            const std::uint64_t to = std::min(f.start, limit);
            if (auto r = emit(flushed_, to); !r) return r;
            flushed_ = to;
            continue;
        }
        std::uint64_t end = f.start + f.length;
        if (end > limit) {
            if (!final) break;
            end = limit;
        }
        const auto n = static_cast<std::uint32_t>(end - f.start);
        // Delta writes its result into the second half, so the buffer holds 2 * n bytes.
        if (filter_buf_.size() < 2 * static_cast<std::size_t>(n))
            filter_buf_.resize(2 * static_cast<std::size_t>(n));
        unsigned char* d = filter_buf_.data();
        for (std::uint32_t i = 0; i < n;) {
            const std::uint64_t at = (f.start + i) & mask_;
            const std::uint64_t take = std::min<std::uint64_t>(n - i, wsize_ - at);
            std::memcpy(d + i, window_.get() + at, static_cast<std::size_t>(take));
            i += static_cast<std::uint32_t>(take);
        }
        // Filters see positions relative to the entry's first byte, so an entry in a solid stream
        // transforms as if it stood alone.
        const auto file_offset = static_cast<std::uint32_t>(f.start - file_start_);
        const unsigned char* result = d;
        switch (f.type) {
            case kE8:
            case kE8E9:
                filter_e8(d, n, file_offset, f.type == kE8E9);
                break;
            case kArm:
                filter_arm(d, n, file_offset);
                break;
            default:
                filter_delta(d, d + n, n, f.channels);
                result = d + n;
                break;
        }
        // The filtered bytes go out; the window keeps the unfiltered ones,
        // which later matches refer to.
        const std::uint64_t from = std::max(f.start, file_start_);
        const std::uint64_t to = std::min(end, file_end_);
        if (from < to)
            if (auto r = (*out_)(result + (from - f.start), static_cast<std::size_t>(to - from));
                !r)
                return r;
        flushed_ = end;
        filters_.pop_front();
    }
    // Unsent bytes held for a pending filter, plus one symbol's margin, must fit in the window, or
    // new output would overwrite them.
    if (pos_ - flushed_ + kMargin > wsize_) return corrupt("filter beyond window");
    if (auto r = grow_window(); !r) return r;
    // The next flush comes after at most 4 MiB, and sooner when unsent bytes leave less room. With
    // an 8 MiB window and 1 MiB unsent, the limit is min(4 MiB, 8 MiB − 64 KiB − 1 MiB) = 4 MiB.
    flush_at_ = pos_ + std::min(kFlushChunk, wsize_ - kMargin - (pos_ - flushed_));
    // A window below its full size never wraps.
    if (wsize_ < max_wsize_) flush_at_ = std::min(flush_at_, wsize_ - 2 * kMargin);
    return {};
}

Status Rar5Decoder::run(const CancelFlag& cancel) {
    unsigned char* const w = window_.get();
    while (pos_ < file_end_) {
        // 32 bytes of lookahead cover any one symbol with its extra bits and codes, and any filter
        // record.
        if (in_pos_ + 32 > buf_len_) {
            if (!eof_) {
                if (auto r = refill(); !r) return r;
            }
            if (eof_ && in_pos_ > buf_len_) return fail(ErrorCode::Truncated);
        }
        // The input position is compared in bits. Once the last block is used up, decoding stops
        // even below file_end_; decode then reports Truncated if the size was known.
        if (!block_open_ || (base_ + in_pos_) * 8 + in_bit_ >= block_end_) {
            if (block_open_ && last_block_) break;
            if (auto r = read_block_header(); !r) return r;
            continue;
        }
        // Cancellation is checked only at flush points, about every 4 MiB of output.
        if (pos_ >= flush_at_) {
            if (auto r = flush(false); !r) return r;
            if (cancel.is_set()) return cancelled();
        }
        auto sym = decode_symbol(main_);
        if (!sym) return std::move(sym).error();
        const unsigned s = *sym;
        if (s < 256) {
            w[pos_ & mask_] = static_cast<unsigned char>(s);
            ++pos_;
            continue;
        }
        std::uint32_t length = 0;
        std::uint64_t dist = 0;
        // A new match. The length comes from slot s − 262. Distance slots 0–3 give 1–4; higher
        // slots give 1 + ((2 | slot & 1) << dbits) plus dbits extra bits, the low four of which
        // come from low_ once dbits reaches 4. Slot 9 gives 25–32; slot 12 gives 65–96 (one raw
        // bit, shifted by 4, plus a low symbol).
        if (s >= 262) {
            length = slot_length(s - 262);
            auto ds = decode_symbol(dist_);
            if (!ds) return std::move(ds).error();
            const unsigned slot = *ds;
            unsigned dbits = 0;
            if (slot < 4) {
                dist = 1 + slot;
            } else {
                dbits = slot / 2 - 1;
                dist = 1 + (static_cast<std::uint64_t>(2 | (slot & 1)) << dbits);
            }
            if (dbits > 0) {
                if (dbits >= 4) {
                    if (dbits > 4) dist += static_cast<std::uint64_t>(bits(dbits - 4)) << 4;
                    auto low = decode_symbol(low_);
                    if (!low) return std::move(low).error();
                    dist += *low;
                } else {
                    dist += bits(dbits);
                }
            }
            // Longer distances add to the length: +1 above 0x100, +2 above 0x2000, +3 above
            // 0x40000. Distance 0x3000 with slot length 2 gives 4.
            if (dist > 0x100) {
                ++length;
                if (dist > 0x2000) {
                    ++length;
                    if (dist > 0x40000) ++length;
                }
            }
            old_dist_[3] = old_dist_[2];
            old_dist_[2] = old_dist_[1];
            old_dist_[1] = old_dist_[0];
            old_dist_[0] = dist;
            last_length_ = length;
        } else if (s == 256) {
            if (auto r = read_filter(); !r) return r;
            continue;
        } else if (s == 257) {
            if (last_length_ == 0) continue;
            length = last_length_;
            dist = old_dist_[0];
        } else {
            const unsigned k = s - 258;
            dist = old_dist_[k];
            for (unsigned i = k; i > 0; --i) old_dist_[i] = old_dist_[i - 1];
            old_dist_[0] = dist;
            auto ls = decode_symbol(rep_);
            if (!ls) return std::move(ls).error();
            length = slot_length(*ls);
            last_length_ = length;
        }
        // The distance must reach only bytes the window still holds, counting earlier solid
        // entries back to history_.
        if (dist == 0 || dist > pos_ - history_ || dist > wsize_) return corrupt("distance");
        std::uint64_t src = pos_ - dist;
        const std::uint64_t at = pos_ & mask_, from = src & mask_;
        // A single memmove is used when the ranges do not overlap and neither wraps. Otherwise
        // bytes are copied one by one, so an overlap repeats a pattern: distance 1, length 5
        // writes the same byte five times.
        if (dist >= length && at + length <= wsize_ && from + length <= wsize_) {
            std::memmove(w + at, w + from, length);
        } else {
            for (std::uint32_t i = 0; i < length; ++i) w[(pos_ + i) & mask_] = w[(src + i) & mask_];
        }
        pos_ += length;
    }
    return {};
}

Status Rar5Decoder::decode(const PackedSource& in, std::uint64_t unpacked_size,
                           std::uint64_t dictionary, bool solid, std::uint64_t chain_size,
                           const UnpackedSink& out, const CancelFlag& cancel) {
    // sound_ is cleared until an entry completes, so a failure anywhere makes every following
    // solid entry fail here.
    if (solid && !sound_) return corrupt("solid stream broken before this entry");
    sound_ = false;
    if (!solid) {
        pos_ = flushed_ = history_ = 0;
        filters_.clear();
        tables_ = false;
        std::fill(std::begin(old_dist_), std::end(old_dist_), 0);
        last_length_ = 0;
    }
    if (auto r = prepare_window(dictionary, chain_size, solid); !r) return r;
    in_ = &in;
    out_ = &out;
    // Each entry's packed data is a separate stream of blocks, so input and block state restart
    // while pos_ and the model may carry over.
    buf_len_ = in_pos_ = 0;
    in_bit_ = 0;
    base_ = 0;
    eof_ = false;
    block_open_ = false;
    last_block_ = false;
    std::memset(buf_.data(), 0, buf_.size());
    file_start_ = pos_;
    // An unknown size makes file_end_ unreachable, so only the last block ends the loop.
    file_end_ = unpacked_size == kUnknownSize ? kUnknownSize : pos_ + unpacked_size;
    flushed_ = pos_;
    if (auto r = grow_window(); !r) return r;
    // Same flush point rule as at the end of flush, with no bytes unsent yet.
    flush_at_ = pos_ + std::min(kFlushChunk, wsize_ - kMargin);
    if (wsize_ < max_wsize_) flush_at_ = std::min(flush_at_, wsize_ - 2 * kMargin);
    Status ran = run(cancel);
    if (!ran) return ran;
    // The final flush applies any filter whose block is still open, cut at pos_.
    if (auto r = flush(true); !r) return r;
    if (unpacked_size != kUnknownSize && pos_ < file_end_) return fail(ErrorCode::Truncated);
    // Filters that start beyond this entry belong to no entry.
    while (!filters_.empty() && filters_.front().start < pos_) filters_.pop_front();
    sound_ = true;
    return {};
}

}  // namespace sorvik::rar
