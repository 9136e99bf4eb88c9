// PPMd variant I revision 1 as ZIP stores it (method 98).
//
// The model has to evolve exactly as the encoder's did, including when its
// memory runs out and it starts over or is cut down, so it keeps the
// encoder's memory layout: one block of `size` bytes addressed by 32-bit
// offsets, the text area growing up from the bottom, 12-byte units handed
// out from the top and from free lists of 38 size classes. Which block a
// request gets decides when memory runs out, so the allocator's every choice
// (free list order, gluing, the moves of the cut-down) follows the encoder's.
// Contexts, symbol states and free blocks live in those units:
//
//   context (12 bytes): u8 symbol count minus 1, u8 flags, u16 frequency
//                       total, u32 offset of the states, u32 offset of the
//                       suffix context. A context of one symbol keeps that
//                       state in place of the total and the states offset.
//   state (6 bytes):    u8 symbol, u8 frequency, u32 successor (a context,
//                       or a position in the text area not yet made one).
//   free block:         u32 stamp (all ones), u32 next block, u32 units.
//
// Context flags: 0x04 once its frequencies were halved, 0x08 when one of
// its symbols is 0x40 or above, 0x10 when the symbol that led to it is.
//
// Which symbols get decoded only steers the model; every model the input can
// reach is one the encoder can reach too. The input itself enters only
// through the range decoder, whose arithmetic is checked, and the few walks
// whose end the model's consistency alone guarantees are bounded as well, so
// damaged input ends in an error value.
#include "engine/codec/ppmd8_decoder.h"
#include "engine/codec/ppmd_shared.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvik::codec {

namespace {

constexpr unsigned kMinOrder = 2;
constexpr unsigned kMaxOrder = 16;
constexpr unsigned kUnit = 12;
constexpr unsigned kIndexes = 38;
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
constexpr std::uint32_t kTop = 1u << 24;
constexpr std::uint32_t kBot = 1u << 15;
constexpr std::uint32_t kEmptyNode = 0xFFFFFFFFu;
constexpr unsigned kRestoreRestart = 0;

constexpr std::uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                          0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

Error bad(const char* what) {
    return fail(ErrorCode::CorruptData, "PPMd", std::string("invalid PPMd data: ") + what);
}

struct See {
    std::uint16_t summ = 0;
    std::uint8_t shift = 0;
    std::uint8_t count = 0;

    void update() {
        if (shift < kPeriodBits && --count == 0) {
            summ = static_cast<std::uint16_t>(summ << 1);
            count = static_cast<std::uint8_t>(3u << shift++);
        }
    }
};

// Static tables shared by every model.
struct Tables {
    std::array<std::uint8_t, kIndexes> index_units{};
    std::array<std::uint8_t, 128> units_index{};
    // Binary contexts: the suffix's symbol count minus 1 -> column offset.
    std::array<std::uint8_t, 256> ns_to_bs{};
    // Symbol counts (and binary frequencies) -> row of the SEE and binary tables.
    std::array<std::uint8_t, 260> ns_to_index{};

    constexpr Tables() {
        unsigned k = 0;
        for (unsigned i = 0; i < kIndexes; ++i) {
            unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
            while (step--) units_index[k++] = static_cast<std::uint8_t>(i);
            index_units[i] = static_cast<std::uint8_t>(k);
        }
        ns_to_bs[0] = 0;
        ns_to_bs[1] = 2;
        for (unsigned i = 2; i < 11; ++i) ns_to_bs[i] = 4;
        for (unsigned i = 11; i < 256; ++i) ns_to_bs[i] = 6;
        for (unsigned i = 0; i < 5; ++i) ns_to_index[i] = static_cast<std::uint8_t>(i);
        unsigned m = 5;
        unsigned step = 1;
        for (unsigned i = 5; i < 260; ++i) {
            ns_to_index[i] = static_cast<std::uint8_t>(m);
            if (--step == 0) step = ++m - 4;
        }
    }
};

constexpr Tables kTables{};
// Binary frequencies stay under 197 and fit the 25 rows; counts of up to
// 255 symbols fit the 24 SEE rows.
static_assert(kTables.ns_to_index[195] < 25 && kTables.ns_to_index[256] - 3 < 24);

// Subbotin's carry-less range decoder: a 32-bit low bound beside the range,
// renormalised while the top byte is settled or the range falls below 2^15.
// The hot calls answer plain values; input that runs out or arithmetic that
// cannot come from a real encoder only sets `broken()`, checked once per
// symbol, and the decoder goes on with harmless values until then.
class RangeDecoder {
public:
    explicit RangeDecoder(Ppmd8Decoder::Source source) : in_(std::move(source)) {}

    Status start() {
        low_ = 0;
        code_ = 0;
        range_ = 0xFFFFFFFFu;
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | in_.byte();
        if (in_.broken()) return error();
        if (code_ == 0xFFFFFFFFu) return bad("bad stream start");
        return {};
    }

    // Scales the range to `total` and answers where the code falls in it.
    std::uint32_t threshold(std::uint32_t total) {
        range_ /= total;
        if (range_ == 0) {
            in_.set_broken();
            range_ = 1;
        }
        return code_ / range_;
    }
    void decode(std::uint32_t start, std::uint32_t size) {
        start *= range_;
        low_ += start;
        code_ -= start;
        range_ *= size;
        normalize();
    }
    // One binary decision with probability size0 / 2^14 for 0.
    unsigned bit(std::uint32_t size0) {
        range_ >>= 14;
        if (range_ == 0) {
            in_.set_broken();
            range_ = 1;
        }
        if (code_ / range_ < size0) {
            decode(0, size0);
            return 0;
        }
        decode(size0, (1u << 14) - size0);
        return 1;
    }

    bool broken() const { return in_.broken(); }
    Error error() {
        if (auto e = in_.take_source_error()) return std::move(*e);
        return in_.at_end() ? bad("the stream is truncated")
                            : bad("the range coder lost its range");
    }

private:
    void normalize() {
        for (;;) {
            if ((low_ ^ (low_ + range_)) >= kTop) {
                if (range_ >= kBot) return;
                range_ = (0u - low_) & (kBot - 1);
                if (range_ == 0) {
                    // Only damaged data gets here; a range of 1 ends the loop.
                    in_.set_broken();
                    range_ = 1;
                }
            }
            code_ = (code_ << 8) | in_.byte();
            range_ <<= 8;
            low_ <<= 8;
        }
    }

