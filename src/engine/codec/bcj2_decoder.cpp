/*
 * Decodes BCJ2 by pulling four streams through buffered Input readers. Plain bytes are copied from
 * the main stream until an x86 call or jump opcode. A range-coded selector bit then says whether
 * the four bytes after that opcode were moved out to the call or jump stream; if so, the absolute
 * target is read big-endian and written back as a little-endian displacement from the next
 * instruction. Bcj2::read keeps this state between calls, so output can stop in the middle of a
 * displacement and resume on the next read. Once any step fails, every later read fails too.
 */
#include "engine/codec/bcj2_decoder.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace sorvik::codec {

namespace {

Error bad(const char* what) {
    return fail(ErrorCode::CorruptData, "BCJ2", std::string("invalid BCJ2 data: ") + what);
}

// One pulled input stream with its own buffer.
class Input {
public:
    Input(Bcj2Decoder::Source source, std::size_t buffer)
        : source_(std::move(source)), buf_(buffer) {}

    // Answers the next byte, or -1 at the end of the stream.
    Result<int> next() {
        // Refills only when the buffer is used up. Once a source has answered 0, it is never
        // called again.
        if (pos_ == len_) {
            if (eof_) return -1;
            auto got = source_(buf_.data(), buf_.size());
            if (!got) return std::move(got).error();
            pos_ = 0;
            // Clamps a source that reports more bytes than the buffer holds.
            len_ = std::min(*got, buf_.size());
            if (len_ == 0) {
                eof_ = true;
                return -1;
            }
        }
        return buf_[pos_++];
    }

    // Bytes available without pulling; pulls when none are.
    Result<std::size_t> available() {
        // Answers 0 only at the end of the stream; skip must never be given more than this count.
        if (pos_ == len_ && !eof_) {
            auto got = source_(buf_.data(), buf_.size());
            if (!got) return std::move(got).error();
            pos_ = 0;
            len_ = std::min(*got, buf_.size());
            if (len_ == 0) eof_ = true;
        }
        return len_ - pos_;
    }
    const unsigned char* data() const { return buf_.data() + pos_; }
    void skip(std::size_t n) { pos_ += n; }

private:
    Bcj2Decoder::Source source_;
    std::vector<unsigned char> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
};

// The selector stream: an adaptive binary range coder with 11-bit
// probabilities, as LZMA uses.
class BitDecoder {
public:
    explicit BitDecoder(Input* in) : in_(in) {}

    Status start() {
        // Loads five bytes into the 32-bit code, so the first byte is shifted out entirely; a
        // resulting code of all ones is rejected.
        for (int i = 0; i < 5; ++i) {
            auto b = in_->next();
            if (!b) return std::move(b).error();
            if (*b < 0) return bad("the selector stream is truncated");
            code_ = (code_ << 8) | static_cast<std::uint32_t>(*b);
        }
        if (code_ == 0xFFFFFFFFu) return bad("the selector stream is corrupt");
        return {};
    }

    Result<unsigned> bit(std::uint16_t& prob) {
        // Normalizes before each decode, pulling one byte whenever the range has fallen below
        // 2^24.
        if (range_ < (1u << 24)) {
            auto b = in_->next();
            if (!b) return std::move(b).error();
            if (*b < 0) return bad("the selector stream is truncated");
            range_ <<= 8;
            code_ = (code_ << 8) | static_cast<std::uint32_t>(*b);
        }
        // Example: with range 0xFFFFFFFF and prob 1024, bound is 0x1FFFFF * 1024 = 0x7FFFFC00. A 0
        // raises prob by (2048 - 1024) >> 5 = 32 to 1056; a 1 lowers it by 1024 >> 5 = 32 to 992.
        const std::uint32_t bound = (range_ >> 11) * prob;
        if (code_ < bound) {
            range_ = bound;
            prob = static_cast<std::uint16_t>(prob + ((2048u - prob) >> 5));
            return 0u;
        }
        range_ -= bound;
        code_ -= bound;
        prob = static_cast<std::uint16_t>(prob - (prob >> 5));
        return 1u;
    }

private:
    Input* in_;
    std::uint32_t range_ = 0xFFFFFFFFu;
    std::uint32_t code_ = 0;
};

bool is_branch(unsigned prev, unsigned b) {
    // Matches E8 and E9 (call and jump) and the two-byte conditional jumps 0F 80 to 0F 8F.
    return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80);
}

