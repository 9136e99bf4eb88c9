// PPMd variant H (Dmitry Shkarin's model) as 7z stores it.
//
// The model has to evolve exactly as the encoder's did, including when its
// memory runs out and it starts over, so it keeps the encoder's memory
// layout: one block of `size` bytes addressed by 32-bit offsets, the text
// area growing up from the bottom, 12-byte units handed out from the top and
// from free lists of 38 size classes. Contexts and symbol states live in
// those units in the same byte layout:
//
//   context (12 bytes): u16 symbol count, u16 frequency total, u32 offset of
//                       the states, u32 offset of the suffix context. A
//                       context of one symbol keeps that state in place of
//                       the total and the states offset (bytes 2..7).
//   state (6 bytes):    u8 symbol, u8 frequency, u32 successor (a context,
//                       or a position in the text area not yet made one).
//
// Which symbols get decoded only steers the model; every model the input can
// reach is one the encoder can reach too. The input itself enters only
// through the range decoder, whose arithmetic is checked, so damaged input
// ends in an error value.
#include "engine/codec/ppmd7_decoder.h"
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

// Longest context chain; also the size of the ps stack in create_successors, which gives up when a
// chain would need more.
constexpr unsigned kMaxOrder = 64;
// Bytes per allocation unit: one context, or two 6-byte states.
constexpr unsigned kUnit = 12;
// Number of block size classes, from 1 up to 128 units.
constexpr unsigned kIndexes = 38;
// A state frequency above this makes rescale halve the context's frequencies.
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
// 2^14, the scale of the binary probabilities in bin_summ_ and of the size0 argument to bit().
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
// Both range decoders shift in more input once the range, or for RAR the low/high difference,
// drops below 2^24.
constexpr std::uint32_t kTop = 1u << 24;
constexpr std::uint32_t kMinMemory = 1u << 11;
// Leaves room so align_ + size_ + kUnit, the end of the sentinel unit, still fits in 32 bits.
constexpr std::uint32_t kMaxMemory = 0xFFFFFFFFu - 12 * 3;

// Starting values restart uses for the binary-context probabilities in bin_summ_.
constexpr std::uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                          0x64A1, 0x5ABC, 0x6632, 0x6051};
// Indexed by prob >> 10 after a binary escape; the value becomes init_esc_ for contexts
// update_model turns from one symbol into two.
constexpr std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// Data errors from this file share the CorruptData code and this prefix.
Error bad(const char* what) {
    return fail(ErrorCode::CorruptData, "PPMd", std::string("invalid PPMd data: ") + what);
}

// Adaptive escape estimate: summ is a running total kept scaled by 2^shift, and count how many
// more updates before the scale grows.
struct See {
    std::uint16_t summ = 0;
    std::uint8_t shift = 0;
    std::uint8_t count = 0;

    // Takes the escape estimate out of the running sum.
    unsigned mean() {
        // Takes summ >> shift out of the sum and answers it, never less than 1; summ = 80 and
        // shift = 3 answer 10 and leave 70.
        const unsigned r = summ >> shift;
        summ = static_cast<std::uint16_t>(summ - r);
        return r + (r == 0);
    }
    void update() {
        // After count updates summ doubles and the next period gets 3 << shift updates; from shift
        // 3 that is 24 updates, then shift 4. Once shift reaches kPeriodBits this does nothing,
        // which is what keeps dummy_see_ fixed.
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
    std::array<std::uint8_t, 256> ns_to_bs{};
    std::array<std::uint8_t, 256> ns_to_index{};
    std::array<std::uint8_t, 256> hb_flag{};

    constexpr Tables() {
        unsigned k = 0;
        for (unsigned i = 0; i < kIndexes; ++i) {
            // Class sizes grow by 1 unit for indexes 0 to 3, by 2 for 4 to 7, by 3 for 8 to 11 and
            // by 4 from 12 on, giving 1, 2, 3, 4, 6, 8, 10, 12, 15 and so on up to 128 units at
            // index 37. units_index maps units - 1 to the smallest class that holds them.
            unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
            while (step--) units_index[k++] = static_cast<std::uint8_t>(i);
            index_units[i] = static_cast<std::uint8_t>(k);
        }
        ns_to_bs[0] = 0;
        ns_to_bs[1] = 2;
        for (unsigned i = 2; i < 11; ++i) ns_to_bs[i] = 4;
        for (unsigned i = 11; i < 256; ++i) ns_to_bs[i] = 6;
        for (unsigned i = 0; i < 3; ++i) ns_to_index[i] = static_cast<std::uint8_t>(i);
        // From 3 on each value repeats one more time than the last: 3 once, 4 twice, 5 three times
        // and so on.
        unsigned m = 3;
        unsigned step = 1;
        for (unsigned i = 3; i < 256; ++i) {
            ns_to_index[i] = static_cast<std::uint8_t>(m);
            if (--step == 0) step = ++m - 2;
        }
        // hb_flag is 8 for symbols 0x40 and above, 0 below; callers add it straight into table
        // columns.
        for (unsigned i = 0; i < 256; ++i) hb_flag[i] = i < 0x40 ? 0 : 8;
    }
};

constexpr Tables kTables{};

constexpr const Tables& tables() {
    return kTables;
}

// 7z's range decoder for PPMd: 32-bit range, renormalised below 2^24.
// The hot calls answer plain values; input that runs out or arithmetic that
// cannot come from a real encoder only sets `broken()`, checked once per
// symbol, and the decoder goes on with harmless values until then.
class RangeDecoder {
public:
    explicit RangeDecoder(Ppmd7Decoder::Source source) : in_(std::move(source)) {}