    PpmdInput in_;
    std::uint32_t low_ = 0;
    std::uint32_t range_ = 0;
    std::uint32_t code_ = 0;
};

class Model {
public:
    Model(unsigned max_order, std::uint32_t size, unsigned restore)
        : max_order_(max_order), size_(size), restore_(restore) {}

    bool allocate() {
        align_ = 4 - (size_ & 3);
        end_ = align_ + size_;
        // One spare unit past the end: nothing is kept there, but a walk that
        // reads a block's header at the very end stays inside the buffer.
        // Zeroed memory keeps every run identical.
        if (!mem_.allocate(std::size_t{end_} + kUnit)) return false;
        restart();
        dummy_see_.shift = kPeriodBits;
        dummy_see_.summ = 0;
        dummy_see_.count = 64;
        return true;
    }

    // Decodes one symbol: 0..255, -1 for the end marker, -2 for bad data
    // (the error then waits in `error_`).
    int decode_symbol(RangeDecoder& rc);
    Error take_error() { return std::move(error_); }
    // True once the model reached a state no encoder's model reaches.
    bool lost() const { return lost_; }

private:
    using Ref = std::uint32_t;

    // --- raw memory -------------------------------------------------------
    std::uint16_t u16(Ref at) const {
        std::uint16_t v;
        std::memcpy(&v, mem_.get() + at, 2);
        return v;
    }
    std::uint32_t u32(Ref at) const {
        std::uint32_t v;
        std::memcpy(&v, mem_.get() + at, 4);
        return v;
    }
    void set16(Ref at, unsigned v) {
        const auto x = static_cast<std::uint16_t>(v);
        std::memcpy(mem_.get() + at, &x, 2);
    }
    void set32(Ref at, std::uint32_t v) { std::memcpy(mem_.get() + at, &v, 4); }
    std::uint8_t& u8(Ref at) { return mem_[at]; }

    // Context fields.
    std::uint8_t& num_stats(Ref c) { return mem_[c]; }  // symbols minus 1
    std::uint8_t& flags(Ref c) { return mem_[c + 1]; }
    unsigned summ_freq(Ref c) const { return u16(c + 2); }
    void set_summ_freq(Ref c, unsigned v) { set16(c + 2, v); }
    Ref stats(Ref c) const { return u32(c + 4); }
    void set_stats(Ref c, Ref s) { set32(c + 4, s); }
    Ref suffix(Ref c) const { return u32(c + 8); }
    void set_suffix(Ref c, Ref s) { set32(c + 8, s); }
    static Ref one_state(Ref c) { return c + 2; }

    // State fields (6 bytes each).
    std::uint8_t& sym(Ref s) { return mem_[s]; }
    std::uint8_t& freq(Ref s) { return mem_[s + 1]; }
    Ref successor(Ref s) const { return u32(s + 2); }
    void set_successor(Ref s, Ref v) { set32(s + 2, v); }
    void copy_state(Ref dst, Ref src) { std::memmove(mem_.get() + dst, mem_.get() + src, 6); }
    void swap_states(Ref a, Ref b) {
        std::uint8_t t[6];
        std::memcpy(t, mem_.get() + a, 6);
        std::memmove(mem_.get() + a, mem_.get() + b, 6);
        std::memcpy(mem_.get() + b, t, 6);
    }
    // The state of `symbol` in multi-symbol context `c`, 0 if it has none
    // (which a consistent model never asks for).
    Ref find_state(Ref c, unsigned symbol) {
        Ref s = stats(c);
        for (unsigned n = num_stats(c) + 1u; n != 0; --n, s += 6)
            if (sym(s) == symbol) return s;
        return 0;
    }
    static unsigned high_flag(unsigned symbol) { return symbol >= 0x40 ? 0x08 : 0; }

    // Free block fields.
    std::uint32_t stamp(Ref n) const { return u32(n); }
    Ref next_node(Ref n) const { return u32(n + 4); }
    std::uint32_t node_units(Ref n) const { return u32(n + 8); }

    // --- allocator ---------------------------------------------------------
    static unsigned i2u(unsigned index) { return kTables.index_units[index]; }
    static unsigned u2i(unsigned units) { return kTables.units_index[units - 1]; }
    static std::uint32_t u2b(unsigned units) { return units * kUnit; }