class Bcj2 final : public Bcj2Decoder {
public:
    // The main stream gets a 64 KiB buffer and the others 4 KiB each. rc_ points at rc_in_, which
    // is declared before it and so is constructed first.
    Bcj2(std::array<Source, 4> sources, std::uint64_t out_size)
        : main_(std::move(sources[0]), 1u << 16),
          call_(std::move(sources[1]), 1u << 12),
          jump_(std::move(sources[2]), 1u << 12),
          rc_in_(std::move(sources[3]), 1u << 12),
          rc_(&rc_in_),
          out_size_(out_size) {
        // Every probability starts at 1024, half of the 2048 scale.
        probs_.fill(1024);
    }

    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        // A failure is sticky: after one error, no later call touches the streams again.
        if (failed_) return bad("the stream failed before");
        if (out_pos_ == out_size_) return std::size_t{0};
        // The selector stream is primed on the first read rather than in create.
        if (!started_) {
            if (auto st = rc_.start(); !st) return fail_with(std::move(st).error());
            started_ = true;
        }
        std::size_t n = 0;
        while (n < cap && out_pos_ < out_size_) {
            // The 4 bytes of a converted address not yet handed out.
            if (pending_len_ > 0) {
                // May hand out fewer than the pending bytes when cap or out_size runs out; the
                // offset 4 - pending_len_ resumes where the last call stopped.
                const std::size_t k = std::min<std::uint64_t>(
                    {static_cast<std::uint64_t>(pending_len_), cap - n, out_size_ - out_pos_});
                std::copy_n(pending_.begin() + (4 - pending_len_), k, out + n);
                pending_len_ -= static_cast<unsigned>(k);
                n += k;
                out_pos_ += k;
                continue;
            }
            if (need_bit_) {
                auto st = decide();
                if (!st) return fail_with(std::move(st).error());
                continue;
            }
            // Plain bytes from the main stream up to the next branch opcode.
            auto avail = main_.available();
            if (!avail) return fail_with(std::move(avail).error());
            if (*avail == 0) return fail_with(bad("the main stream is truncated"));
            const std::size_t limit = static_cast<std::size_t>(
                std::min<std::uint64_t>({*avail, cap - n, out_size_ - out_pos_}));
            const unsigned char* src = main_.data();
            std::size_t i = 0;
            unsigned prev = prev_;
            // Copies the bytes into out, the branch opcode included. The loop stops right after
            // the opcode without making it prev, so prev_ stays the byte before the opcode for
            // decide.
            while (i < limit) {
                const unsigned b = src[i];
                out[n + i] = static_cast<unsigned char>(b);
                ++i;
                if (is_branch(prev, b)) {
                    need_bit_ = true;
                    opcode_ = b;
                    break;
                }
                prev = b;
            }
            main_.skip(i);
            n += i;
            out_pos_ += i;
            prev_ = prev;
            // A branch opcode as the very last byte carries no selector bit.
            if (need_bit_ && out_pos_ == out_size_) need_bit_ = false;
        }
        return n;
    }

private:
    // An error whose kind is Other becomes Damaged; any other kind is kept.
    Error fail_with(Error e) {
        failed_ = true;
        if (e.kind == ErrorKind::Other) e.kind = ErrorKind::Damaged;
        return e;
    }

    // Reads the selector bit for the opcode just copied; on 1, fetches the
    // absolute target from the call or jump stream and queues it as a
    // relative displacement.
    Status decide() {
        // Calls use one probability for each possible preceding byte, 256 in all. All E9 jumps
        // share index 256, and all conditional jumps share index 257.
        std::uint16_t& prob = opcode_ == 0xE8 ? probs_[prev_] : probs_[opcode_ == 0xE9 ? 256 : 257];
        auto bit = rc_.bit(prob);
        if (!bit) return std::move(bit).error();
        need_bit_ = false;
        // A 0 bit means the bytes after the opcode stay in the main stream unchanged.
        if (*bit == 0) {
            prev_ = opcode_;
            return {};
        }
        Input& src = opcode_ == 0xE8 ? call_ : jump_;
        std::uint32_t target = 0;
        for (int i = 0; i < 4; ++i) {
            auto b = src.next();
            if (!b) return std::move(b).error();
            if (*b < 0)
                return bad(opcode_ == 0xE8 ? "the call stream is truncated"
                                           : "the jump stream is truncated");
            target = (target << 8) | static_cast<std::uint32_t>(*b);
        }
        // out_pos_ is just past the opcode, so out_pos_ + 4 is the address after the displacement.
        // Example: target 0x1000 at out_pos_ 0x10 gives 0x1000 - 0x14 = 0xFEC, queued as EC 0F 00
        // 00.
        const auto dest = static_cast<std::uint32_t>(target - (out_pos_ + 4));
        for (int i = 0; i < 4; ++i) pending_[i] = static_cast<unsigned char>(dest >> (8 * i));
        pending_len_ = 4;
        // The last byte of the displacement becomes the context for the next opcode.
        prev_ = dest >> 24;
        return {};
    }

    Input main_;
    Input call_;
    Input jump_;
    Input rc_in_;
    BitDecoder rc_;
    std::array<std::uint16_t, 258> probs_{};
    std::uint64_t out_size_;
    std::uint64_t out_pos_ = 0;
    unsigned prev_ = 0;
    unsigned opcode_ = 0;
    bool need_bit_ = false;
    bool started_ = false;
    bool failed_ = false;
    std::array<unsigned char, 4> pending_{};
    unsigned pending_len_ = 0;
};

}  // namespace

Result<std::unique_ptr<Bcj2Decoder>> Bcj2Decoder::create(std::array<Source, 4> sources,
                                                         std::uint64_t out_size) {
    // An empty std::function for any of the four streams is refused before anything is built.
    for (const auto& s : sources)
        if (!s)
            return fail(ErrorCode::BadHeader, "BCJ2", "BCJ2 decoder: an input stream is missing");
    return std::unique_ptr<Bcj2Decoder>(std::make_unique<Bcj2>(std::move(sources), out_size));
}

}  // namespace sorvik::codec
