// RAR 2.0 data (unpack versions 20 and 26): LZ with three Huffman tables,
// or blocks of "multimedia" (audio) coding where each of up to four
// channels has its own table of prediction errors and an adaptive linear
// predictor. An entry ends after its stated size.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "engine/codec/rar_decoders.h"
#include "engine/codec/rar_lz_common.h"

namespace sorvik::rarlz {

namespace {

// The main alphabet is laid out as codes 0..255 for literals, 256 to repeat the last copy,
// 257..260 for old distances, 261..268 for short distances, 269 for new tables and 270..297 for
// length slots.
constexpr unsigned kMainSize = 298;
constexpr unsigned kDistSize = 48;
constexpr unsigned kRepSize = 28;
constexpr unsigned kAudioSize = 257;
// A single lengths array of this size holds either layout: four audio tables of 257 (1028) or the
// three LZ tables (298 + 48 + 28 = 374).
constexpr unsigned kMaxTables = kAudioSize * 4;  // larger than the LZ tables together
// run() stops this many bytes short of a full window, so one more symbol's output cannot overwrite
// bytes not yet handed to the sink, as long as no copy is longer than this.
constexpr std::size_t kMaxMatch = 0x200;

// The adaptive predictor of one audio channel. k[0..3] weigh the last four deltas and k[4] the
// delta shared across channels. dif holds eleven running error sums that choose which weight to
// nudge.
struct AudioState {
    int k[5] = {};
    int d[4] = {};
    int last_delta = 0;
    std::uint32_t dif[11] = {};
    std::uint32_t count = 0;
    int last_char = 0;
};

// Decodes one entry per call. The window, tables, old lengths, distance history and audio
// predictors carry over between entries, so a solid entry continues where the last one stopped.
class Rar20 final : public RarLzDecoder {
public:
    explicit Rar20(std::size_t window) : window_size_(window) {}

    Status decode(const RarPackedSource& in, std::uint64_t unpacked_size, bool solid,
                  const RarUnpackedSink& out, const CancelFlag& cancel) override;

private:
    void reset_state();
    Status read_tables();
    Status run(std::uint64_t end);
    Status copy(std::uint32_t len, std::uint32_t dist);
    std::uint8_t decode_audio(int delta);
    // Marks the decoder broken so later solid entries refuse to go on. A failure reported by the
    // source takes precedence over `e`.
    Status failed(Error e) {
        broken_ = true;
        if (auto& se = in_.source_error(); se) return std::move(*se);
        return e;
    }

    std::size_t window_size_;
    Window win_;
    BitInput in_;