    void insert_node(Ref node, unsigned index) {
        set32(node, kEmptyNode);
        set32(node + 4, free_[index]);
        set32(node + 8, i2u(index));
        free_[index] = node;
        stamps_[index]++;
    }
    Ref remove_node(unsigned index) {
        const Ref node = free_[index];
        free_[index] = next_node(node);
        stamps_[index]--;
        return node;
    }
    void split_block(Ref ptr, unsigned old_index, unsigned new_index) {
        const unsigned nu = i2u(old_index) - i2u(new_index);
        ptr += u2b(i2u(new_index));
        unsigned i = u2i(nu);
        if (i2u(i) != nu) {
            const unsigned k = i2u(--i);
            insert_node(ptr + u2b(k), nu - k - 1);
        }
        insert_node(ptr, i);
    }
    void glue_free_blocks();
    Ref alloc_units_rare(unsigned index);
    Ref alloc_units(unsigned index) {
        if (free_[index] != 0) return remove_node(index);
        const std::uint32_t bytes = u2b(i2u(index));
        if (bytes <= hi_unit_ - lo_unit_) {
            const Ref r = lo_unit_;
            lo_unit_ += bytes;
            return r;
        }
        return alloc_units_rare(index);
    }
    Ref alloc_context() {
        if (hi_unit_ != lo_unit_) return hi_unit_ -= kUnit;
        if (free_[0] != 0) return remove_node(0);
        return alloc_units_rare(0);
    }
    Ref shrink_units(Ref old_ptr, unsigned old_nu, unsigned new_nu) {
        const unsigned i0 = u2i(old_nu);
        const unsigned i1 = u2i(new_nu);
        if (i0 == i1) return old_ptr;
        if (free_[i1] != 0) {
            const Ref ptr = remove_node(i1);
            std::memmove(mem_.get() + ptr, mem_.get() + old_ptr, u2b(new_nu));
            insert_node(old_ptr, i0);
            return ptr;
        }
        split_block(old_ptr, i0, i1);
        return old_ptr;
    }
    void free_units(Ref ptr, unsigned nu) { insert_node(ptr, u2i(nu)); }
    // Frees one unit; the lowest unit of the area goes back to the text.
    void special_free_unit(Ref ptr) {
        if (ptr != units_start_) {
            insert_node(ptr, 0);
        } else {
            units_start_ += kUnit;
        }
    }
    // Moves a states block near the bottom of the area to a free block
    // higher up, so that the cut-down leaves the bottom free for the text.
    Ref move_units_up(Ref old_ptr, unsigned nu) {
        const unsigned index = u2i(nu);
        if (old_ptr > units_start_ + 16 * 1024 || old_ptr > free_[index]) return old_ptr;
        const Ref ptr = remove_node(index);
        std::memmove(mem_.get() + ptr, mem_.get() + old_ptr, u2b(nu));
        if (old_ptr != units_start_) {
            insert_node(old_ptr, index);
        } else {
            units_start_ += u2b(i2u(index));
        }
        return ptr;
    }
    void expand_text_area();
    std::uint32_t used_memory() const {
        std::uint32_t units = 0;
        for (unsigned i = 0; i < kIndexes; ++i) units += stamps_[i] * i2u(i);
        return size_ - (hi_unit_ - lo_unit_) - (units_start_ - text_) - u2b(units);
    }

    // --- model ------------------------------------------------------------
    void restart();
    void restore_model(Ref c1);
    void refresh(Ref ctx, unsigned old_nu, unsigned scale);
    Ref cut_off(Ref ctx, unsigned order);
    Ref create_successors(bool skip, Ref s1, Ref c);
    Ref reduce_order(Ref s1, Ref c);
    void update_model();
    void rescale();
    void next_context() {
        const Ref c = successor(found_);
        if (order_fall_ == 0 && c >= units_start_) {
            min_ctx_ = max_ctx_ = c;
        } else {
            update_model();
            min_ctx_ = max_ctx_;
        }
    }
    void update1() {
        Ref s = found_;
        freq(s) = static_cast<std::uint8_t>(freq(s) + 4);
        set_summ_freq(min_ctx_, summ_freq(min_ctx_) + 4);
        if (freq(s) > freq(s - 6)) {
            swap_states(s, s - 6);
            found_ = s = s - 6;
            if (freq(s) > kMaxFreq) rescale();
        }
        next_context();
    }
    void update1_0() {
        prev_success_ = 2u * freq(found_) >= summ_freq(min_ctx_) ? 1 : 0;
        run_length_ += static_cast<int>(prev_success_);
        set_summ_freq(min_ctx_, summ_freq(min_ctx_) + 4);
        freq(found_) = static_cast<std::uint8_t>(freq(found_) + 4);
        if (freq(found_) > kMaxFreq) rescale();
        next_context();
    }
    void update2() {
        set_summ_freq(min_ctx_, summ_freq(min_ctx_) + 4);
        freq(found_) = static_cast<std::uint8_t>(freq(found_) + 4);
        if (freq(found_) > kMaxFreq) rescale();
        run_length_ = init_rl_;
        update_model();
        min_ctx_ = max_ctx_;
    }
    void update_bin() {
        freq(found_) = static_cast<std::uint8_t>(freq(found_) + (freq(found_) < 196 ? 1 : 0));
        prev_success_ = 1;
        run_length_++;
        next_context();
    }
    See* make_esc_freq(unsigned num_masked, std::uint32_t& esc_freq);

    PpmdMemory mem_;
    unsigned max_order_;
    std::uint32_t size_;
    unsigned restore_;
    std::uint32_t align_ = 0;
    std::uint32_t end_ = 0;

    Ref text_ = 0;
    Ref units_start_ = 0;
    Ref lo_unit_ = 0;
    Ref hi_unit_ = 0;
    std::uint32_t glue_count_ = 0;
    std::array<Ref, kIndexes> free_{};
    std::array<std::uint32_t, kIndexes> stamps_{};

    Ref min_ctx_ = 0;
    Ref max_ctx_ = 0;
    Ref found_ = 0;
    unsigned order_fall_ = 0;
    unsigned init_esc_ = 0;
    unsigned prev_success_ = 0;
    int run_length_ = 0;
    int init_rl_ = 0;

    std::uint16_t bin_summ_[25][64]{};
    See see_[24][32]{};
    See dummy_see_{};
    Error error_;
    bool lost_ = false;
};

void Model::restart() {
    free_.fill(0);
    stamps_.fill(0);
    text_ = align_;
    hi_unit_ = text_ + size_;
    lo_unit_ = units_start_ = hi_unit_ - size_ / 8 / kUnit * 7 * kUnit;
    glue_count_ = 0;

    order_fall_ = max_order_;
    run_length_ = init_rl_ = -static_cast<int>(max_order_ < 12 ? max_order_ : 12) - 1;
    prev_success_ = 0;

    hi_unit_ -= kUnit;
    min_ctx_ = max_ctx_ = hi_unit_;
    set_suffix(min_ctx_, 0);
    num_stats(min_ctx_) = 255;
    flags(min_ctx_) = 0;
    set_summ_freq(min_ctx_, 256 + 1);
    found_ = lo_unit_;
    set_stats(min_ctx_, lo_unit_);
    for (unsigned i = 0; i < 256; ++i) {
        const Ref s = lo_unit_ + i * 6;
        sym(s) = static_cast<std::uint8_t>(i);
        freq(s) = 1;
        set_successor(s, 0);
    }
    lo_unit_ += u2b(256 / 2);

    // Row m of the binary table serves the frequencies of one class; its
    // start value follows the class's highest frequency.
    unsigned i = 0;
    for (unsigned m = 0; m < 25; ++m) {
        while (kTables.ns_to_index[i] == m) i++;
        for (unsigned k = 0; k < 8; ++k) {
            const auto v = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 1));
            for (unsigned r = 0; r < 64; r += 8) bin_summ_[m][k + r] = v;
        }
    }
    i = 0;
    for (unsigned m = 0; m < 24; ++m) {
        while (kTables.ns_to_index[i + 3] == m + 3) i++;
        for (unsigned k = 0; k < 32; ++k) {
            See& s = see_[m][k];
            s.shift = kPeriodBits - 4;
            s.summ = static_cast<std::uint16_t>((2 * i + 5) << s.shift);
            s.count = 7;
        }
    }
}

