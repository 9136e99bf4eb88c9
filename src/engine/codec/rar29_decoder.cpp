// RAR 2.9 data, as RAR 3 and 4 write it: blocks of LZ coded with four
// Huffman tables, or of PPMd variant H, switching as the writer chose, with
// filters (programs for RAR's virtual machine, of which only the six
// standard ones are run, recognised by their bytes) applied to blocks of the
// output as it leaves the window.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/codec/ppmd7_decoder.h"
#include "engine/codec/rar_decoders.h"
#include "engine/codec/rar_filters.h"
#include "engine/codec/rar_lz_common.h"

namespace sorvik::rarlz {

namespace {

// Decodes one RAR 2.9 entry, or each entry of a solid set in turn, into the sink by alternating
// decode passes with flushes. decode() sets up entry state and reads the first table header, then
// repeatedly runs decode_lz or decode_ppm until the window nears unwritten output, and calls flush
// to write the window out. Filter records, from LZ symbol 257 or PPM escape 3, go through
// add_filter, which stores reusable FilterDef programs and queues PendingFilter blocks; flush runs
// them once their blocks are fully decoded. Window positions are absolute across a solid set, and
// wr_, written_ and pending_ tie decoding to output.
constexpr unsigned kMainSize = 299;
constexpr unsigned kDistSize = 60;
constexpr unsigned kLowDistSize = 17;
constexpr unsigned kRepSize = 28;
// 299 + 60 + 17 + 28 = 404 code lengths, read in this order by one table record and split among
// the four tables.
constexpr unsigned kTablesSize = kMainSize + kDistSize + kLowDistSize + kRepSize;
constexpr unsigned kMaxFilters = 8192;
// The decode passes stop 2 * 0x200 = 1024 bytes before the window would wrap onto unwritten
// output, leaving a margin for the copy that starts just before the stop.
constexpr std::size_t kMaxMatch = 0x200;

// A filter program the data defined, kept for later blocks to use again.
struct FilterDef {
    RarFilter type = RarFilter::None;
    // Block length reused by later records of this program that do not give one (flag 0x20 clear).
    std::uint32_t last_length = 0;
    // Counts reuses of this definition; it reaches the filter as register r[5].
    std::uint32_t exec_count = 0;
};

// A block of output waiting for its filter.
struct PendingFilter {
    // Index into filters_ of the program to run on this block.
    std::size_t def = 0;
    std::uint64_t start = 0;  // absolute window position
    std::uint32_t length = 0;
    // Initial registers: r[4] and r[5] hold the length and reuse count unless the record's mask
    // overrides them.
    std::array<std::uint32_t, 7> r{};
};

// A bit reader over the bytes of a filter record (at most 64 KiB).
class RecordBits {
public:
    // Four zero bytes are appended so peek16 can read three bytes at the record's end; past_end
    // subtracts them again.
    explicit RecordBits(std::vector<std::uint8_t> bytes) : b_(std::move(bytes)) {
        b_.resize(b_.size() + 4, 0);
    }
    // Takes three bytes big-endian and drops the bits before bit_. With bit_ = 3 the shift is 5,
    // leaving the 16 bits that start three bits into addr_; with fewer than three bytes left it
    // yields 0.
    std::uint32_t peek16() const {
        if (addr_ + 3 > b_.size()) return 0;
        const std::uint32_t v =
            (std::uint32_t{b_[addr_]} << 16) | (std::uint32_t{b_[addr_ + 1]} << 8) | b_[addr_ + 2];
        return (v >> (8 - bit_)) & 0xFFFF;
    }
    void skip(unsigned n) {
        bit_ += n;
        addr_ += bit_ >> 3;
        bit_ &= 7;
    }
    // RAR's variable-length number: 4, 8, 16 or 32 bits after a 2-bit tag.
    std::uint32_t number() {
        std::uint32_t v = peek16();
        switch (v & 0xC000) {
            case 0:
                skip(6);
                return (v >> 10) & 0xF;
            case 0x4000:
                if ((v & 0x3C00) == 0) {
                    skip(14);
                    return 0xFFFFFF00u | ((v >> 2) & 0xFF);
                }
                skip(10);
                return (v >> 6) & 0xFF;
            case 0x8000:
                skip(2);
                v = peek16();
                skip(16);
                return v;
            default:
                skip(2);
                v = peek16() << 16;
                skip(16);
                v |= peek16();
                skip(16);
                return v;
        }
    }
    // True once reading went past the record's bytes.
    bool past_end() const { return addr_ + (bit_ != 0) > b_.size() - 4; }

private:
    std::vector<std::uint8_t> b_;
    std::size_t addr_ = 0;
    unsigned bit_ = 0;
};

// Also serves as the PPMd model's byte source, so the model reads from the same input as the LZ
// bit reader.
class Rar29 final : public RarLzDecoder, private codec::PpmdRarModel::ByteInput {
public:
    Rar29(std::size_t window, std::size_t max_ppmd_memory)
        : window_size_(window), max_ppmd_memory_(max_ppmd_memory) {}