    // The first byte of a 7z PPMd stream must be 0, and the next four fill code; a code of
    // 0xFFFFFFFF is refused as well.
    Status start() {
        code_ = 0;
        range_ = 0xFFFFFFFFu;
        const std::uint32_t first = in_.byte();
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | in_.byte();
        if (in_.broken()) return error();
        if (first != 0 || code_ == 0xFFFFFFFFu) return bad("bad stream start");
        return {};
    }

    // Scales the range to `total` and answers where the code falls in it.
    std::uint32_t threshold(std::uint32_t total) {
        // total must be above zero; a range too small to divide marks the stream broken and
        // continues with 1, so no later division is by zero.
        range_ /= total;
        if (range_ == 0) {
            in_.set_broken();
            range_ = 1;
        }
        return code_ / range_;
    }
    void decode(std::uint32_t start, std::uint32_t size) {
        code_ -= start * range_;
        range_ *= size;
        normalize();
    }
    // One binary decision with probability size0 / 2^14 for 0.
    unsigned bit(std::uint32_t size0) {
        // The range splits at (range >> 14) * size0: code below the split decodes 0 and keeps the
        // lower part, otherwise 1 and the upper part.
        const std::uint32_t bound = (range_ >> 14) * size0;
        unsigned b;
        if (code_ < bound) {
            b = 0;
            range_ = bound;
        } else {
            b = 1;
            code_ -= bound;
            range_ -= bound;
        }
        normalize();
        return b;
    }

    bool broken() const { return in_.broken(); }
    // A source error is reported as it is; otherwise the stream either ran out or reached
    // arithmetic no encoder produces.
    Error error() {
        if (auto e = in_.take_source_error()) return std::move(*e);
        return in_.at_end() ? bad("the stream is truncated")
                            : bad("the range coder lost its range");
    }

private:
    // Shifts in at most two bytes per call.
    void normalize() {
        if (range_ < kTop) {
            code_ = (code_ << 8) | in_.byte();
            range_ <<= 8;
            if (range_ < kTop) {
                code_ = (code_ << 8) | in_.byte();
                range_ <<= 8;
            }
        }
    }

    PpmdInput in_;
    std::uint32_t range_ = 0;
    std::uint32_t code_ = 0;
};

// A PPMd model held in one PpmdMemory block addressed by 32-bit offsets. decode_symbol reads the
// current context with a range decoder, then one of the update functions adapts frequencies and
// moves to the next context, growing the context tree through update_model and create_successors.
// Whenever memory or the text area runs out the model calls restart and begins again, as the
// encoder does at the same point.
class Model {
public:
    Model(unsigned max_order, std::uint32_t size) : max_order_(max_order), size_(size) {}

    bool allocate() {
        // align_ is 1 to 4, so offset 0 is never a unit and serves as null in free lists, suffixes
        // and failed allocations; it also makes align_ + size_ a multiple of 4. For size 2050
        // align_ is 2 and the memory ends at 2052.
        align_ = 4 - (size_ & 3);
        // The extra unit past the end holds the sentinel node that gluing
        // free blocks needs; zeroed memory keeps every run identical.
        if (!mem_.allocate(std::size_t{align_} + size_ + kUnit)) return false;
        // restart sets up the whole model; dummy_see_ is set only once, here, because restart does
        // not touch it.
        restart();
        dummy_see_.shift = kPeriodBits;
        dummy_see_.summ = 0;
        dummy_see_.count = 64;
        return true;
    }

    // A new model in the memory already held (as 7-Zip does, the memory is
    // not cleared: the model reads only what it wrote).
    void start_over() { restart(); }

    // Decodes one symbol: 0..255, -1 for the end marker, -2 for bad data
    // (the error then waits in `error_`). `RC` is 7z's range decoder or
    // RAR's: both answer threshold(), decode() and bit().
    template <class RC>
    int decode_symbol(RC& rc);
    Error take_error() { return std::move(error_); }

private:
    using Ref = std::uint32_t;