// Joins neighbouring free blocks into larger ones and sorts them back into
// the free lists. A block is free while its stamp is all ones; the unit at
// lo_unit_ gets stamp 0 so that no block grows into the unused gap, and the
// order-0 context always sits in the top unit, so none grows past the end.
void Model::glue_free_blocks() {
    glue_count_ = 1u << 13;
    stamps_.fill(0);
    if (lo_unit_ != hi_unit_) set32(lo_unit_, 0);

    // Chain every block in list order through its `next` field, each one
    // swallowing the free blocks that follow it in memory (their unit count
    // drops to 0, and those not chained yet stay out of the chain).
    Ref head = 0;
    Ref last = 0;
    for (unsigned i = 0; i < kIndexes; ++i) {
        Ref next = free_[i];
        free_[i] = 0;
        while (next != 0) {
            const Ref node = next;
            std::uint32_t nu = node_units(node);
            if (nu != 0) {
                if (last == 0) {
                    head = node;
                } else {
                    set32(last + 4, node);
                }
                last = node;
                for (;;) {
                    const Ref node2 = node + nu * kUnit;
                    if (node2 >= end_ || stamp(node2) != kEmptyNode) break;
                    nu += node_units(node2);
                    set32(node2 + 8, 0);
                    set32(node + 8, nu);
                }
            }
            next = next_node(node);
        }
    }
    if (last != 0) set32(last + 4, 0);

    // Cut the blocks into list sizes. A swallowed block still in the chain
    // comes before the block that swallowed it, so its `next` is read
    // before anything is written over it.
    while (head != 0) {
        Ref node = head;
        head = next_node(node);
        std::uint32_t nu = node_units(node);
        if (nu == 0) continue;
        for (; nu > 128; nu -= 128, node += 128 * kUnit) insert_node(node, kIndexes - 1);
        unsigned i = u2i(nu);
        if (i2u(i) != nu) {
            const unsigned k = i2u(--i);
            insert_node(node + k * kUnit, nu - k - 1);
        }
        insert_node(node, i);
    }
}

Model::Ref Model::alloc_units_rare(unsigned index) {
    if (glue_count_ == 0) {
        glue_free_blocks();
        if (free_[index] != 0) return remove_node(index);
    }
    unsigned i = index;
    do {
        if (++i == kIndexes) {
            const std::uint32_t bytes = u2b(i2u(index));
            glue_count_--;
            if (units_start_ - text_ > bytes) {
                units_start_ -= bytes;
                return units_start_;
            }
            return 0;
        }
    } while (free_[i] == 0);
    const Ref r = remove_node(i);
    split_block(r, i, index);
    return r;
}

// After a cut-down: the free blocks at the bottom of the unit area go back
// to the text area and leave their free lists.
void Model::expand_text_area() {
    std::array<std::uint32_t, kIndexes> count{};
    if (lo_unit_ != hi_unit_) set32(lo_unit_, 0);
    Ref node = units_start_;
    while (node < end_ && stamp(node) == kEmptyNode) {
        const std::uint32_t nu = node_units(node);
        if (nu == 0 || nu > 128) break;  // not a listed block: cannot happen
        set32(node, 0);
        count[u2i(nu)]++;
        node += nu * kUnit;
    }
    units_start_ = node;

    for (unsigned i = 0; i < kIndexes; ++i) {
        Ref prev = 0;  // 0: the list's head
        while (count[i] != 0) {
            Ref n = prev == 0 ? free_[i] : next_node(prev);
            if (n == 0) break;
            while (stamp(n) == 0) {
                const Ref after = next_node(n);
                if (prev == 0) {
                    free_[i] = after;
                } else {
                    set32(prev + 4, after);
                }
                stamps_[i]--;
                n = after;
                if (--count[i] == 0 || n == 0) break;
            }
            if (n == 0) break;
            prev = n;
        }
    }
}

// Halves (scale 1) or keeps the frequencies of a context whose states block
// shrinks from `old_nu` units to fit its symbols, recounting its flags.
void Model::refresh(Ref ctx, unsigned old_nu, unsigned scale) {
    unsigned i = num_stats(ctx);
    Ref s = shrink_units(stats(ctx), old_nu, (i + 2) >> 1);
    set_stats(ctx, s);
    unsigned fl = (flags(ctx) & (0x10 + 0x04 * scale)) + high_flag(sym(s));
    unsigned esc_freq = summ_freq(ctx) - freq(s);
    freq(s) = static_cast<std::uint8_t>((freq(s) + scale) >> scale);
    unsigned sum_freq = freq(s);
    do {
        s += 6;
        esc_freq -= freq(s);
        freq(s) = static_cast<std::uint8_t>((freq(s) + scale) >> scale);
        sum_freq += freq(s);
        fl |= high_flag(sym(s));
    } while (--i);
    set_summ_freq(ctx, sum_freq + ((esc_freq + scale) >> scale));
    flags(ctx) = static_cast<std::uint8_t>(fl);
}