    Status decode(const RarPackedSource& in, std::uint64_t unpacked_size, bool solid,
                  const RarUnpackedSink& out, const CancelFlag& cancel) override;

private:
    // Hands the PPMd model bytes from in_, so a switch back to LZ continues where the model
    // stopped.
    unsigned next_byte() override { return in_.byte(); }

    void reset_state();
    Status read_tables();
    Status read_filter_lz();
    Status read_filter_ppm();
    Status add_filter(unsigned first, std::vector<std::uint8_t> record);
    Status start_ppm();
    Status decode_lz();
    Status decode_ppm();
    Status copy(std::uint32_t len, std::uint32_t dist);
    Status flush(bool final);
    Status emit(const std::uint8_t* data, std::size_t n);
    Status emit_window(std::uint64_t from, std::uint64_t to);
    Status failed(Error e);

    std::size_t window_size_;
    std::size_t max_ppmd_memory_;
    Window win_;
    BitInput in_;
    const RarUnpackedSink* out_ = nullptr;

    // Entry state.
    std::uint64_t file_start_ = 0;
    std::uint64_t file_size_ = 0;
    std::uint64_t written_ = 0;  // bytes of this entry handed to the sink
    std::uint64_t wr_ = 0;       // window position written up to
    bool file_done_ = false;