    // --- raw memory -------------------------------------------------------
    std::uint16_t u16(Ref at) const {
        // memcpy reads unaligned fields without breaking aliasing rules; the layout uses the
        // machine's byte order.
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
    unsigned num_stats(Ref c) const { return u16(c); }
    void set_num_stats(Ref c, unsigned n) { set16(c, n); }
    unsigned summ_freq(Ref c) const { return u16(c + 2); }
    void set_summ_freq(Ref c, unsigned v) { set16(c + 2, v); }
    Ref stats(Ref c) const { return u32(c + 4); }
    void set_stats(Ref c, Ref s) { set32(c + 4, s); }
    Ref suffix(Ref c) const { return u32(c + 8); }
    void set_suffix(Ref c, Ref s) { set32(c + 8, s); }
    // In a single-symbol context the state sits at bytes 2 to 7, over the summ_freq and stats
    // fields.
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

    // --- allocator ---------------------------------------------------------
    unsigned i2u(unsigned index) const { return tables().index_units[index]; }
    // units must be 1 to 128, the range units_index covers.
    unsigned u2i(unsigned units) const { return tables().units_index[units - 1]; }
    static std::uint32_t u2b(unsigned units) { return units * kUnit; }

    // Each free list is singly linked through the first 4 bytes of its blocks; 0 ends a list.
    void insert_node(Ref node, unsigned index) {
        set32(node, free_[index]);
        free_[index] = node;
    }
    Ref remove_node(unsigned index) {
        const Ref node = free_[index];
        free_[index] = u32(node);
        return node;
    }
    // Keeps the first i2u(new_index) units at ptr and frees the rest. A rest that is no class size
    // is freed as the largest smaller class plus a small remainder: 8 units cut to 1 leave 7,
    // freed as 6 units at index 4 and 1 unit at index 0.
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
    // Takes a block from its own free list first, then from the gap between lo_unit_ and hi_unit_,
    // and only then through alloc_units_rare; 0 means no memory.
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
    // A block staying in its size class is kept. Otherwise the data moves to a free block of the
    // smaller class and the old one is freed, or, with no such block free, the old block is split
    // in place.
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

    // --- model ------------------------------------------------------------
    void restart();
    Ref create_successors(bool skip);
    void update_model();
    void rescale();
    // A successor above text_ is a real context; at full order the model moves straight there,
    // otherwise update_model grows the tree first.
    void next_context() {
        const Ref c = successor(found_);
        if (order_fall_ == 0 && c > text_) {
            min_ctx_ = max_ctx_ = c;
        } else {
            update_model();
        }
    }
    // Found at a later position: +4, and one swap forward when it now beats its predecessor, so
    // states stay roughly sorted by frequency; rescale is checked only after a swap.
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
        // Success means the found first symbol held more than half the context's total.
        prev_success_ = 2u * freq(found_) > summ_freq(min_ctx_) ? 1 : 0;
        run_length_ += static_cast<int>(prev_success_);
        set_summ_freq(min_ctx_, summ_freq(min_ctx_) + 4);
        freq(found_) = static_cast<std::uint8_t>(freq(found_) + 4);
        if (freq(found_) > kMaxFreq) rescale();
        next_context();
    }
    void update2() {
        freq(found_) = static_cast<std::uint8_t>(freq(found_) + 4);
        set_summ_freq(min_ctx_, summ_freq(min_ctx_) + 4);
        if (freq(found_) > kMaxFreq) rescale();
        // A symbol found after escaping resets the run to its starting value.
        run_length_ = init_rl_;
        update_model();
    }
    void update_bin() {
        // Binary-context frequencies grow by 1 and stop at 128.
        freq(found_) = static_cast<std::uint8_t>(freq(found_) + (freq(found_) < 128 ? 1 : 0));
        prev_success_ = 1;
        run_length_++;
        next_context();
    }
    See* make_esc_freq(unsigned num_masked, std::uint32_t& esc_freq);

    PpmdMemory mem_;
    unsigned max_order_;
    std::uint32_t size_;
    std::uint32_t align_ = 0;

    // Next free byte of the text area, which grows up from align_ and holds raw symbols not yet
    // turned into contexts.
    Ref text_ = 0;
    // Lower end of the unit area; text reaching it forces a restart, and alloc_units_rare can move
    // it down into unused text space.
    Ref units_start_ = 0;
    // lo_unit_ to hi_unit_ is the unused gap: state arrays are carved upward from lo_unit_, new
    // contexts downward from hi_unit_.
    Ref lo_unit_ = 0;
    Ref hi_unit_ = 0;
    // When 0, the next rare allocation glues free blocks first.
    unsigned glue_count_ = 0;
    std::array<Ref, kIndexes> free_{};

    // min_ctx_ is the context being coded from; max_ctx_ the longest one the last symbol was seen
    // in.
    Ref min_ctx_ = 0;
    Ref max_ctx_ = 0;
    Ref found_ = 0;
    // How many orders the current context lies below the maximum.
    unsigned order_fall_ = 0;
    unsigned init_esc_ = 0;
    unsigned prev_success_ = 0;
    unsigned hi_bits_flag_ = 0;
    int run_length_ = 0;
    int init_rl_ = 0;