// Cuts the model down below `ctx` (at `order`): drops the successors that
// still point into the text, the contexts past the model order, and binary
// contexts deeper than order 9 with nothing below them. Answers what is left
// of `ctx`, or 0 when it went.
Model::Ref Model::cut_off(Ref ctx, unsigned order) {
    if (num_stats(ctx) == 0) {
        const Ref s = one_state(ctx);
        if (successor(s) >= units_start_) {
            if (order < max_order_) {
                set_successor(s, cut_off(successor(s), order + 1));
            } else {
                set_successor(s, 0);
            }
            if (successor(s) != 0 || order <= 9) return ctx;
        }
        special_free_unit(ctx);
        return 0;
    }

    const unsigned nu = (num_stats(ctx) + 2u) >> 1;
    set_stats(ctx, move_units_up(stats(ctx), nu));
    int i = num_stats(ctx);
    for (int k = i; k >= 0; --k) {
        const Ref s = stats(ctx) + static_cast<unsigned>(k) * 6;
        if (successor(s) < units_start_) {
            const Ref s2 = stats(ctx) + static_cast<unsigned>(i--) * 6;
            set_successor(s, 0);
            swap_states(s, s2);
        } else if (order < max_order_) {
            set_successor(s, cut_off(successor(s), order + 1));
        } else {
            set_successor(s, 0);
        }
    }

    if (i != num_stats(ctx) && order != 0) {
        num_stats(ctx) = static_cast<std::uint8_t>(i);
        const Ref s = stats(ctx);
        if (i < 0) {
            free_units(s, nu);
            special_free_unit(ctx);
            return 0;
        }
        if (i == 0) {
            flags(ctx) = static_cast<std::uint8_t>((flags(ctx) & 0x10) + high_flag(sym(s)));
            copy_state(one_state(ctx), s);
            free_units(s, nu);
            const Ref os = one_state(ctx);
            freq(os) = static_cast<std::uint8_t>((freq(os) + 11u) >> 3);
        } else {
            refresh(ctx, nu, summ_freq(ctx) > 16u * static_cast<unsigned>(i) ? 1 : 0);
        }
    }
    return ctx;
}

// Memory ran out while the symbol was being added to the contexts from
// max_ctx_ down to `c1`: takes it out of those again, then starts the model
// over or cuts it down, as the stream's restore method says.
void Model::restore_model(Ref c1) {
    text_ = align_;
    Ref c = max_ctx_;
    for (; c != c1; c = suffix(c)) {
        if (--num_stats(c) == 0) {
            const Ref s = stats(c);
            flags(c) = static_cast<std::uint8_t>((flags(c) & 0x10) + high_flag(sym(s)));
            copy_state(one_state(c), s);
            special_free_unit(s);
            const Ref os = one_state(c);
            freq(os) = static_cast<std::uint8_t>((freq(os) + 11u) >> 3);
        } else {
            refresh(c, (num_stats(c) + 3u) >> 1, 0);
        }
    }
    for (; c != min_ctx_; c = suffix(c)) {
        if (num_stats(c) == 0) {
            const Ref os = one_state(c);
            freq(os) = static_cast<std::uint8_t>(freq(os) - (freq(os) >> 1));
        } else {
            set_summ_freq(c, summ_freq(c) + 4);
            if (summ_freq(c) > 128u + 4u * num_stats(c)) refresh(c, (num_stats(c) + 2u) >> 1, 1);
        }
    }

    if (restore_ == kRestoreRestart || used_memory() < (size_ >> 1)) {
        restart();
        return;
    }
    while (suffix(max_ctx_) != 0) max_ctx_ = suffix(max_ctx_);
    // Each pass drops at least the deepest level that is left, so the loop
    // ends within the model order's count of passes; a model that got
    // here some other way is not one an encoder built.
    unsigned passes = 0;
    do {
        if (++passes > 2 * kMaxOrder + 4) {
            lost_ = true;
            return restart();
        }
        cut_off(max_ctx_, 0);
        expand_text_area();
    } while (used_memory() > 3 * (size_ >> 2));
    glue_count_ = 0;
    order_fall_ = max_order_;
}

// Gives the found symbol's successor chain real contexts: walks the suffixes
// (counting the symbol in each) up to the one whose successor is already a
// context, then creates one single-symbol context per level on the way back
// down. `s1`, when set, is the symbol's state in the first suffix. Answers
// the new context, or 0 when memory ran out.
Model::Ref Model::create_successors(bool skip, Ref s1, Ref c) {
    const Ref up_branch = successor(found_);
    const unsigned fsym = sym(found_);
    std::array<Ref, kMaxOrder + 1> ps;  // filled before use
    unsigned num_ps = 0;
    if (!skip) ps[num_ps++] = found_;

    while (suffix(c) != 0) {
        c = suffix(c);
        Ref s;
        if (s1 != 0) {
            s = s1;
            s1 = 0;
        } else if (num_stats(c) != 0) {
            s = find_state(c, fsym);
            if (s == 0) return 0;
            if (freq(s) < kMaxFreq - 9) {
                freq(s)++;
                set_summ_freq(c, summ_freq(c) + 1);
            }
        } else {
            s = one_state(c);
            const unsigned suffix_binary = num_stats(suffix(c)) == 0 ? 1 : 0;
            freq(s) = static_cast<std::uint8_t>(freq(s) + (suffix_binary & (freq(s) < 24 ? 1 : 0)));
        }
        const Ref succ = successor(s);
        if (succ != up_branch) {
            c = succ;
            if (num_ps == 0) return c;
            break;
        }
        if (num_ps == ps.size()) return 0;
        ps[num_ps++] = s;
    }

    const std::uint8_t up_sym = u8(up_branch);
    const Ref up_succ = up_branch + 1;
    const auto new_flags = static_cast<std::uint8_t>((fsym >= 0x40 ? 0x10 : 0) + high_flag(up_sym));
    std::uint8_t up_freq;
    if (num_stats(c) == 0) {
        up_freq = freq(one_state(c));
    } else {
        const Ref s = find_state(c, up_sym);
        if (s == 0) return 0;
        const std::uint32_t cf = freq(s) - 1u;
        const std::uint32_t s0 = summ_freq(c) - num_stats(c) - cf;
        if (s0 == 0 && cf != 0) return 0;  // a consistent model has s0 > 0
        up_freq = static_cast<std::uint8_t>(
            1 + ((2 * cf <= s0) ? (5 * cf > s0 ? 1u : 0u) : ((cf + 2 * s0 - 3) / s0)));
    }

    do {
        const Ref c1 = alloc_context();
        if (c1 == 0) return 0;
        num_stats(c1) = 0;
        flags(c1) = new_flags;
        const Ref os = one_state(c1);
        sym(os) = up_sym;
        freq(os) = up_freq;
        set_successor(os, up_succ);
        set_suffix(c1, c);
        set_successor(ps[--num_ps], c1);
        c = c1;
    } while (num_ps != 0);
    return c;
}

