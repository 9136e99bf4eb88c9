/*
 * Decodes Enhanced Deflate from a pulled byte source into caller buffers, one read call at a time.
 * Compressed bytes go from the source into in_, then least significant bit first into the 64-bit
 * bitbuf_ through refill, and bits and decode consume them from there. read drives a state
 * machine: read_header picks a block type and builds the Huffman tables or the stored length,
 * Codes turns symbols into literals or length/distance copies, and Stored passes bytes through.
 * Every output byte also enters the 64 KiB circular window_, and a copy cut short by a full output
 * buffer waits in copy_len_ and copy_dist_ for the next call.
 */
#include "engine/codec/deflate64.h"

#include <algorithm>
#include <string>
#include <utility>

namespace sorvik::codec {

namespace {

// Size of in_, the staging buffer that refill fills from the source; a larger or smaller value
// changes only how often the source is called.
constexpr std::size_t kInputBuffer = 65536;

// Base match length for each length symbol, indexed by symbol - 257; the last entry pairs with 16
// extra bits in kLengthExtra, so that symbol covers 3 up to 3 + 65535.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 3};
// Extra bits read after each length symbol, same indexing as kLengthBase; read passes 0 to bits,
// which then consumes nothing and answers 0.
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Base distance for each of the 32 distance symbols; base plus the extra bits from kDistExtra
// gives the distance, up to 49153 + 16383 = 65536, exactly the window size.
constexpr std::uint16_t kDistBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                         17,   25,   33,   49,    65,    97,    129,   193,
                                         257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                         4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
// Extra bits for each distance symbol, same indexing as kDistBase.
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Order in which a dynamic header sends the 3-bit lengths of the 19 code-length symbols;
// read_dynamic_tables stores the i-th value at lengths[kCodeLengthOrder[i]].
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// Builds the CorruptData error every malformed-stream path in this file returns, with a common
// message prefix.
Error bad(const char* what) {
    return fail(ErrorCode::CorruptData, "Deflate64",
                std::string("invalid Enhanced Deflate data: ") + what);
}

}  // namespace

// Builds a canonical code from one length per symbol (0 meaning unused). counts tallies codes per
// length, symbols lists used symbols sorted by length and then by symbol value, and fast maps the
// low kFastBits input bits to a symbol and length for every code of up to kFastBits bits. Answers
// false only for an over-subscribed set; decode finds the other failures.
bool Deflate64Decoder::Huffman::build(const std::uint8_t* lengths, unsigned n) {
    counts.fill(0);
    fast.fill(0);
    // lengths[s] must be below 16, since counts has 16 slots; both callers keep to that.
    for (unsigned s = 0; s < n; ++s) counts[lengths[s]]++;
    // Unused symbols must not take up code space in the checks below.
    counts[0] = 0;
    // Refuse over-subscribed codes; incomplete ones are allowed and fail
    // only when an unused code turns up.
    int left = 1;
    // Kraft check: left is the number of unused codes at each length. For lengths {1,1,1}, left is
    // 2 - 3 = -1 at length 1 and build fails; for {1,2,2} it ends at 0, a complete code.
    for (unsigned len = 1; len < 16; ++len) {
        left <<= 1;
        left -= counts[len];
        if (left < 0) return false;
    }
    std::array<std::uint16_t, 16> offs{};
    // offs[len] is where codes of that length start in symbols, the sum of counts for all shorter
    // lengths; e.g. counts[1] = 1 and counts[2] = 2 give offs[2] = 1 and offs[3] = 3.
    for (unsigned len = 1; len < 15; ++len) offs[len + 1] = offs[len] + counts[len];
    for (unsigned s = 0; s < n; ++s) {
        if (lengths[s] != 0) symbols[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
    }
    // Short codes go into the lookup table, indexed by their bit-reversed
    // code (Deflate sends codes most significant bit first).
    unsigned code = 0;
    unsigned index = 0;
    // Walks the canonical codes in order: within a length they count up from the first code, and
    // moving to the next length doubles the code (the shift below), which is how canonical Huffman
    // codes are assigned.
    for (unsigned len = 1; len <= kFastBits; ++len) {
        for (unsigned k = 0; k < counts[len]; ++k, ++code, ++index) {
            unsigned rev = 0;
            for (unsigned b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
            // Packs the symbol above a 4-bit length; the largest symbol, 287, gives 287 << 4 =
            // 4592, which fits in 16 bits.
            const auto entry = static_cast<std::uint16_t>((symbols[index] << 4) | len);
            // Fills every table slot whose low len bits equal the reversed code, since the bits
            // above the code belong to the next symbol; a 3-bit code with rev = 5 fills slots 5,
            // 13, 21 up to 509, 64 in all.
            for (unsigned fill = rev; fill < (1u << kFastBits); fill += 1u << len) {
                fast[fill] = entry;
            }
        }
        code <<= 1;
    }
    return true;
}

// window_ is value-initialised to zeros; read refuses distances beyond total_out_, so those zeros
// never reach the output.
Deflate64Decoder::Deflate64Decoder(Source source)
    : source_(std::move(source)), in_(kInputBuffer), window_(kWindow) {}

// Tops the bit buffer up a byte at a time while it holds at most 56 bits, so a byte always fits
// and a full refill leaves 57 to 64 bits. At the end of input it returns with whatever is
// buffered; only the source's own error fails.
Status Deflate64Decoder::refill() {
    while (bitcount_ <= 56) {
        if (in_pos_ == in_len_) {
            if (in_eof_) return {};
            auto got = source_(in_.data(), in_.size());
            if (!got) return std::move(got).error();
            in_pos_ = 0;
            // Clamps a count larger than the space offered, so in_len_ never passes in_.size().
            in_len_ = std::min(*got, in_.size());
            if (in_len_ == 0) {
                in_eof_ = true;
                return {};
            }
        }
        bitbuf_ |= static_cast<std::uint64_t>(in_[in_pos_++]) << bitcount_;
        bitcount_ += 8;
    }
    return {};
}

// Takes the next n bits (n up to 16 in this file), least significant first; fails only if
// refilling still leaves fewer than n bits, the end of the input.
Result<unsigned> Deflate64Decoder::bits(unsigned n) {
    if (bitcount_ < n) {
        if (auto st = refill(); !st) return std::move(st).error();
        if (bitcount_ < n) return bad("unexpected end of data");
    }
    const auto v = static_cast<unsigned>(bitbuf_ & ((1ull << n) - 1));
    bitbuf_ >>= n;
    bitcount_ -= n;
    return v;
}

// Decodes one symbol of h: codes up to kFastBits bits come from a single table lookup, longer ones
// from the bit-by-bit canonical walk. A code the table was never filled for (an incomplete code)
// falls to the walk and ends in the invalid-code error.
Result<unsigned> Deflate64Decoder::decode(const Huffman& h) {
    // 15 bits is the longest code, so after this refill the walk can only run short at the true
    // end of input.
    if (bitcount_ < 15) {
        if (auto st = refill(); !st) return std::move(st).error();
    }
    const std::uint16_t entry = h.fast[bitbuf_ & ((1u << Huffman::kFastBits) - 1)];
    const unsigned len = entry & 15u;
    if (len != 0) {
        // Near the end of input the lookup can hit bits that were never read; a code longer than
        // what is buffered means the data ran out.
        if (len > bitcount_) return bad("unexpected end of data");
        bitbuf_ >>= len;
        bitcount_ -= len;
        return static_cast<unsigned>(entry >> 4);
    }
    // A code longer than the table: walk the canonical code bit by bit.
    int code = 0;
    int first = 0;
    int index = 0;
    for (unsigned l = 1; l < 16; ++l) {
        if (l > bitcount_) return bad("unexpected end of data");
        // Canonical codes are compared most significant bit first, so each new input bit enters at
        // the bottom of code while code shifts up per length.
        code |= static_cast<int>((bitbuf_ >> (l - 1)) & 1u);
        const int count = h.counts[l];
        // code - first is this code's rank among the codes of length l; below count means it is
        // one of them, found at index plus that rank in symbols.
        if (code - first < count) {
            bitbuf_ >>= l;
            bitcount_ -= l;
            return static_cast<unsigned>(h.symbols[static_cast<std::size_t>(index + code - first)]);
        }
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return bad("invalid Huffman code");
}

// Reads a dynamic block header: counts of literal/length, distance and code-length codes, the
// code-length code itself, then the run-length coded lengths of both real codes, which go into
// lit_ and dist_.
Status Deflate64Decoder::read_dynamic_tables() {
    auto hlit = bits(5);
    if (!hlit) return std::move(hlit).error();
    auto hdist = bits(5);
    if (!hdist) return std::move(hdist).error();
    auto hclen = bits(4);
    if (!hclen) return std::move(hclen).error();
    const unsigned nlit = *hlit + 257;
    const unsigned ndist = *hdist + 1;
    const unsigned ncode = *hclen + 4;
    // Up to 32 distance codes are accepted (HDIST + 1 never exceeds 32), so no separate
    // distance-count check is needed; nlit + ndist stays within 286 + 32, inside lengths.
    if (nlit > 286) return bad("too many length or literal codes");

    std::uint8_t lengths[288 + 32] = {};
    for (unsigned i = 0; i < ncode; ++i) {
        auto v = bits(3);
        if (!v) return std::move(v).error();
        lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(*v);
    }
    Huffman lencode;
    if (!lencode.build(lengths, 19)) return bad("invalid code lengths set");

    // The same array is reused, so it is cleared of the code-length code's lengths before the
    // literal and distance lengths are read into it.
    std::fill(std::begin(lengths), std::end(lengths), std::uint8_t{0});
    unsigned i = 0;
    while (i < nlit + ndist) {
        auto sym = decode(lencode);
        if (!sym) return std::move(sym).error();
        if (*sym < 16) {
            lengths[i++] = static_cast<std::uint8_t>(*sym);
            continue;
        }
        std::uint8_t value = 0;
        unsigned repeat = 0;
        if (*sym == 16) {
            // Symbol 16 repeats the previous length, so it cannot come first.
            if (i == 0) return bad("invalid bit length repeat");
            value = lengths[i - 1];
            auto r = bits(2);
            if (!r) return std::move(r).error();
            repeat = 3 + *r;
        } else if (*sym == 17) {
            auto r = bits(3);
            if (!r) return std::move(r).error();
            repeat = 3 + *r;
        } else if (*sym == 18) {
            auto r = bits(7);
            if (!r) return std::move(r).error();
            repeat = 11 + *r;
        } else {
            return bad("invalid code lengths set");
        }
        // A repeat may cross from literal lengths into distance lengths but not past the end of
        // both; e.g. with nlit + ndist = 300 and i = 295, an 18 asking for 11 fails.
        if (i + repeat > nlit + ndist) return bad("invalid bit length repeat");
        while (repeat-- > 0) lengths[i++] = value;
    }
    // Without a code for symbol 256 a block could never end.
    if (lengths[256] == 0) return bad("missing end-of-block code");
    if (!lit_.build(lengths, nlit)) return bad("invalid literal/lengths set");
    if (!dist_.build(lengths + nlit, ndist)) return bad("invalid distances set");
    return {};
}

// Reads the 3-bit block header: bit 0 flags the last block, the next two bits the type. Each case
// sets state_ so read knows how to continue.
Status Deflate64Decoder::read_header() {
    auto head = bits(3);
    if (!head) return std::move(head).error();
    last_block_ = (*head & 1u) != 0;
    switch (*head >> 1) {
        case 0: {  // stored: skip to a byte boundary, then LEN and NLEN
            // Bits enter the buffer in whole bytes, so bitcount_ % 8 is the unread rest of the
            // current byte; dropping it aligns to a byte and leaves bitcount_ a multiple of 8.
            bitbuf_ >>= bitcount_ % 8;
            bitcount_ -= bitcount_ % 8;
            auto len = bits(16);
            if (!len) return std::move(len).error();
            auto nlen = bits(16);
            if (!nlen) return std::move(nlen).error();
            if ((*len ^ 0xFFFFu) != *nlen) return bad("invalid stored block lengths");
            stored_left_ = *len;
            state_ = State::Stored;
            return {};
        }
        case 1: {  // fixed codes
            // Fixed code lengths from the Deflate standard: 8 bits for literals 0 to 143, 9 for
            // 144 to 255, 7 for 256 to 279, 8 for 280 to 287; all 32 distance codes take 5 bits.
            std::uint8_t lengths[288];
            std::fill(lengths, lengths + 144, std::uint8_t{8});
            std::fill(lengths + 144, lengths + 256, std::uint8_t{9});
            std::fill(lengths + 256, lengths + 280, std::uint8_t{7});
            std::fill(lengths + 280, lengths + 288, std::uint8_t{8});
            lit_.build(lengths, 288);
            std::uint8_t dlengths[32];
            std::fill(dlengths, dlengths + 32, std::uint8_t{5});
            dist_.build(dlengths, 32);
            state_ = State::Codes;
            return {};
        }
        case 2:
            if (auto st = read_dynamic_tables(); !st) return st;
            state_ = State::Codes;
            return {};
        default:
            return bad("invalid block type");
    }
}

// Fills out with up to cap bytes. Each pass of the loop first finishes a pending copy, then
// advances the block state machine by one step. Answers fewer than cap bytes only when the final
// block has ended.
Result<std::size_t> Deflate64Decoder::read(unsigned char* out, std::size_t cap) {
    std::size_t n = 0;
    auto emit = [&](unsigned char b) {
        window_[wpos_] = b;
        // kWindow is a power of two, so the mask wraps the position; 65535 + 1 becomes 0.
        wpos_ = (wpos_ + 1) & (kWindow - 1);
        out[n++] = b;
        ++total_out_;
    };
    while (n < cap) {
        if (copy_len_ > 0) {
            // A copy longer than the room left is split across calls; copy_len_ keeps the rest.
            const std::size_t k = std::min(copy_len_, cap - n);
            for (std::size_t j = 0; j < k; ++j) {
                // Unsigned subtraction wraps but the mask still lands on the right slot: wpos_ = 2
                // and copy_dist_ = 5 give 65533. Copying byte by byte lets a distance shorter than
                // the length repeat bytes just written, so distance 1 and length 5 repeat the last
                // byte five times.
                emit(window_[(wpos_ - copy_dist_) & (kWindow - 1)]);
            }
            copy_len_ -= k;
            continue;
        }
        switch (state_) {
            case State::Done:
                return n;
            case State::Header:
                if (auto st = read_header(); !st) return std::move(st).error();
                break;
            case State::Stored: {
                if (stored_left_ == 0) {
                    state_ = last_block_ ? State::Done : State::Header;
                    break;
                }
                // Whole bytes still in the bit buffer come first.
                while (stored_left_ > 0 && n < cap && bitcount_ >= 8) {
                    // The stored header left bitcount_ a multiple of 8, so this loop empties the
                    // bit buffer completely before the direct copy below reads in_, keeping bytes
                    // in stream order.
                    emit(static_cast<unsigned char>(bitbuf_ & 0xFF));
                    bitbuf_ >>= 8;
                    bitcount_ -= 8;
                    --stored_left_;
                }
                // Copies straight from in_ past the bit buffer, which is empty at this point.
                while (stored_left_ > 0 && n < cap) {
                    if (in_pos_ == in_len_) {
                        if (auto st = refill(); !st) return std::move(st).error();
                        // refill fetched new input into the bit buffer rather than in_; nothing
                        // arriving means the stored block was cut short.
                        if (bitcount_ == 0) return bad("unexpected end of data");
                        break;  // the refill went into the bit buffer
                    }
                    emit(in_[in_pos_++]);
                    --stored_left_;
                }
                break;
            }
            case State::Codes: {
                auto sym = decode(lit_);
                if (!sym) return std::move(sym).error();
                if (*sym < 256) {
                    emit(static_cast<unsigned char>(*sym));
                    break;
                }
                if (*sym == 256) {
                    state_ = last_block_ ? State::Done : State::Header;
                    break;
                }
                // Symbols 286 and 287 exist in the fixed code but have no length entry, so they
                // are rejected here.
                const unsigned lsym = *sym - 257;
                if (lsym >= 29) return bad("invalid literal/length code");
                auto lextra = bits(kLengthExtra[lsym]);
                if (!lextra) return std::move(lextra).error();
                auto dsym = decode(dist_);
                if (!dsym) return std::move(dsym).error();
                if (*dsym >= 32) return bad("invalid distance code");
                auto dextra = bits(kDistExtra[*dsym]);
                if (!dextra) return std::move(dextra).error();
                const std::size_t dist = kDistBase[*dsym] + std::size_t{*dextra};
                // A distance reaching before the first output byte would read window bytes never
                // written.
                if (dist > total_out_) return bad("invalid distance too far back");
                copy_len_ = kLengthBase[lsym] + std::size_t{*lextra};
                copy_dist_ = dist;
                break;
            }
        }
    }
    return n;
}

}  // namespace sorvik::codec