    // Until the first entry, even a solid request resets all state.
    bool started_ = false;
    bool broken_ = false;
    // Solid entries keep the previous entry's tables, so a new table is read only after a reset.
    bool tables_read_ = false;
    bool audio_ = false;
    unsigned channels_ = 1;
    unsigned cur_channel_ = 0;
    // The last delta of whichever channel came before, fed into the next channel's prediction.
    int channel_delta_ = 0;
    std::array<AudioState, 4> audio_state_{};
    // New lengths are coded as differences mod 16 from these. The header's 0x4000 bit clear zeroes
    // them first.
    std::array<std::uint8_t, kMaxTables> old_lengths_{};
    Huffman<kMainSize> main_;
    Huffman<kDistSize> dist_;
    Huffman<kRepSize> rep_;
    std::array<Huffman<kAudioSize>, 4> audio_tables_;
    // A ring of the last four distances, with old_dist_ptr_ pointing at the slot written next.
    std::array<std::uint32_t, 4> old_dist_{};
    unsigned old_dist_ptr_ = 0;
    std::uint32_t last_dist_ = 0;
    std::uint32_t last_length_ = 0;
};

// The Huffman tables are not cleared here; clearing tables_read_ forces new ones before the first
// symbol.
void Rar20::reset_state() {
    win_.pos = 0;
    tables_read_ = false;
    audio_ = false;
    channels_ = 1;
    cur_channel_ = 0;
    channel_delta_ = 0;
    audio_state_ = {};
    old_lengths_.fill(0);
    old_dist_.fill(0);
    old_dist_ptr_ = 0;
    last_dist_ = 0;
    last_length_ = 0;
}

// The 16 bits peeked here hold the flags in bit 15 (audio) and bit 14 (keep old lengths). For
// audio, bits 12-13 give the channel count less one. Example: 0xB000 means audio with old lengths
// zeroed, and (0xB & 3) + 1 = 4 channels, so 4 * 257 = 1028 lengths.
Status Rar20::read_tables() {
    if (!in_.refill_if_needed()) return fail(ErrorCode::Truncated);
    const std::uint32_t head = in_.peek16();
    audio_ = (head & 0x8000) != 0;
    if ((head & 0x4000) == 0) old_lengths_.fill(0);
    in_.skip(2);
    unsigned size;
    if (audio_) {
        channels_ = ((head >> 12) & 3) + 1;
        // A smaller channel count would leave the round-robin index pointing at a table that was
        // not built.
        if (cur_channel_ >= channels_) cur_channel_ = 0;
        in_.skip(2);
        size = kAudioSize * channels_;
    } else {
        size = kMainSize + kDistSize + kRepSize;
    }
    std::array<std::uint8_t, 19> bit_lengths{};
    // Each of the 19 code lengths of the length-coding table takes 4 bits.
    for (unsigned i = 0; i < 19; ++i) bit_lengths[i] = static_cast<std::uint8_t>(in_.bits(4));
    Huffman<19> bd;
    if (!bd.build(bit_lengths.data())) return corrupt("bad table code");
    std::array<std::uint8_t, kMaxTables> lengths{};
    for (unsigned i = 0; i < size;) {
        if (!in_.refill_if_needed()) return fail(ErrorCode::Truncated);
        const int n = bd.decode(in_);
        if (n < 0) return corrupt("bad table code");
        if (n < 16) {
            // For example, an old length of 14 and a code of 5 give (5 + 14) & 0xF = 3.
            lengths[i] = static_cast<std::uint8_t>((n + old_lengths_[i]) & 0xF);
            i++;
        } else if (n == 16) {
            // Repeats the previous length 3..6 times, cut off at the table's end.
            unsigned count = in_.bits(2) + 3;
            if (i == 0) return corrupt("table repeats nothing");
            for (; count > 0 && i < size; --count, ++i) lengths[i] = lengths[i - 1];
        } else {
            // Code 17 writes 3..10 zeros and code 18 writes 11..138, both cut off at the table's
            // end.
            unsigned count = n == 17 ? in_.bits(3) + 3 : in_.bits(7) + 11;
            for (; count > 0 && i < size; --count) lengths[i++] = 0;
        }
    }
    if (!in_.refill_if_needed()) return fail(ErrorCode::Truncated);
    if (audio_) {
        for (unsigned c = 0; c < channels_; ++c) {
            if (!audio_tables_[c].build(lengths.data() + c * kAudioSize))
                return corrupt("bad Huffman table");
        }
    } else if (!main_.build(lengths.data()) || !dist_.build(lengths.data() + kMainSize) ||
               !rep_.build(lengths.data() + kMainSize + kDistSize)) {
        return corrupt("bad Huffman table");
    }
    // The lengths are stored only once every table has been built, so a rejected table leaves the
    // old lengths as they were.
    std::copy(lengths.begin(), lengths.begin() + size, old_lengths_.begin());
    tables_read_ = true;
    return {};
}

Status Rar20::copy(std::uint32_t len, std::uint32_t dist) {
    // The distance enters the history and becomes the repeat target before it is checked.
    last_dist_ = old_dist_[old_dist_ptr_++ & 3] = dist;
    old_dist_ptr_ &= 3;
    last_length_ = len;
    // A distance may not reach before the first byte written or span more than the window. For
    // example, at pos 10 a distance of 11 is rejected.
    if (dist > win_.pos || dist > win_.size() || dist == 0)
        return corrupt("distance out of the window");
    win_.copy(dist, len);
    return {};
}

std::uint8_t Rar20::decode_audio(int delta) {
    AudioState& v = audio_state_[cur_channel_];
    v.count++;
    v.d[3] = v.d[2];
    v.d[2] = v.d[1];
    v.d[1] = v.last_delta - v.d[0];
    v.d[0] = v.last_delta;
    // Weights and deltas are in eighths of a sample, which is why last_char is scaled by 8 and the
    // sum is shifted right by 3. The coded value is subtracted from the predicted byte.
    const int predicted = 8 * v.last_char + v.k[0] * v.d[0] + v.k[1] * v.d[1] + v.k[2] * v.d[2] +
                          v.k[3] * v.d[3] + v.k[4] * channel_delta_;
    const int pch = (predicted >> 3) & 0xFF;
    const int ch = pch - delta;
    const int d = static_cast<std::int8_t>(delta) * 8;
    // Each sum adds the error that would have resulted with one weight moved by a step. Odd
    // indexes match a decrease of k[(i-1)/2] and even indexes an increase, while dif[0] means no
    // change.
    v.dif[0] += static_cast<std::uint32_t>(std::abs(d));
    v.dif[1] += static_cast<std::uint32_t>(std::abs(d - v.d[0]));
    v.dif[2] += static_cast<std::uint32_t>(std::abs(d + v.d[0]));
    v.dif[3] += static_cast<std::uint32_t>(std::abs(d - v.d[1]));
    v.dif[4] += static_cast<std::uint32_t>(std::abs(d + v.d[1]));
    v.dif[5] += static_cast<std::uint32_t>(std::abs(d - v.d[2]));
    v.dif[6] += static_cast<std::uint32_t>(std::abs(d + v.d[2]));
    v.dif[7] += static_cast<std::uint32_t>(std::abs(d - v.d[3]));
    v.dif[8] += static_cast<std::uint32_t>(std::abs(d + v.d[3]));
    v.dif[9] += static_cast<std::uint32_t>(std::abs(d - channel_delta_));
    v.dif[10] += static_cast<std::uint32_t>(std::abs(d + channel_delta_));
    channel_delta_ = v.last_delta = static_cast<std::int8_t>(ch - v.last_char);
    // Only the low byte of the last sample matters to what follows.
    v.last_char = ch & 0xFF;
    // Every 32 samples, the smallest sum picks one weight to move by 1, and all sums restart at
    // zero. The checks keep each weight within -17..16.
    if ((v.count & 0x1F) == 0) {
        std::uint32_t min_dif = v.dif[0];
        unsigned which = 0;
        v.dif[0] = 0;
        for (unsigned i = 1; i < 11; ++i) {
            if (v.dif[i] < min_dif) {
                min_dif = v.dif[i];
                which = i;
            }
            v.dif[i] = 0;
        }
        if (which != 0) {
            int& k = v.k[(which - 1) / 2];
            if (which & 1) {
                if (k >= -16) k--;
            } else if (k < 16) {
                k++;
            }
        }
    }
    return static_cast<std::uint8_t>(ch);
}

// Decodes until the window asks to be flushed or `end` is reached.
Status Rar20::run(std::uint64_t end) {
    // Stops at the entry's end or at the room the window allows, whichever comes first.
    const std::uint64_t stop = std::min<std::uint64_t>(end, win_.pos + win_.size() - kMaxMatch);
    while (win_.pos < stop) {
        // Running short of input is not an error here; decode() checks the overrun after run()
        // returns.
        if (!in_.refill_if_needed()) return {};
        if (audio_) {
            const int n = audio_tables_[cur_channel_].decode(in_);
            if (n < 0) return corrupt("bad audio code");
            // In audio mode, code 256 announces new tables, which may switch the block back to LZ.
            if (n == 256) {
                if (auto st = read_tables(); !st) return st;
                continue;
            }
            win_.put(decode_audio(n));
            if (++cur_channel_ == channels_) cur_channel_ = 0;
            continue;
        }
        const int n = main_.decode(in_);
        if (n < 0) return corrupt("bad LZ code");
        if (n < 256) {
            win_.put(static_cast<std::uint8_t>(n));
            continue;
        }
        // Length slots 270..297 take their lengths from base + 3 and their distances from the
        // distance table. Far copies get longer: a distance of 0x3000 adds 1 and 0x40000 or more
        // adds 2.
        if (n > 269) {
            const unsigned ls = n - 270;
            std::uint32_t len = kLenBase[ls] + 3u;
            if (kLenBits[ls]) len += in_.bits(kLenBits[ls]);
            const int ds = dist_.decode(in_);
            if (ds < 0) return corrupt("bad distance code");
            std::uint32_t dist = kDist.base[ds] + 1;
            if (kDist.bits[ds]) dist += in_.bits(kDist.bits[ds]);
            if (dist >= 0x2000) {
                len++;
                if (dist >= 0x40000) len++;
            }
            if (auto st = copy(len, dist); !st) return st;
            continue;
        }
        if (n == 269) {
            if (auto st = read_tables(); !st) return st;
            continue;
        }
        if (n == 256) {
            if (auto st = copy(last_length_, last_dist_); !st) return st;
            continue;
        }
        if (n < 261) {
            // Codes 257..260 go 1..4 slots back from the next write, so 257 picks the most recent
            // distance.
            const std::uint32_t dist = old_dist_[(old_dist_ptr_ - (n - 256)) & 3];
            const int ls = rep_.decode(in_);
            if (ls < 0) return corrupt("bad length code");
            std::uint32_t len = kLenBase[ls] + 2u;
            if (kLenBits[ls]) len += in_.bits(kLenBits[ls]);
            // Lengths start from 2 and grow by 1 at each of 0x101, 0x2000 and 0x40000.
            if (dist >= 0x101) {
                len++;
                if (dist >= 0x2000) {
                    len++;
                    if (dist >= 0x40000) len++;
                }
            }
            if (auto st = copy(len, dist); !st) return st;
            continue;
        }
        // Codes 261..268 copy 2 bytes from a short distance.
        const unsigned k = n - 261;
        const std::uint32_t dist = kShortDistBase[k] + 1u + in_.bits(kShortDistBits[k]);
        if (auto st = copy(2, dist); !st) return st;
    }
    return {};
}

Status Rar20::decode(const RarPackedSource& in, std::uint64_t unpacked_size, bool solid,
                     const RarUnpackedSink& out, const CancelFlag& cancel) {
    // A solid entry cannot be decoded once the one before it failed, because the shared state is
    // unreliable.
    if (solid && broken_) return corrupt("an earlier entry of the solid set failed");
    if (!solid || !started_) reset_state();
    started_ = true;
    broken_ = false;
    if (!win_.ensure(window_size_)) return failed(fail(ErrorCode::OutOfMemory));
    in_.reset(&in);
    in_.refill();
    // An empty entry reads no tables. Its input is only attached, not consumed.
    if (unpacked_size == 0) return {};

    if (!tables_read_) {
        if (auto st = read_tables(); !st) return failed(std::move(st).error());
    }
    // Positions count up across solid entries and are masked only when they index the window.
    const std::uint64_t start = win_.pos;
    const std::uint64_t end = start + unpacked_size;
    std::uint64_t wr = start;
    while (win_.pos < end) {
        if (cancel.is_set()) {
            broken_ = true;
            return cancelled();
        }
        if (auto st = run(end); !st) return failed(std::move(st).error());
        // Checked after each run so that zeros read past the end never reach the sink.
        if (in_.overrun()) {
            if (in_.source_error()) return failed(Error{});
            return failed(fail(ErrorCode::Truncated));
        }
        // Out to the sink, never past the entry's size.
        const std::uint64_t upto = std::min(win_.pos, end);
        for (std::uint64_t from = wr; from < upto;) {
            const std::size_t at = from & win_.mask;
            // Each chunk stops at the window's physical end. For example, a 100-byte range
            // starting 40 bytes before the wrap goes out as 40 bytes and then 60.
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(upto - from, win_.size() - at));
            if (auto st = out(win_.data + at, n); !st) {
                broken_ = true;
                return st;
            }
            from += n;
        }
        wr = upto;
    }
    // A table for the next solid entry may follow the last symbol. If it
    // is damaged, this entry is still whole; the next one fails.
    if (in_.has_bytes(5)) {
        // Reads the next code only to see whether it is a table change. Any other symbol is left
        // for no one, since the entry is complete.
        const int n = audio_ ? audio_tables_[cur_channel_].decode(in_) : main_.decode(in_);
        if (n == (audio_ ? 256 : 269) && !read_tables()) broken_ = true;
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<RarLzDecoder>> make_rar20(std::size_t window) {
    return std::unique_ptr<RarLzDecoder>(std::make_unique<Rar20>(window));
}

}  // namespace sorvik::rarlz