// The found symbol has no successor yet: points it, and the suffixes' states
// of the symbol that have none either, at the current text position, and
// finds (or makes) the context the walk ends in. 0 when memory ran out.
Model::Ref Model::reduce_order(Ref s1, Ref c) {
    Ref s = 0;
    const Ref c1 = c;
    const Ref up_branch = text_;
    const unsigned fsym = sym(found_);

    set_successor(found_, up_branch);
    order_fall_++;

    for (;;) {
        if (s1 != 0) {
            c = suffix(c);
            s = s1;
            s1 = 0;
        } else {
            if (suffix(c) == 0) return c;
            c = suffix(c);
            if (num_stats(c) != 0) {
                s = find_state(c, fsym);
                if (s == 0) return 0;
                if (freq(s) < kMaxFreq - 9) {
                    freq(s) = static_cast<std::uint8_t>(freq(s) + 2);
                    set_summ_freq(c, summ_freq(c) + 2);
                }
            } else {
                s = one_state(c);
                freq(s) = static_cast<std::uint8_t>(freq(s) + (freq(s) < 32 ? 1 : 0));
            }
        }
        if (successor(s) != 0) break;
        set_successor(s, up_branch);
        order_fall_++;
    }

    if (successor(s) <= up_branch) {
        const Ref saved = found_;
        found_ = s;
        const Ref made = create_successors(false, 0, c);
        set_successor(s, made);
        found_ = saved;
    }
    if (order_fall_ == 1 && c1 == max_ctx_) {
        set_successor(found_, successor(s));
        text_--;
    }
    return successor(s);
}

void Model::update_model() {
    Ref f_succ = successor(found_);
    const std::uint8_t fsym = sym(found_);
    const unsigned ffreq = freq(found_);
    Ref s = 0;

    if (ffreq < kMaxFreq / 4 && suffix(min_ctx_) != 0) {
        const Ref c = suffix(min_ctx_);
        if (num_stats(c) == 0) {
            s = one_state(c);
            if (freq(s) < 32) freq(s)++;
        } else {
            s = stats(c);
            if (sym(s) != fsym) {
                s = find_state(c, fsym);
                if (s == 0) return restart();
                if (freq(s) >= freq(s - 6)) {
                    swap_states(s, s - 6);
                    s -= 6;
                }
            }
            if (freq(s) < kMaxFreq - 9) {
                freq(s) = static_cast<std::uint8_t>(freq(s) + 2);
                set_summ_freq(c, summ_freq(c) + 2);
            }
        }
    }

    Ref c = max_ctx_;
    if (order_fall_ == 0 && f_succ != 0) {
        const Ref cs = create_successors(true, s, min_ctx_);
        if (cs == 0) {
            set_successor(found_, 0);
            restore_model(c);
        } else {
            set_successor(found_, cs);
            max_ctx_ = cs;
        }
        return;
    }

    u8(text_) = fsym;
    text_++;
    Ref succ = text_;
    if (text_ >= units_start_) return restore_model(c);

    if (f_succ == 0) {
        const Ref cs = reduce_order(s, min_ctx_);
        if (cs == 0) return restore_model(c);
        f_succ = cs;
    } else if (f_succ < units_start_) {
        const Ref cs = create_successors(false, s, min_ctx_);
        if (cs == 0) return restore_model(c);
        f_succ = cs;
    }

    if (--order_fall_ == 0) {
        succ = f_succ;
        if (max_ctx_ != min_ctx_) text_--;
    }

    const unsigned ns = num_stats(min_ctx_);
    const unsigned s0 = summ_freq(min_ctx_) - ns - ffreq;
    const std::uint8_t flag = static_cast<std::uint8_t>(high_flag(fsym));

    for (; c != min_ctx_; c = suffix(c)) {
        const unsigned ns1 = num_stats(c);
        if (ns1 != 0) {
            if ((ns1 & 1) != 0) {
                // The states block is full: move it to one unit more.
                const unsigned old_nu = (ns1 + 1) >> 1;
                const unsigned i = u2i(old_nu);
                if (i != u2i(old_nu + 1)) {
                    const Ref ptr = alloc_units(i + 1);
                    if (ptr == 0) return restore_model(c);
                    const Ref old_ptr = stats(c);
                    std::memmove(mem_.get() + ptr, mem_.get() + old_ptr, u2b(old_nu));
                    insert_node(old_ptr, i);
                    set_stats(c, ptr);
                }
            }
            set_summ_freq(c, summ_freq(c) + (3 * ns1 + 1 < ns ? 1u : 0u));
        } else {
            const Ref s2 = alloc_units(0);
            if (s2 == 0) return restore_model(c);
            copy_state(s2, one_state(c));
            set_stats(c, s2);
            if (freq(s2) < kMaxFreq / 4 - 1) {
                freq(s2) = static_cast<std::uint8_t>(freq(s2) << 1);
            } else {
                freq(s2) = kMaxFreq - 4;
            }
            set_summ_freq(c, freq(s2) + init_esc_ + (ns > 2 ? 1u : 0u));
        }
        std::uint32_t cf = 2 * ffreq * (summ_freq(c) + 6);
        const std::uint32_t sf = s0 + summ_freq(c);
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf ? 1u : 0u) + (cf >= 4 * sf ? 1u : 0u);
            set_summ_freq(c, summ_freq(c) + 4);
        } else {
            cf = 4 + (cf > 9 * sf ? 1u : 0u) + (cf > 12 * sf ? 1u : 0u) + (cf > 15 * sf ? 1u : 0u);
            set_summ_freq(c, summ_freq(c) + cf);
        }
        const Ref s2 = stats(c) + (ns1 + 1) * 6;
        set_successor(s2, succ);
        sym(s2) = fsym;
        freq(s2) = static_cast<std::uint8_t>(cf);
        flags(c) |= flag;
        num_stats(c) = static_cast<std::uint8_t>(ns1 + 1);
    }
    max_ctx_ = min_ctx_ = f_succ;
}