    // Binary context probabilities, rows by state frequency - 1, columns by the bits decode_symbol
    // gathers.
    std::uint16_t bin_summ_[128][64]{};
    See see_[25][16]{};
    See dummy_see_{};
    Error error_;
};

void Model::restart() {
    free_.fill(0);
    text_ = align_;
    hi_unit_ = text_ + size_;
    // Units get 7/8 of the memory rounded down to whole units, the text area the rest; for size
    // 2^20 that is 10922 * 7 = 76454 units, 917448 bytes, leaving align_ + 131128 for text.
    lo_unit_ = units_start_ = hi_unit_ - size_ / 8 / kUnit * 7 * kUnit;
    glue_count_ = 0;

    order_fall_ = max_order_;
    // The run counter starts at -(min(order, 12)) - 1, -7 for order 6.
    run_length_ = init_rl_ = -static_cast<int>(max_order_ < 12 ? max_order_ : 12) - 1;
    prev_success_ = 0;

    // The root context takes the top unit; its 256 one-count states fill 128 units from lo_unit_.
    hi_unit_ -= kUnit;
    min_ctx_ = max_ctx_ = hi_unit_;
    set_suffix(min_ctx_, 0);
    set_num_stats(min_ctx_, 256);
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

    for (unsigned i = 0; i < 128; ++i) {
        for (unsigned k = 0; k < 8; ++k) {
            const auto v = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
            // Each value is written to 8 columns, k, k + 8 up to k + 56.
            for (unsigned m = 0; m < 64; m += 8) bin_summ_[i][k + m] = v;
        }
    }
    for (unsigned i = 0; i < 25; ++i) {
        for (unsigned k = 0; k < 16; ++k) {
            See& s = see_[i][k];
            s.shift = kPeriodBits - 4;
            // Row i starts with summ (5i + 10) << 3: 80 for row 0, 200 for row 24.
            s.summ = static_cast<std::uint16_t>((5 * i + 10) << s.shift);
            s.count = 4;
        }
    }
}

// Joins neighbouring free blocks into larger ones and sorts them back into
// the free lists. Free blocks are marked with stamp 0 while this runs; the
// unit at lo_unit_ and the sentinel past the end carry stamp 1 so a block
// never grows into the unused gap or past the memory.
void Model::glue_free_blocks() {
    // Node layout: u16 stamp, u16 unit count, u32 next, u32 prev.
    const Ref head = align_ + size_;
    Ref n = head;
    // alloc_units_rare counts this down on each fallback to the text side; gluing runs again only
    // once it reaches 0.
    glue_count_ = 255;

    for (unsigned i = 0; i < kIndexes; ++i) {
        const unsigned nu = i2u(i);
        Ref next = free_[i];
        free_[i] = 0;
        while (next != 0) {
            const Ref node = next;
            // Each free block is pushed onto a doubly linked list, with stamp 0 and its unit count
            // overwriting the free-list link.
            set32(node + 4, n);  // next
            set32(n + 8, node);  // prev of the previous head
            n = node;
            next = u32(node);
            set16(node, 0);
            set16(node + 2, nu);
        }
    }
    set16(head, 1);
    set32(head + 4, n);
    set32(n + 8, head);
    if (lo_unit_ != hi_unit_) set16(lo_unit_, 1);

    while (n != head) {
        const Ref node = n;
        std::uint32_t nu = u16(node + 2);
        for (;;) {
            // node2 is the block right after node; it merges while it is another free block and
            // the sum stays below 0x10000, the limit of the 16-bit count.
            const Ref node2 = node + nu * kUnit;
            nu += u16(node2 + 2);
            if (u16(node2) != 0 || nu >= 0x10000) break;
            const Ref prev2 = u32(node2 + 8);
            const Ref next2 = u32(node2 + 4);
            set32(prev2 + 4, next2);
            set32(next2 + 8, prev2);
            set16(node + 2, nu);
        }
        n = u32(node + 4);
    }

    for (n = u32(head + 4); n != head;) {
        Ref node = n;
        const Ref next = u32(node + 4);
        unsigned nu = u16(node + 2);
        // Merged runs go back in 128-unit pieces, the largest class, and the rest splits as in
        // split_block.
        for (; nu > 128; nu -= 128, node += 128 * kUnit) insert_node(node, kIndexes - 1);
        unsigned i = u2i(nu);
        if (i2u(i) != nu) {
            const unsigned k = i2u(--i);
            insert_node(node + k * kUnit, nu - k - 1);
        }
        insert_node(node, i);
        n = next;
    }
}

// With gluing due it runs first; then a block of a larger class is split, and failing that the
// unit area is extended down into the text area when more than the request is left there. 0 means
// memory is exhausted; callers then restart.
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

// Gives the found symbol's successor chain real contexts: walks the suffixes
// up to the one whose successor is already a context, then creates one
// single-symbol context per level on the way back down.
Model::Ref Model::create_successors(bool skip) {
    // Called with skip set when the found state is already the one to receive the new context and
    // needs no entry of its own.
    Ref c = min_ctx_;
    const Ref up_branch = successor(found_);
    const std::uint8_t fsym = sym(found_);
    std::array<Ref, kMaxOrder> ps;  // filled before use
    unsigned num_ps = 0;
    // ps records, deepest first, the states whose successor still points into the text and must
    // get the new contexts.
    if (!skip) ps[num_ps++] = found_;

    while (suffix(c) != 0) {
        c = suffix(c);
        Ref s;
        if (num_stats(c) != 1) {
            s = stats(c);
            const Ref end = s + num_stats(c) * 6;
            while (s < end && sym(s) != fsym) s += 6;
            if (s == end) return 0;  // cannot happen in a consistent model
        } else {
            s = one_state(c);
        }
        const Ref succ = successor(s);
        // A suffix state whose successor differs from up_branch already leads to a real context,
        // which becomes the parent of the new chain.
        if (succ != up_branch) {
            c = succ;
            if (num_ps == 0) return c;
            break;
        }
        // A chain longer than kMaxOrder answers 0 and the caller restarts the model.
        if (num_ps == ps.size()) return 0;
        ps[num_ps++] = s;
    }

    // up_branch points into the text: its byte is the symbol that followed, and the next byte's
    // position becomes the new states' successor.
    const std::uint8_t up_sym = u8(up_branch);
    const Ref up_succ = up_branch + 1;
    std::uint8_t up_freq;
    if (num_stats(c) == 1) {
        up_freq = freq(one_state(c));
    } else {
        Ref s = stats(c);
        const Ref end = s + num_stats(c) * 6;
        while (s < end && sym(s) != up_sym) s += 6;
        if (s == end) return 0;
        // The new states' frequency comes from the symbol's share in the parent: cf = 3, s0 = 20
        // give 1; cf = 10, s0 = 10 give 1 + 49 / 20 = 3.
        const std::uint32_t cf = freq(s) - 1u;
        const std::uint32_t s0 = summ_freq(c) - num_stats(c) - cf;
        up_freq = static_cast<std::uint8_t>(
            1 + ((2 * cf <= s0) ? (5 * cf > s0 ? 1u : 0u) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
    }

    do {
        Ref c1;
        // Single units for contexts come from the top of the gap first, then the one-unit free
        // list, then the rare path.
        if (hi_unit_ != lo_unit_) {
            c1 = hi_unit_ -= kUnit;
        } else if (free_[0] != 0) {
            c1 = remove_node(0);
        } else {
            c1 = alloc_units_rare(0);
            if (c1 == 0) return 0;
        }
        set_num_stats(c1, 1);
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

// Adapts the model after a symbol: bumps the symbol in the suffix context, extends the text or the
// context chain, adds the symbol to every longer context that escaped, and moves min_ctx_ and
// max_ctx_ to the new successor. Any allocation failure or inconsistency calls restart instead.
void Model::update_model() {
    Ref f_succ = successor(found_);
    const std::uint8_t fsym = sym(found_);
    const unsigned ffreq = freq(found_);

    // Rarely seen symbols are also made more likely one order lower: +1 up to 32 in a binary
    // suffix, otherwise +2 below kMaxFreq - 9, moved one place forward when it matches or beats
    // the previous state.
    if (ffreq < kMaxFreq / 4 && suffix(min_ctx_) != 0) {
        const Ref c = suffix(min_ctx_);
        if (num_stats(c) == 1) {
            const Ref s = one_state(c);
            if (freq(s) < 32) freq(s)++;
        } else {
            Ref s = stats(c);
            if (sym(s) != fsym) {
                const Ref end = s + num_stats(c) * 6;
                do {
                    s += 6;
                } while (s < end && sym(s) != fsym);
                if (s == end) return restart();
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

    // At full order no text is written; the successor contexts are created at once.
    if (order_fall_ == 0) {
        min_ctx_ = max_ctx_ = create_successors(true);
        if (min_ctx_ == 0) return restart();
        set_successor(found_, min_ctx_);
        return;
    }

    // The symbol goes into the text area, and succ becomes the position after it, not yet a
    // context.
    u8(text_) = fsym;
    text_++;
    Ref succ = text_;
    if (text_ >= units_start_) return restart();

    if (f_succ != 0) {
        // A successor at or below the text position is still raw text, so real contexts are built
        // for it first.
        if (f_succ <= succ) {
            const Ref cs = create_successors(false);
            if (cs == 0) return restart();
            f_succ = cs;
        }
        if (--order_fall_ == 0) {
            succ = f_succ;
            // When the model drops to full order the last text byte is given back unless only one
            // context was involved.
            if (max_ctx_ != min_ctx_) text_--;
        }
    } else {
        // With no successor the state points into the text, and coding continues from min_ctx_.
        set_successor(found_, succ);
        f_succ = min_ctx_;
    }

    const unsigned ns = num_stats(min_ctx_);
    // s0 is the total of min_ctx_ less one per state and less the found symbol's extra frequency.
    const unsigned s0 = summ_freq(min_ctx_) - ns - (ffreq - 1);

    // Every context from max_ctx_ down to min_ctx_ escaped on this symbol, so each gets it as a
    // new state.
    for (Ref c = max_ctx_; c != min_ctx_; c = suffix(c)) {
        const unsigned ns1 = num_stats(c);
        if (ns1 != 1) {
            // Two states share a unit, so an even count means the array is full; it moves only
            // when one more unit changes the size class. ns1 = 4 (2 units) moves to 3 units, ns1 =
            // 10 (5 units) already sits in a 6-unit block and stays.
            if ((ns1 & 1) == 0) {
                // The states array is full: move it to one unit more.
                const unsigned old_nu = ns1 >> 1;
                const unsigned i = u2i(old_nu);
                if (i != u2i(old_nu + 1)) {
                    const Ref ptr = alloc_units(i + 1);
                    if (ptr == 0) return restart();
                    const Ref old_ptr = stats(c);
                    std::memmove(mem_.get() + ptr, mem_.get() + old_ptr, u2b(old_nu));
                    insert_node(old_ptr, i);
                    set_stats(c, ptr);
                }
            }
            const unsigned sf = summ_freq(c);
            set_summ_freq(c, sf + (2 * ns1 < ns ? 1u : 0u) +
                                 2 * ((4 * ns1 <= ns ? 1u : 0u) & (sf <= 8 * ns1 ? 1u : 0u)));
        } else {
            // A single-symbol context becomes a two-symbol one: its in-place state moves to a
            // fresh unit with doubled frequency, capped at kMaxFreq - 4.
            const Ref s = alloc_units(0);
            if (s == 0) return restart();
            copy_state(s, one_state(c));
            set_stats(c, s);
            if (freq(s) < kMaxFreq / 4 - 1) {
                freq(s) = static_cast<std::uint8_t>(freq(s) << 1);
            } else {
                freq(s) = kMaxFreq - 4;
            }
            set_summ_freq(c, freq(s) + init_esc_ + (ns > 3 ? 1u : 0u));
        }
        // The new symbol's frequency, 1 to 7, grows with the found frequency relative to the
        // totals; ffreq = 1, summ_freq(c) = 10 and s0 = 20 give cf = 32 and sf = 30, so cf becomes
        // 2 and the total grows by 3.
        std::uint32_t cf = 2 * ffreq * (summ_freq(c) + 6);
        const std::uint32_t sf = s0 + summ_freq(c);
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf ? 1u : 0u) + (cf >= 4 * sf ? 1u : 0u);
            set_summ_freq(c, summ_freq(c) + 3);
        } else {
            cf = 4 + (cf >= 9 * sf ? 1u : 0u) + (cf >= 12 * sf ? 1u : 0u) +
                 (cf >= 15 * sf ? 1u : 0u);
            set_summ_freq(c, summ_freq(c) + cf);
        }
        // The new state goes right after the existing ones; the array has room from the growth
        // above.
        const Ref s = stats(c) + ns1 * 6;
        set_successor(s, succ);
        sym(s) = fsym;
        freq(s) = static_cast<std::uint8_t>(cf);
        set_num_stats(c, ns1 + 1);
    }
    max_ctx_ = min_ctx_ = f_succ;
}

// Halves the frequencies of the current context (keeping them sorted, the
// found symbol first) and drops symbols that reach zero.
void Model::rescale() {
    // Moves the found state to the front, halves all frequencies (rounding up when order_fall_ is
    // not 0), re-sorts by insertion, then drops states that reached zero, shrinking the array or
    // turning the context binary.
    const Ref st = stats(min_ctx_);
    Ref s = found_;
    {
        std::uint8_t tmp[6];
        std::memcpy(tmp, mem_.get() + s, 6);
        for (; s != st; s -= 6) copy_state(s, s - 6);
        std::memcpy(mem_.get() + s, tmp, 6);
    }
    // esc_freq starts as the total minus the found frequency; subtracting each other state leaves
    // the escape part of the total.
    unsigned esc_freq = summ_freq(min_ctx_) - freq(s);
    freq(s) = static_cast<std::uint8_t>(freq(s) + 4);
    const unsigned adder = order_fall_ != 0 ? 1 : 0;
    freq(s) = static_cast<std::uint8_t>((freq(s) + adder) >> 1);
    unsigned sum_freq = freq(s);

    unsigned i = num_stats(min_ctx_) - 1;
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

    // The zeros sorted to the end; counting back from the last state finds how many to drop.
    if (freq(s) == 0) {
        const unsigned old_ns = num_stats(min_ctx_);
        i = 0;
        do {
            i++;
            s -= 6;
        } while (freq(s) == 0);
        esc_freq += i;
        set_num_stats(min_ctx_, old_ns - i);
        // A single survivor moves back into the context, its frequency halved (rounding up) once
        // per halving of the escape total until that is at most 1, and its array is freed.
        if (num_stats(min_ctx_) == 1) {
            std::uint8_t tmp[6];
            std::memcpy(tmp, mem_.get() + st, 6);
            do {
                tmp[1] = static_cast<std::uint8_t>(tmp[1] - (tmp[1] >> 1));
                esc_freq >>= 1;
            } while (esc_freq > 1);
            insert_node(st, u2i((old_ns + 1) >> 1));
            found_ = one_state(min_ctx_);
            std::memcpy(mem_.get() + found_, tmp, 6);
            return;
        }
        const unsigned n0 = (old_ns + 1) >> 1;
        const unsigned n1 = (num_stats(min_ctx_) + 1) >> 1;
        if (n0 != n1) set_stats(min_ctx_, shrink_units(st, n0, n1));
    }
    // The new total is the summed frequencies plus the escape part halved, rounding up.
    set_summ_freq(min_ctx_, sum_freq + esc_freq - (esc_freq >> 1));
    found_ = stats(min_ctx_);
}

// Picks the SEE estimator for an escape from min_ctx_ and answers its mean in esc_freq. The
// 256-symbol root uses dummy_see_ with a fixed 1.
See* Model::make_esc_freq(unsigned num_masked, std::uint32_t& esc_freq) {
    const unsigned ns = num_stats(min_ctx_);
    if (ns == 256) {
        esc_freq = 1;
        return &dummy_see_;
    }
    const unsigned non_masked = ns - num_masked;
    // Row by the number of symbols still unmasked; the column adds 1 when that is less than the
    // suffix's extra symbols, 2 for a low total, 4 when more symbols are masked than not, and
    // hi_bits_flag_ (0 or 8), up to 15.
    See* see = &see_[tables().ns_to_index[non_masked - 1]][0];
    see += (non_masked < num_stats(suffix(min_ctx_)) - ns ? 1 : 0) +
           2 * (summ_freq(min_ctx_) < 11 * ns ? 1 : 0) + 4 * (num_masked > non_masked ? 1 : 0) +
           hi_bits_flag_;
    esc_freq = see->mean();
    return see;
}

// One symbol: tries min_ctx_ first, then escapes through shorter contexts, masking every symbol
// already ruled out, until one decodes or the root escapes (the end marker). Each exit runs the
// matching update, which moves the model on.
template <class RC>
int Model::decode_symbol(RC& rc) {
    const Tables& t = tables();
    std::array<std::uint8_t, 256> char_mask;

    auto fail_with = [&](Error e) {
        error_ = std::move(e);
        return -2;
    };

    if (num_stats(min_ctx_) != 1) {
        Ref s = stats(min_ctx_);
        const std::uint32_t count = rc.threshold(summ_freq(min_ctx_));
        std::uint32_t hi_cnt = freq(s);
        // The first state has its own path so update1_0 can track its success.
        if (count < hi_cnt) {
            rc.decode(0, freq(s));
            found_ = s;
            const int symbol = sym(s);
            update1_0();
            return symbol;
        }
        prev_success_ = 0;
        unsigned i = num_stats(min_ctx_) - 1;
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
        // A count at or beyond the total matches no state or escape; the data is damaged.
        if (count >= summ_freq(min_ctx_)) return fail_with(bad("a count past the total"));
        // found_ still holds the previous symbol's state here, so its high-bit flag steers the
        // escape.
        hi_bits_flag_ = t.hb_flag[sym(found_)];
        rc.decode(hi_cnt, summ_freq(min_ctx_) - hi_cnt);
        char_mask.fill(0xFF);
        char_mask[sym(s)] = 0;
        i = num_stats(min_ctx_) - 1;
        do {
            s -= 6;
            char_mask[sym(s)] = 0;
        } while (--i);
    } else {
        const Ref os = one_state(min_ctx_);
        hi_bits_flag_ = t.hb_flag[sym(found_)];
        std::uint16_t& prob =
            bin_summ_[freq(os) - 1]
                     [prev_success_ + t.ns_to_bs[num_stats(suffix(min_ctx_)) - 1] + hi_bits_flag_ +
                      2 * t.hb_flag[sym(os)] + ((run_length_ >> 26) & 0x20)];
        if (rc.bit(prob) == 0) {
            // Adapts the probability towards the outcome just decoded: up after a hit, down after
            // an escape.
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
            // Escaping out of the root, the shortest context, is how the encoder marks the end.
            if (suffix(min_ctx_) == 0) return -1;
            // Contexts holding no more symbols than were masked cannot produce a new one and are
            // skipped.
            min_ctx_ = suffix(min_ctx_);
        } while (num_stats(min_ctx_) == num_masked);

        const unsigned ns = num_stats(min_ctx_);
        const unsigned num = ns - num_masked;
        std::uint32_t hi_cnt = 0;
        unsigned n = 0;
        Ref s = stats(min_ctx_);
        for (unsigned j = 0; j < ns && n != num; ++j, s += 6) {
            if (char_mask[sym(s)] != 0) {
                ps[n++] = s;
                hi_cnt += freq(s);
            }
        }
        // Fewer unmasked states than the counts promise means the model is inconsistent.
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
        // An escape feeds the whole total into the estimator and masks this context's symbols
        // before the next, shorter context.
        see->summ = static_cast<std::uint16_t>(see->summ + freq_sum);
        for (unsigned k = 0; k < n; ++k) char_mask[sym(ps[k])] = 0;
    }
}

// Ppmd7Decoder for 7z: pairs a Model with the 7z range decoder and stops after out_size bytes.
class Ppmd7 final : public Ppmd7Decoder {
public:
    Ppmd7(unsigned order, std::uint32_t memory, std::uint64_t out_size, Source source)
        : model_(order, memory), rc_(std::move(source)), out_size_(out_size) {}

    bool allocate() { return model_.allocate(); }

    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        if (failed_) return bad("the stream failed before");
        // The range decoder starts on the first read, and not at all for an empty output.
        if (!started_ && out_size_ > 0) {
            if (auto st = rc_.start(); !st) return fail_with(std::move(st).error());
            started_ = true;
        }
        std::size_t n = 0;
        while (n < cap && out_pos_ < out_size_) {
            const int symbol = model_.decode_symbol(rc_);
            // The range decoder is checked once per symbol; a symbol decoded from broken
            // arithmetic is never emitted.
            if (rc_.broken()) return fail_with(rc_.error());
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
    // Latches the failure for later reads and files Other errors as Damaged.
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

// RAR's range decoder for PPMd (Subbotin's carry-less coder): a 32-bit low
// bound beside the range, renormalised while the top byte is settled or the
// range falls below 2^15. Bytes come from the caller's stream; input that
// cannot come from a real encoder only sets `broken()`.
class RarRangeDecoder {
public:
    void start(PpmdRarModel::ByteInput& in) {
        in_ = &in;
        low_ = 0;
        code_ = 0;
        range_ = 0xFFFFFFFFu;
        broken_ = false;
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | in.next_byte();
    }
    void attach(PpmdRarModel::ByteInput& in) { in_ = &in; }

    std::uint32_t threshold(std::uint32_t total) {
        range_ /= total;
        if (range_ == 0) {
            broken_ = true;
            range_ = 1;
        }
        return (code_ - low_) / range_;
    }
    void decode(std::uint32_t start, std::uint32_t size) {
        low_ += start * range_;
        range_ *= size;
        normalize();
    }
    // One binary decision with probability size0 / 2^14 for 0, coded as a
    // symbol of a 2^14 total.
    unsigned bit(std::uint32_t size0) {
        const std::uint32_t r = range_ >> 14;
        if (r == 0) {
            broken_ = true;
            return 0;
        }
        unsigned b;
        if ((code_ - low_) / r < size0) {
            b = 0;
            range_ = r * size0;
        } else {
            b = 1;
            low_ += r * size0;
            range_ = r * ((1u << 14) - size0);
        }
        normalize();
        return b;
    }
    bool broken() const { return broken_; }

private:
    static constexpr std::uint32_t kBot = 1u << 15;
    // Shifts a byte in while the top byte of low_ and low_ + range_ agrees; when it does not but
    // the range is below 2^15, the range is cut to the distance up to the next 2^15 boundary so
    // the top byte settles.
    void normalize() {
        for (;;) {
            if ((low_ ^ (low_ + range_)) >= kTop) {
                if (range_ >= kBot) break;
                range_ = (0u - low_) & (kBot - 1);
            }
            if (range_ == 0) {
                // Only damaged data gets here; a range of 1 ends the loop.
                broken_ = true;
                range_ = 1;
            }
            code_ = (code_ << 8) | in_->next_byte();
            range_ <<= 8;
            low_ <<= 8;
        }
    }

    PpmdRarModel::ByteInput* in_ = nullptr;
    std::uint32_t low_ = 0;
    std::uint32_t code_ = 0;
    std::uint32_t range_ = 0xFFFFFFFFu;
    bool broken_ = false;
};

}  // namespace

struct PpmdRarModel::Impl {
    std::unique_ptr<Model> model;
    unsigned order = 0;
    std::uint32_t memory = 0;
    RarRangeDecoder rc;
};

PpmdRarModel::PpmdRarModel() : impl_(std::make_unique<Impl>()) {}
PpmdRarModel::~PpmdRarModel() = default;

// Builds a model for order and memory; the same values as the current model restart it in its
// existing memory, others free it and allocate anew.
Status PpmdRarModel::restart(unsigned order, std::uint32_t memory) {
    if (order < 2 || order > kMaxOrder || memory < kMinMemory || memory > kMaxMemory)
        return fail(ErrorCode::CorruptData).with_detail("PPMd: model order or memory out of range");
    if (impl_->model && impl_->order == order && impl_->memory == memory) {
        impl_->model->start_over();
        return {};
    }
    impl_->model.reset();
    auto model = std::make_unique<Model>(order, memory);
    if (!model->allocate()) return fail(ErrorCode::OutOfMemory);
    impl_->model = std::move(model);
    impl_->order = order;
    impl_->memory = memory;
    return {};
}

bool PpmdRarModel::ready() const {
    return impl_->model != nullptr;
}

void PpmdRarModel::drop() {
    impl_->model.reset();
}

void PpmdRarModel::start(ByteInput& in) {
    impl_->rc.start(in);
}

// Answers a symbol, or -1 for no model, broken arithmetic, the end marker or a model error; the
// error text is discarded.
int PpmdRarModel::decode(ByteInput& in) {
    if (!impl_->model) return -1;
    impl_->rc.attach(in);
    const int symbol = impl_->model->decode_symbol(impl_->rc);
    if (impl_->rc.broken()) return -1;
    if (symbol < 0) {
        impl_->model->take_error();
        return -1;
    }
    return symbol;
}

// props holds the order byte then the memory size as a little-endian 32-bit value; both are
// range-checked, then checked against max_memory, before any memory is allocated.
Result<std::unique_ptr<Ppmd7Decoder>> Ppmd7Decoder::create(const unsigned char* props,
                                                           std::size_t props_size,
                                                           std::uint64_t out_size, Source source,
                                                           std::uint32_t max_memory) {
    if (props == nullptr || props_size < 5)
        return fail(ErrorCode::CorruptData, "PPMd", "PPMd: the coder properties are incomplete");
    const unsigned order = props[0];
    const std::uint32_t memory =
        static_cast<std::uint32_t>(props[1]) | static_cast<std::uint32_t>(props[2]) << 8 |
        static_cast<std::uint32_t>(props[3]) << 16 | static_cast<std::uint32_t>(props[4]) << 24;
    if (order < 2 || order > kMaxOrder || memory < kMinMemory || memory > kMaxMemory)
        return fail(ErrorCode::UnsupportedMethod, "PPMd",
                    "PPMd: unsupported model order or memory size");
    if (memory > max_memory)
        return fail(ErrorCode::MemoryLimit, "PPMd",
                    "PPMd: the model needs " + std::to_string(memory >> 20) +
                        " MiB of memory, more than allowed");
    auto dec = std::make_unique<Ppmd7>(order, memory, out_size, std::move(source));
    if (!dec->allocate())
        return fail(ErrorCode::OutOfMemory, "PPMd", "PPMd: out of memory for the model");
    return std::unique_ptr<Ppmd7Decoder>(std::move(dec));
}

}  // namespace sorvik::codec