    // State a solid set carries from entry to entry.
    bool started_ = false;
    // Set by failed() and by cancellation; a later solid entry is refused while it is set.
    bool broken_ = false;
    // False means the next decode must start with a table header: LZ tables or a PPMd block start.
    bool tables_read_ = false;
    bool ppm_mode_ = false;
    // New code lengths are deltas mod 16 from these unless the header's 0x4000 bit is clear, which
    // zeroes them first.
    std::array<std::uint8_t, kTablesSize> old_lengths_{};
    Huffman<kMainSize> main_;
    Huffman<kDistSize> dist_;
    Huffman<kLowDistSize> low_dist_;
    Huffman<kRepSize> rep_;
    // The four latest distances, newest first; symbols 258 to 262 reuse them.
    std::array<std::uint32_t, 4> old_dist_{};
    std::uint32_t last_length_ = 0;
    std::uint32_t prev_low_dist_ = 0;
    // How many more long distances take prev_low_dist_ as their low bits without reading a
    // low_dist_ code.
    unsigned low_dist_rep_ = 0;
    codec::PpmdRarModel ppm_;
    bool ppm_ready_ = false;
    // PPMd byte that starts an escape command; a block start with flag 0x40 replaces it.
    int esc_char_ = 2;
    std::vector<FilterDef> filters_;
    // Definition used when a filter record has no number (flag 0x80 clear).
    std::size_t last_filter_ = 0;
    std::vector<PendingFilter> pending_;
    // Scratch memory where each filter block is copied, run and read back.
    std::vector<std::uint8_t> vm_mem_;
};

// Runs for non-solid entries and the first of a solid set; positions restart at zero, and with
// ppm_ready_ false a PPMd block must reset the model before use.
void Rar29::reset_state() {
    win_.pos = 0;
    tables_read_ = false;
    ppm_mode_ = false;
    old_lengths_.fill(0);
    old_dist_.fill(0);
    last_length_ = 0;
    prev_low_dist_ = 0;
    low_dist_rep_ = 0;
    esc_char_ = 2;
    ppm_ready_ = false;  // the model's memory is kept for the next one
    filters_.clear();
    last_filter_ = 0;
}

// Marks the decoder broken; an error from the packed source takes precedence over the decoding
// error.
Status Rar29::failed(Error e) {
    broken_ = true;
    if (auto& se = in_.source_error(); se) return std::move(*se);
    return e;
}

Status Rar29::decode(const RarPackedSource& in, std::uint64_t unpacked_size, bool solid,
                     const RarUnpackedSink& out, const CancelFlag& cancel) {
    // A solid entry depends on all earlier output, so after a failure none can be decoded.
    if (solid && broken_) return corrupt("an earlier entry of the solid set failed");
    if (!solid || !started_) reset_state();
    started_ = true;
    broken_ = false;
    if (!win_.ensure(window_size_)) return failed(fail(ErrorCode::OutOfMemory));
    if (vm_mem_.empty()) vm_mem_.assign(kFilterMemory + 4, 0);
    in_.reset(&in);
    out_ = &out;
    // Positions are absolute within a solid set, so this entry's output is the window from its
    // current position on.
    file_start_ = wr_ = win_.pos;
    file_size_ = unpacked_size;
    written_ = 0;
    file_done_ = false;
    pending_.clear();
    in_.refill();
    // An empty entry may come without data; with data, it is decoded like
    // any other so a solid set keeps its tables.
    if (file_size_ == 0 && in_.empty()) return {};

    if (!tables_read_) {
        if (auto st = read_tables(); !st) return failed(std::move(st).error());
    }
    while (!file_done_) {
        if (cancel.is_set()) {
            broken_ = true;
            return cancelled();
        }
        const std::uint64_t before = win_.pos;
        const bool was_done = file_done_;
        Status st = ppm_mode_ ? decode_ppm() : decode_lz();
        if (!st) return failed(std::move(st).error());
        // A pass that adds nothing while half the window or more is unwritten would repeat without
        // end, so it is reported as corrupt.
        if (win_.pos == before && !file_done_ && !was_done && win_.pos >= wr_ + win_.size() / 2)
            return failed(corrupt("the window is full of unwritten data"));
        // Reaching the entry's size with the input used up ends the entry even without an end
        // mark.
        if (win_.pos - file_start_ >= file_size_ && in_.overrun()) break;
        if (in_.overrun()) {
            if (in_.source_error()) return failed(Error{});
            return failed(fail(ErrorCode::Truncated));
        }
        if (auto fs = flush(false); !fs) return failed(std::move(fs).error());
    }
    // The final flush treats a filter block reaching past the decoded data as corrupt.
    if (auto fs = flush(true); !fs) return failed(std::move(fs).error());
    // Short output is a truncation if input ran out, otherwise the data ended early.
    if (written_ < file_size_) {
        if (in_.source_error()) return failed(Error{});
        return failed(in_.overrun() ? fail(ErrorCode::Truncated)
                                    : corrupt("the data ends before the entry's size"));
    }
    return {};
}

// Reads a block header at a byte boundary: bit 15 selects PPMd; otherwise bit 14 clear discards
// the previous lengths, and the code-length table follows.
Status Rar29::read_tables() {
    in_.align();
    in_.refill_if_needed();
    const std::uint32_t head = in_.peek16();
    if (head & 0x8000) {
        ppm_mode_ = true;
        return start_ppm();
    }
    ppm_mode_ = false;
    prev_low_dist_ = 0;
    low_dist_rep_ = 0;
    if ((head & 0x4000) == 0) old_lengths_.fill(0);
    in_.skip(2);

    std::array<std::uint8_t, 20> bit_lengths{};
    for (unsigned i = 0; i < 20; ++i) {
        const unsigned len = in_.bits(4);
        // Length 15 is an escape: a following 0 means a real 15, any other count N writes N + 2
        // zeros, e.g. 15 then 3 gives five zeros.
        if (len == 15) {
            unsigned zeros = in_.bits(4);
            if (zeros == 0) {
                bit_lengths[i] = 15;
            } else {
                zeros += 2;
                while (zeros-- > 0 && i < 20) bit_lengths[i++] = 0;
                // Steps back one because the loop's ++i follows the zeros written.
                i--;
            }
        } else {
            bit_lengths[i] = static_cast<std::uint8_t>(len);
        }
    }
    Huffman<20> bd;
    if (!bd.build(bit_lengths.data())) return corrupt("bad table code");
    std::array<std::uint8_t, kTablesSize> lengths{};
    for (unsigned i = 0; i < kTablesSize;) {
        if (!in_.refill_if_needed()) return fail(ErrorCode::Truncated);
        const int n = bd.decode(in_);
        if (n < 0) return corrupt("bad table code");
        if (n < 16) {
            // Delta from the old length mod 16: old 5 with symbol 14 gives (14 + 5) & 0xF = 3.
            lengths[i] = static_cast<std::uint8_t>((n + old_lengths_[i]) & 0xF);
            i++;
        } else if (n < 18) {
            // Symbols 16 and 17 repeat the previous length 3 to 10 or 11 to 138 times; 18 and 19
            // below write zeros in the same counts.
            unsigned count = n == 16 ? in_.bits(3) + 3 : in_.bits(7) + 11;
            if (i == 0) return corrupt("table repeats nothing");
            for (; count > 0 && i < kTablesSize; --count, ++i) lengths[i] = lengths[i - 1];
        } else {
            unsigned count = n == 18 ? in_.bits(3) + 3 : in_.bits(7) + 11;
            for (; count > 0 && i < kTablesSize; --count) lengths[i++] = 0;
        }
    }
    // Leaves the input refilled so the first decode pass does not start on an empty buffer.
    if (!in_.refill_if_needed()) return fail(ErrorCode::Truncated);
    if (!main_.build(lengths.data()) || !dist_.build(lengths.data() + kMainSize) ||
        !low_dist_.build(lengths.data() + kMainSize + kDistSize) ||
        !rep_.build(lengths.data() + kMainSize + kDistSize + kLowDistSize))
        return corrupt("bad Huffman table");
    old_lengths_ = lengths;
    tables_read_ = true;
    return {};
}

// Reads the PPMd block header: a flags byte, a memory size byte if 0x20 restarts the model, and a
// new escape byte if 0x40 is set.
Status Rar29::start_ppm() {
    const unsigned flags = in_.byte();
    unsigned mem_mb = 0;
    const bool reset = (flags & 0x20) != 0;
    if (reset) mem_mb = in_.byte();
    if (flags & 0x40) esc_char_ = static_cast<int>(in_.byte());
    if (in_.overrun()) return fail(ErrorCode::Truncated);
    if (reset) {
        unsigned order = (flags & 0x1F) + 1;
        // Orders above 16 are stretched: flags 0x1F give 32, then 16 + 16 * 3 = 64.
        if (order > 16) order = 16 + (order - 16) * 3;
        if (order < 2) return corrupt("PPMd order 1");
        // The byte counts megabytes minus one: 24 asks for 25 MiB.
        const std::size_t memory = std::size_t{mem_mb + 1} << 20;
        if (memory > max_ppmd_memory_)
            return fail(ErrorCode::LimitExceeded).with_detail("PPMd model memory");
        if (auto st = ppm_.restart(order, static_cast<std::uint32_t>(memory)); !st) return st;
        ppm_ready_ = true;
    } else if (!ppm_ready_) {
        return corrupt("PPMd block without a model");
    }
    ppm_.start(*this);
    tables_read_ = true;
    return {};
}

// A distance must be nonzero, within the window size, and within the bytes decoded since the
// window position last restarted at zero.
Status Rar29::copy(std::uint32_t len, std::uint32_t dist) {
    if (dist > win_.pos || dist > win_.size() || dist == 0)
        return corrupt("distance out of the window");
    win_.copy(dist, len);
    return {};
}

Status Rar29::decode_lz() {
    // Decodes symbols until the window asks to be flushed.
    const std::uint64_t stop = wr_ + win_.size() - kMaxMatch * 2;
    const std::uint64_t end = file_start_ + file_size_;
    while (win_.pos < stop) {
        // Returns without progress; decode() then sees the overrun.
        if (!in_.refill_if_needed()) return {};
        const int n = main_.decode(in_);
        if (n < 0) {
            // Once the entry's size is reached, any symbol except block end (256) ends the entry
            // instead of adding output.
            if (win_.pos >= end) {
                file_done_ = true;
                return {};
            }
            return corrupt("bad LZ code");
        }
        if (n < 256) {
            if (win_.pos >= end) {
                file_done_ = true;
                return {};
            }
            win_.put(static_cast<std::uint8_t>(n));
            continue;
        }
        if (n >= 271) {
            if (win_.pos >= end) {
                file_done_ = true;
                return {};
            }
            const unsigned ls = n - 271;
            // Length is a base from the slot plus extra raw bits, and three more for full matches.
            std::uint32_t len = kLenBase[ls] + 3u;
            if (kLenBits[ls]) len += in_.bits(kLenBits[ls]);
            const int ds = dist_.decode(in_);
            if (ds < 0) return corrupt("bad distance code");
            std::uint32_t dist = kDist.base[ds] + 1;
            const unsigned db = kDist.bits[ds];
            if (db > 0) {
                // For slots above 9 the top db - 4 extra bits are raw and the low four come from
                // low_dist_: with db = 5, peek16() >> 15 gives one raw bit, shifted left by four.
                if (ds > 9) {
                    if (db > 4) {
                        dist += (in_.peek16() >> (20 - db)) << 4;
                        in_.skip(db - 4);
                    }
                    if (low_dist_rep_ > 0) {
                        low_dist_rep_--;
                        dist += prev_low_dist_;
                    } else {
                        const int low = low_dist_.decode(in_);
                        if (low < 0) return corrupt("bad distance code");
                        // Code 16 repeats the previous low bits for this distance and the next 15.
                        if (low == 16) {
                            low_dist_rep_ = 15;
                            dist += prev_low_dist_;
                        } else {
                            dist += static_cast<std::uint32_t>(low);
                            prev_low_dist_ = static_cast<std::uint32_t>(low);
                        }
                    }
                } else {
                    dist += in_.bits(db);
                }
            }
            // Long distances add to the length: 0x50000 with length 5 gives 7.
            if (dist >= 0x2000) {
                len++;
                if (dist >= 0x40000) len++;
            }
            old_dist_[3] = old_dist_[2];
            old_dist_[2] = old_dist_[1];
            old_dist_[1] = old_dist_[0];
            old_dist_[0] = dist;
            last_length_ = len;
            if (auto st = copy(len, dist); !st) return st;
            continue;
        }
        if (n == 256) {
            // End of block: a new table follows, or the entry ends here.
            const std::uint32_t bf = in_.peek16();
            bool new_table;
            // Bit 15 set means new tables follow within this entry; otherwise the entry ends and
            // bit 14 tells whether the next entry starts with new tables.
            if (bf & 0x8000) {
                new_table = true;
                in_.skip(1);
            } else {
                new_table = (bf & 0x4000) != 0;
                in_.skip(2);
                tables_read_ = !new_table;
                file_done_ = true;
                return {};
            }
            tables_read_ = !new_table;
            return read_tables();
        }
        if (win_.pos >= end) {
            file_done_ = true;
            return {};
        }
        if (n == 257) return read_filter_lz();
        if (n == 258) {
            // Symbol 258 repeats the previous copy with the newest distance; with no copy yet it
            // writes nothing.
            if (last_length_ != 0) {
                if (auto st = copy(last_length_, old_dist_[0]); !st) return st;
            }
            continue;
        }
        if (n < 263) {
            // Takes old_dist_[k] and moves it to the front, shifting the newer ones back by one.
            const unsigned k = n - 259;
            const std::uint32_t dist = old_dist_[k];
            for (unsigned i = k; i > 0; --i) old_dist_[i] = old_dist_[i - 1];
            old_dist_[0] = dist;
            const int ls = rep_.decode(in_);
            if (ls < 0) return corrupt("bad length code");
            // Lengths for reused distances come from rep_ with a base of two.
            std::uint32_t len = kLenBase[ls] + 2u;
            if (kLenBits[ls]) len += in_.bits(kLenBits[ls]);
            last_length_ = len;
            if (auto st = copy(len, dist); !st) return st;
            continue;
        }
        // 263..270: short distances of length 2.
        const unsigned k = n - 263;
        std::uint32_t dist = kShortDistBase[k] + 1u;
        dist += in_.bits(kShortDistBits[k]);
        old_dist_[3] = old_dist_[2];
        old_dist_[2] = old_dist_[1];
        old_dist_[1] = old_dist_[0];
        old_dist_[0] = dist;
        last_length_ = 2;
        if (auto st = copy(2, dist); !st) return st;
    }
    return {};
}

Status Rar29::decode_ppm() {
    // PPMd output stops at the same window margin as LZ.
    const std::uint64_t stop = wr_ + win_.size() - kMaxMatch * 2;
    const std::uint64_t end = file_start_ + file_size_;
    while (win_.pos < stop) {
        // Overrun ends the pass; decode() decides whether it is the end or a truncation.
        if (in_.overrun()) return {};
        // Past the entry's size only its end mark is read.
        const bool at_end = win_.pos >= end;
        const int c = ppm_.decode(*this);
        if (c < 0) {
            if (at_end) {
                file_done_ = true;
                return {};
            }
            return corrupt("bad PPMd data");
        }
        if (c != esc_char_) {
            if (at_end) {
                file_done_ = true;
                return {};
            }
            win_.put(static_cast<std::uint8_t>(c));
            continue;
        }
        const int next = ppm_.decode(*this);
        switch (next) {
            // Escape 0 ends the block even past the entry's size, since the next block's header
            // must be read for a solid set.
            case 0:  // end of the PPM block: tables follow
                return read_tables();
            case 2:  // end of the entry
                file_done_ = true;
                tables_read_ = false;
                return {};
            case 3:
                if (at_end) break;
                return read_filter_ppm();
            case 4: {
                if (at_end) break;
                // Three bytes give a big-endian distance, stored minus two, then a length stored
                // minus 32: bytes 0, 1, 0 and 5 copy 37 bytes from 258 back.
                std::uint32_t dist = 0;
                for (int i = 0; i < 3; ++i) {
                    const int b = ppm_.decode(*this);
                    if (b < 0) return corrupt("bad PPMd data");
                    dist = (dist << 8) | static_cast<std::uint32_t>(b);
                }
                const int len = ppm_.decode(*this);
                if (len < 0) return corrupt("bad PPMd data");
                if (auto st = copy(static_cast<std::uint32_t>(len) + 32, dist + 2); !st) return st;
                continue;
            }
            case 5: {
                if (at_end) break;
                const int len = ppm_.decode(*this);
                if (len < 0) return corrupt("bad PPMd data");
                // Escape 5 repeats the previous byte len + 4 times.
                if (auto st = copy(static_cast<std::uint32_t>(len) + 4, 1); !st) return st;
                continue;
            }
            case 1:
                if (at_end) break;
                // Escape 1 writes the escape byte itself as a literal.
                win_.put(static_cast<std::uint8_t>(esc_char_));
                continue;
            default:
                if (at_end) break;
                return corrupt("bad PPMd escape");
        }
        file_done_ = true;
        return {};
    }
    return {};
}

Status Rar29::read_filter_lz() {
    // Low three bits of the first byte give the record length: 0 to 5 mean 1 to 6, 6 means the
    // next byte plus 7 (10 gives 17), and 7 means a 16-bit length.
    const unsigned first = in_.bits(8);
    std::uint32_t len = (first & 7) + 1;
    if (len == 7) {
        len = in_.bits(8) + 7;
    } else if (len == 8) {
        len = in_.bits(16);
    }
    if (len == 0) return corrupt("empty filter record");
    std::vector<std::uint8_t> record(len);
    for (std::uint32_t i = 0; i < len; ++i) {
        if (!in_.refill_if_needed()) return fail(ErrorCode::Truncated);
        record[i] = static_cast<std::uint8_t>(in_.bits(8));
    }
    return add_filter(first, std::move(record));
}

Status Rar29::read_filter_ppm() {
    const int first = ppm_.decode(*this);
    if (first < 0) return corrupt("bad PPMd data");
    std::uint32_t len = (static_cast<unsigned>(first) & 7) + 1;
    if (len == 7) {
        const int b = ppm_.decode(*this);
        if (b < 0) return corrupt("bad PPMd data");
        len = static_cast<std::uint32_t>(b) + 7;
    } else if (len == 8) {
        const int b1 = ppm_.decode(*this);
        const int b2 = ppm_.decode(*this);
        if (b1 < 0 || b2 < 0) return corrupt("bad PPMd data");
        // The 16-bit length comes high byte first.
        len = static_cast<std::uint32_t>(b1) * 256 + static_cast<std::uint32_t>(b2);
    }
    if (len == 0) return corrupt("empty filter record");
    std::vector<std::uint8_t> record(len);
    for (std::uint32_t i = 0; i < len; ++i) {
        const int b = ppm_.decode(*this);
        // An overrun inside the record means it was cut short.
        if (b < 0 || in_.overrun()) return corrupt("bad PPMd data");
        record[i] = static_cast<std::uint8_t>(b);
    }
    return add_filter(static_cast<unsigned>(first), std::move(record));
}

// A filter record: which program (a new one, or one defined before), where
// its block starts and how long it is, start registers, and for a new
// program its bytes.
Status Rar29::add_filter(unsigned first, std::vector<std::uint8_t> record) {
    RecordBits rb(std::move(record));
    std::size_t num;
    // With 0x80 the record names a definition: 0 clears every definition and starts again at 0,
    // and N selects N - 1.
    if (first & 0x80) {
        num = rb.number();
        if (num == 0) {
            filters_.clear();
        } else {
            num--;
        }
    } else {
        num = last_filter_;
    }
    // num may equal the count, which defines the next program; anything higher skips a slot.
    if (num > filters_.size() || num >= kMaxFilters) return corrupt("bad filter number");
    last_filter_ = num;
    const bool is_new = num == filters_.size();
    if (is_new) {
        filters_.push_back({});
    } else {
        filters_[num].exec_count++;
    }
    if (pending_.size() >= kMaxFilters) return corrupt("too many filters");

    PendingFilter pf;
    pf.def = num;
    std::uint32_t block_start = rb.number();
    // Block start is relative to the current position, with 0x40 adding 258.
    if (first & 0x40) block_start += 258;
    pf.start = win_.pos + block_start;
    if (first & 0x20) {
        pf.length = rb.number();
        filters_[num].last_length = pf.length;
    } else {
        pf.length = filters_[num].last_length;
    }
    pf.r[4] = pf.length;
    pf.r[5] = filters_[num].exec_count;
    if (first & 0x10) {
        // Top seven bits form a mask, bit i selecting whether r[i] is read from the record.
        const unsigned mask = rb.peek16() >> 9;
        rb.skip(7);
        for (unsigned i = 0; i < 7; ++i) {
            if (mask & (1u << i)) pf.r[i] = rb.number();
        }
    }
    if (is_new) {
        const std::uint32_t size = rb.number();
        // A new definition carries its program bytes, which are matched against the standard
        // filters rather than run.
        if (size == 0 || size >= 0x10000) return corrupt("bad filter program size");
        std::vector<std::uint8_t> code(size);
        for (std::uint32_t i = 0; i < size; ++i) {
            code[i] = static_cast<std::uint8_t>(rb.peek16() >> 8);
            rb.skip(8);
        }
        if (rb.past_end()) return corrupt("filter record cut short");
        filters_[num].type = identify_filter(code.data(), code.size());
        if (filters_[num].type == RarFilter::None) {
            Error e = fail(ErrorCode::UnsupportedMethod);
            e.method = "RAR VM";
            return e;
        }
    }
    // Global data for the program (bit 0x08) only matters to programs we
    // do not run; it is skipped with the rest of the record.
    if (rb.past_end()) return corrupt("filter record cut short");
    // A definition whose program was not recognised keeps type None, and reusing it is rejected
    // here.
    if (filters_[num].type == RarFilter::None) return corrupt("filter without a program");
    // The block must fit the filter memory and half the window, so it is still in the window when
    // flushed.
    if (pf.length > kFilterMemory || pf.length > win_.size() / 2)
        return corrupt("filter block too long");
    pending_.push_back(pf);
    return {};
}

// Output beyond the entry's size is counted in written_ but not passed to the sink.
Status Rar29::emit(const std::uint8_t* data, std::size_t n) {
    const std::uint64_t room = written_ < file_size_ ? file_size_ - written_ : 0;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
    written_ += n;
    if (take == 0) return {};
    return (*out_)(data, take);
}

Status Rar29::emit_window(std::uint64_t from, std::uint64_t to) {
    while (from < to) {
        // Splits at the window's wrap: from 10 bytes before the end to 20 past it emits 10 bytes,
        // then 20 from the start.
        const std::size_t at = from & win_.mask;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(to - from, win_.size() - at));
        if (auto st = emit(win_.data + at, n); !st) return st;
        from += n;
    }
    return {};
}

// Writes the window out up to the decoding position, running each filter
// whose block is complete; stops before a block still being decoded.
Status Rar29::flush(bool final) {
    // Filters whose blocks are not reached yet, carried to the next flush.
    std::vector<PendingFilter> keep;
    std::size_t i = 0;
    while (i < pending_.size()) {
        const PendingFilter& pf = pending_[i];
        // Also skips filters that ran as part of a stack in an earlier flush.
        if (pf.start < wr_) {
            // A block starting in output already written: no writer makes
            // one; it is dropped as RAR's own reader does.
            ++i;
            continue;
        }
        if (pf.start >= win_.pos) {
            keep.push_back(pf);
            ++i;
            continue;
        }
        if (auto st = emit_window(wr_, pf.start); !st) return st;
        wr_ = pf.start;
        // The block is not fully decoded: a final flush cannot complete it, otherwise output stops
        // at its start until more is decoded.
        if (pf.start + pf.length > win_.pos) {
            if (final) return corrupt("filter block past the end of the data");
            // Not decoded yet: it and the blocks after it wait for the next flush.
            keep.insert(keep.end(), pending_.begin() + static_cast<std::ptrdiff_t>(i),
                        pending_.end());
            pending_.swap(keep);
            return {};
        }
        std::uint8_t* mem = vm_mem_.data();
        // Copied through the mask so a block wrapping around the window ends up contiguous.
        for (std::uint32_t k = 0; k < pf.length; ++k)
            mem[k] = win_.data[(pf.start + k) & win_.mask];
        const std::uint32_t size = pf.length;
        const std::uint64_t block_start = pf.start;
        // run_filter returns where in mem its result starts, or a negative value on failure;
        // written_ passes the block's offset in the entry.
        long at = run_filter(filters_[pf.def].type, mem, size, pf.r.data(),
                             static_cast<std::uint32_t>(written_));
        if (at < 0) return corrupt("bad filter parameters");
        ++i;
        // Filters stacked on the same block run on the previous one's result.
        while (i < pending_.size() && pending_[i].start == block_start &&
               pending_[i].length == size) {
            // Moves the previous result to the front so the next filter reads it from offset zero.
            if (at != 0) std::memmove(mem, mem + at, size);
            at = run_filter(filters_[pending_[i].def].type, mem, size, pending_[i].r.data(),
                            static_cast<std::uint32_t>(written_));
            if (at < 0) return corrupt("bad filter parameters");
            ++i;
        }
        if (auto st = emit(mem + at, size); !st) return st;
        // Skips the window copy of the block, whose filtered form was emitted instead.
        wr_ = block_start + size;
    }
    pending_.swap(keep);
    // Writes everything decoded after the last filter block up to the current position.
    if (auto st = emit_window(wr_, win_.pos); !st) return st;
    wr_ = win_.pos;
    return {};
}

}  // namespace

// Creates a decoder that keeps solid state between decode calls for as long as the returned object
// lives.
Result<std::unique_ptr<RarLzDecoder>> make_rar29(std::size_t window, std::size_t max_ppmd_memory) {
    return std::unique_ptr<RarLzDecoder>(std::make_unique<Rar29>(window, max_ppmd_memory));
}

}  // namespace sorvik::rarlz