// Halves the frequencies of the current context (keeping them sorted, the
// found symbol first) and drops symbols that reach zero.
void Model::rescale() {
    const Ref st = stats(min_ctx_);
    Ref s = found_;
    {
        std::uint8_t tmp[6];
        std::memcpy(tmp, mem_.get() + s, 6);
        for (; s != st; s -= 6) copy_state(s, s - 6);
        std::memcpy(mem_.get() + s, tmp, 6);
    }
    unsigned esc_freq = summ_freq(min_ctx_) - freq(s);
    freq(s) = static_cast<std::uint8_t>(freq(s) + 4);
    const unsigned adder = order_fall_ != 0 ? 1 : 0;
    freq(s) = static_cast<std::uint8_t>((freq(s) + adder) >> 1);
    unsigned sum_freq = freq(s);

    unsigned i = num_stats(min_ctx_);
    do {
        s += 6;
        esc_freq -= freq(s);
        freq(s) = static_cast<std::uint8_t>((freq(s) + adder) >> 1);
        sum_freq += freq(s);
        if (freq(s) > freq(s - 6)) {
            Ref s1 = s;
            std::uint8_t tmp[6];
            std::memcpy(tmp, mem_.get() + s1, 6);
            do {
                copy_state(s1, s1 - 6);
                s1 -= 6;
            } while (s1 != st && tmp[1] > freq(s1 - 6));
            std::memcpy(mem_.get() + s1, tmp, 6);
        }
    } while (--i);

    if (freq(s) == 0) {
        const unsigned old_ns = num_stats(min_ctx_);
        i = 0;
        do {
            i++;
            s -= 6;
        } while (freq(s) == 0);
        esc_freq += i;
        num_stats(min_ctx_) = static_cast<std::uint8_t>(old_ns - i);
        if (num_stats(min_ctx_) == 0) {
            std::uint8_t tmp[6];
            std::memcpy(tmp, mem_.get() + st, 6);
            unsigned f = (2u * tmp[1] + esc_freq - 1) / esc_freq;
            tmp[1] = static_cast<std::uint8_t>(std::min(f, kMaxFreq / 3));
            insert_node(st, u2i((old_ns + 2) >> 1));
            flags(min_ctx_) =
                static_cast<std::uint8_t>((flags(min_ctx_) & 0x10) + high_flag(tmp[0]));
            found_ = one_state(min_ctx_);
            std::memcpy(mem_.get() + found_, tmp, 6);
            return;
        }
        const unsigned n0 = (old_ns + 2) >> 1;
        const unsigned n1 = (num_stats(min_ctx_) + 2u) >> 1;
        if (n0 != n1) set_stats(min_ctx_, shrink_units(st, n0, n1));
        unsigned fl = flags(min_ctx_) & ~0x08u;
        Ref t = stats(min_ctx_);
        for (unsigned n = num_stats(min_ctx_) + 1u; n != 0; --n, t += 6) fl |= high_flag(sym(t));
        flags(min_ctx_) = static_cast<std::uint8_t>(fl);
    }
    set_summ_freq(min_ctx_, sum_freq + esc_freq - (esc_freq >> 1));
    flags(min_ctx_) |= 0x04;
    found_ = stats(min_ctx_);
}

See* Model::make_esc_freq(unsigned num_masked, std::uint32_t& esc_freq) {
    const unsigned ns = num_stats(min_ctx_);
    if (ns == 0xFF) {
        esc_freq = 1;
        return &dummy_see_;
    }
    See* see = &see_[kTables.ns_to_index[ns + 2] - 3][0];
    see += (summ_freq(min_ctx_) > 11 * (ns + 1) ? 1 : 0) +
           2 * (2 * ns < num_stats(suffix(min_ctx_)) + num_masked ? 1 : 0) + flags(min_ctx_);
    const unsigned r = see->summ >> see->shift;
    see->summ = static_cast<std::uint16_t>(see->summ - r);
    esc_freq = r + (r == 0);
    return see;
}

int Model::decode_symbol(RangeDecoder& rc) {
    std::array<std::uint8_t, 256> char_mask;

    auto fail_with = [&](Error e) {
        error_ = std::move(e);
        return -2;
    };

    if (num_stats(min_ctx_) != 0) {
        Ref s = stats(min_ctx_);
        const std::uint32_t count = rc.threshold(summ_freq(min_ctx_));
        std::uint32_t hi_cnt = freq(s);
        if (count < hi_cnt) {
            rc.decode(0, freq(s));
            found_ = s;
            const int symbol = sym(s);
            update1_0();
            return symbol;
        }
        prev_success_ = 0;
        unsigned i = num_stats(min_ctx_);
        do {
            s += 6;
            hi_cnt += freq(s);
            if (hi_cnt > count) {
                rc.decode(hi_cnt - freq(s), freq(s));
                found_ = s;
                const int symbol = sym(s);
                update1();
                return symbol;
            }
        } while (--i);
        if (count >= summ_freq(min_ctx_)) return fail_with(bad("a count past the total"));
        rc.decode(hi_cnt, summ_freq(min_ctx_) - hi_cnt);
        char_mask.fill(0xFF);
        char_mask[sym(s)] = 0;
        i = num_stats(min_ctx_);
        do {
            s -= 6;
            char_mask[sym(s)] = 0;
        } while (--i);
    } else {
        const Ref os = one_state(min_ctx_);
        const unsigned column = kTables.ns_to_bs[num_stats(suffix(min_ctx_))] + prev_success_ +
                                flags(min_ctx_) + ((run_length_ >> 26) & 0x20);
        if (column >= 64) return fail_with(bad("the model lost its way"));
        std::uint16_t& prob = bin_summ_[kTables.ns_to_index[freq(os) - 1]][column];
        if (rc.bit(prob) == 0) {
            prob = static_cast<std::uint16_t>(prob + (1u << kIntBits) - ((prob + 32) >> 7));
            found_ = os;
            const int symbol = sym(os);
            update_bin();
            return symbol;
        }
        prob = static_cast<std::uint16_t>(prob - ((prob + 32) >> 7));
        init_esc_ = kExpEscape[prob >> 10];
        char_mask.fill(0xFF);
        char_mask[sym(os)] = 0;
        prev_success_ = 0;
    }

    std::array<Ref, 256> ps;
    for (;;) {
        const unsigned num_masked = num_stats(min_ctx_);
        do {
            order_fall_++;
            if (suffix(min_ctx_) == 0) return -1;
            min_ctx_ = suffix(min_ctx_);
        } while (num_stats(min_ctx_) == num_masked);

        const unsigned ns = num_stats(min_ctx_) + 1u;
        if (num_stats(min_ctx_) < num_masked) return fail_with(bad("the model lost a symbol"));
        const unsigned num = num_stats(min_ctx_) - num_masked;
        std::uint32_t hi_cnt = 0;
        unsigned n = 0;
        Ref s = stats(min_ctx_);
        // Without a branch: which symbols are masked follows no pattern.
        for (unsigned j = 0; j < ns && n != num; ++j, s += 6) {
            const unsigned unmasked = char_mask[sym(s)];  // 0xFF or 0
            ps[n] = s;
            hi_cnt += freq(s) & unmasked;
            n += unmasked & 1;
        }
        if (n != num) return fail_with(bad("the model lost a symbol"));

        std::uint32_t freq_sum;
        See* see = make_esc_freq(num_masked, freq_sum);
        freq_sum += hi_cnt;
        const std::uint32_t count = rc.threshold(freq_sum);

        if (count < hi_cnt) {
            unsigned k = 0;
            hi_cnt = freq(ps[0]);
            while (hi_cnt <= count) hi_cnt += freq(ps[++k]);
            s = ps[k];
            rc.decode(hi_cnt - freq(s), freq(s));
            see->update();
            found_ = s;
            const int symbol = sym(s);
            update2();
            return symbol;
        }
        if (count >= freq_sum) return fail_with(bad("a count past the total"));
        rc.decode(hi_cnt, freq_sum - hi_cnt);
        see->summ = static_cast<std::uint16_t>(see->summ + freq_sum);
        for (unsigned k = 0; k < n; ++k) char_mask[sym(ps[k])] = 0;
    }
}

class Ppmd8 final : public Ppmd8Decoder {
public:
    Ppmd8(const Params& params, std::uint64_t out_size, Source source)
        : model_(params.order, params.memory, params.restore),
          rc_(std::move(source)),
          out_size_(out_size) {}

    bool allocate() { return out_size_ == 0 || model_.allocate(); }

    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        if (failed_) return bad("the stream failed before");
        if (!started_ && out_size_ > 0) {
            if (auto st = rc_.start(); !st) return fail_with(std::move(st).error());
            started_ = true;
        }
        std::size_t n = 0;
        while (n < cap && out_pos_ < out_size_) {
            const int symbol = model_.decode_symbol(rc_);
            if (rc_.broken()) return fail_with(rc_.error());
            if (model_.lost()) return fail_with(bad("the model lost its way"));
            if (symbol < 0) {
                if (symbol == -1) return fail_with(bad("the data ends before its stated size"));
                return fail_with(model_.take_error());
            }
            out[n++] = static_cast<unsigned char>(symbol);
            out_pos_++;
        }
        return n;
    }

private:
    Error fail_with(Error e) {
        failed_ = true;
        if (e.kind == ErrorKind::Other) e.kind = ErrorKind::Damaged;
        return e;
    }

    Model model_;
    RangeDecoder rc_;
    std::uint64_t out_size_;
    std::uint64_t out_pos_ = 0;
    bool started_ = false;
    bool failed_ = false;
};

}  // namespace

Result<Ppmd8Decoder::Params> Ppmd8Decoder::parse_zip_header(std::uint16_t header) {
    Params p;
    p.order = (header & 0x0Fu) + 1;
    p.memory = (((header >> 4) & 0xFFu) + 1) << 20;
    p.restore = header >> 12;
    if (p.order < kMinOrder)
        return fail(ErrorCode::CorruptData, "PPMd", "PPMd: model order under 2");
    if (p.restore > 1)
        return fail(ErrorCode::CorruptData, "PPMd",
                    "PPMd: unknown restore method " + std::to_string(p.restore));
    return p;
}

Result<std::unique_ptr<Ppmd8Decoder>> Ppmd8Decoder::create(const Params& params,
                                                           std::uint64_t out_size, Source source) {
    if (params.order < kMinOrder || params.order > kMaxOrder || params.memory < kMinMemory ||
        params.memory > kMaxMemory || params.restore > 1) {
        return fail(ErrorCode::CorruptData, "PPMd",
                    "PPMd: model order, memory or restore method out of range");
    }
    auto dec = std::make_unique<Ppmd8>(params, out_size, std::move(source));
    if (!dec->allocate())
        return fail(ErrorCode::OutOfMemory, "PPMd", "PPMd: out of memory for the model");
    return std::unique_ptr<Ppmd8Decoder>(std::move(dec));
}

Result<std::unique_ptr<Ppmd8Decoder>> Ppmd8Decoder::create_zip(std::uint64_t out_size,
                                                               Source source) {
    unsigned char head[2];
    std::size_t have = 0;
    while (have < sizeof head) {
        auto got = source(head + have, sizeof head - have);
        if (!got) return std::move(got).error();
        if (*got == 0) return fail(ErrorCode::Truncated, "PPMd", "PPMd: the stream has no header");
        have += std::min(*got, sizeof head - have);
    }
    auto params = parse_zip_header(static_cast<std::uint16_t>(head[0] | head[1] << 8));
    if (!params) return std::move(params).error();
    return create(*params, out_size, std::move(source));
}

}  // namespace sorvik::codec
