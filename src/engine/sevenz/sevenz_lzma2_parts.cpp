#include "engine/sevenz/sevenz_lzma2_parts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace sorvik::sevenz {

namespace {

constexpr std::size_t kBlock = 256 * 1024;
constexpr unsigned kDecoders = 2;
constexpr std::size_t kPooledBlocks = 24;

// One stream of the process decodes on two threads at a time: two big
// folders decoding at once already keep both cores busy.
std::atomic<bool> g_in_use{false};

struct Part {
    std::uint64_t packed_offset = 0;  // from the start of the packed stream
    std::uint64_t packed_size = 0;
    std::uint64_t unpack_size = 0;
    std::uint64_t unpack_offset = 0;
};

// Reads chunk headers through a small window, so that a stream of tiny
// chunks costs one read per window rather than one per chunk.
class HeaderReader {
public:
    HeaderReader(const RangeOpener& open, std::uint64_t size) : open_(open), size_(size) {}

    // Up to 6 bytes at `pos`; fewer at the end of the stream, 0 on a failure.
    std::size_t at(std::uint64_t pos, unsigned char* out) {
        if (pos < start_ || pos + 6 > start_ + len_) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf_, size_ - pos));
            auto in = open_(pos, want);
            if (!in) return 0;
            std::size_t got = 0;
            while (got < want) {
                auto n = (*in)->read(buf_ + got, want - got);
                if (!n || *n == 0) return 0;
                got += *n;
            }
            start_ = pos;
            len_ = got;
        }
        const std::size_t have = static_cast<std::size_t>(start_ + len_ - pos);
        const std::size_t n = std::min<std::size_t>(6, have);
        std::memcpy(out, buf_ + (pos - start_), n);
        return n;
    }

private:
    const RangeOpener& open_;
    std::uint64_t size_;
    unsigned char buf_[4096];
    std::uint64_t start_ = 0;
    std::size_t len_ = 0;
};

// Finds the parts of the stream, each beginning with a dictionary reset,
// as the decoders ask for them: the headers of a part are read just before
// it is decoded, so a stream is never read through ahead of its decoding.
// Headers that do not make sense end the parts there: the last part then
// runs to the end of the stream, and its decoder reports the damage (or the
// stream's end before the coder's size) where the usual decoder would.
class PartScanner {
public:
    PartScanner(RangeOpener open, std::uint64_t input_size, std::uint64_t out_size,
                std::size_t max_parts)
        : open_(std::move(open)),
          headers_(open_, input_size),
          input_size_(input_size),
          out_size_(out_size),
          max_parts_(max_parts) {}

    // Reads headers until the second part begins, at most `probe` decoded
    // bytes in; false when the stream does not begin with a reset or has no
    // second part that early.
    bool has_two_parts(std::uint64_t probe) {
        std::lock_guard lock(mutex_);
        while (!done_ && parts_.size() < 2 && unpacked_ <= probe) scan_chunk();
        return parts_.size() >= 2;
    }

    // Part `k`, once its end is known; nothing when the stream has fewer.
    std::optional<Part> part(std::size_t k) {
        std::lock_guard lock(mutex_);
        while (!done_ && parts_.size() <= k + 1) scan_chunk();
        if (k < parts_.size()) return parts_[k];
        return std::nullopt;
    }

private:
    void scan_chunk() {
        if (pos_ >= input_size_) return end_of_stream();
        unsigned char h[6];
        const std::size_t n = headers_.at(pos_, h);
        if (n == 0) return run_to_end();
        const unsigned control = h[0];
        if (control == 0x00) return end_of_stream();
        std::uint64_t header = 0;
        std::uint64_t packed = 0;
        std::uint64_t unpack = 0;
        bool reset = false;
        if (control == 0x01 || control == 0x02) {  // uncompressed chunk
            if (n < 3) return run_to_end();
            header = 3;
            unpack = packed = (std::uint64_t{h[1]} << 8 | h[2]) + 1;
            reset = control == 0x01;
        } else if (control >= 0x80) {  // LZMA chunk
            if (n < 5) return run_to_end();
            header = control >= 0xC0 ? 6 : 5;
            unpack = (std::uint64_t{control & 0x1Fu} << 16 | std::uint64_t{h[1]} << 8 | h[2]) + 1;
            packed = (std::uint64_t{h[3]} << 8 | h[4]) + 1;
            reset = control >= 0xE0;
        } else {
            return run_to_end();
        }
        if (parts_.empty() && !reset) return run_to_end();  // a stream begins with a reset
        if (reset && parts_.size() < max_parts_) {
            if (!parts_.empty()) parts_.back().packed_size = pos_ - parts_.back().packed_offset;
            parts_.push_back(Part{pos_, 0, 0, unpacked_});
        }
        pos_ += header + packed;
        unpacked_ += unpack;
        parts_.back().unpack_size += unpack;
        if (pos_ > input_size_ || unpacked_ > out_size_) return run_to_end();
    }

    // The end marker or the end of the input: the last part ends here and
    // owes what is left of the coder's size.
    void end_of_stream() {
        done_ = true;
        if (parts_.empty()) return;
        parts_.back().packed_size = pos_ - parts_.back().packed_offset;
        parts_.back().unpack_size = out_size_ - parts_.back().unpack_offset;
    }

    void run_to_end() {
        done_ = true;
        if (parts_.empty()) return;
        parts_.back().packed_size = input_size_ - parts_.back().packed_offset;
        parts_.back().unpack_size = out_size_ - parts_.back().unpack_offset;
    }

    const RangeOpener open_;
    HeaderReader headers_;
    const std::uint64_t input_size_;
    const std::uint64_t out_size_;
    const std::size_t max_parts_;

    std::mutex mutex_;
    std::vector<Part> parts_;  // found so far; the last may still grow
    std::uint64_t pos_ = 0;
    std::uint64_t unpacked_ = 0;
    bool done_ = false;
};

// An unlinked file for decoded bytes that wait: in $TMPDIR, else /var/tmp
// (on disk where /tmp may live in memory), else /tmp.
File open_spill_file() {
    const char* env = std::getenv("TMPDIR");
    for (const char* dir : {env, "/var/tmp", "/tmp"}) {
        if (!dir || !*dir) continue;
        int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return File(fd);
    }
    return File();
}

bool write_all_at(int fd, const unsigned char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Decoded bytes of one part on their way from its decoder to the reader, in
// order: blocks in memory, and ranges of the spill file.
struct Spill {
    explicit Spill(std::uint32_t p) : part(p) {}
    const std::uint32_t part;

    struct Piece {
        std::vector<unsigned char> bytes;  // a block; empty for a range of the file
        std::size_t length = 0;            // the bytes of the block that count
        std::uint64_t file_offset = 0;
        std::uint64_t file_size = 0;
        std::uint64_t size() const { return bytes.empty() ? file_size : length; }
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> pieces;
    std::uint64_t front_pos = 0;
    std::size_t memory = 0;  // bytes of the pieces held in memory
    File file;               // opened by the decoder before the first file piece
    std::uint64_t file_end = 0;
    bool no_file = false;  // the file could not be made or written
    bool finished = false;
    std::optional<Error> error;
};

class Lzma2PartStream : public InStream {
public:
    Lzma2PartStream(RangeOpener open, std::unique_ptr<PartScanner> parts, const CoderSpec& spec,
                    const Lzma2PartLimits& limits)
        : open_(std::move(open)), parts_(std::move(parts)), spec_(spec), limits_(limits) {
        for (unsigned i = 0; i < kDecoders; ++i) threads_.emplace_back([this] { decode_parts(); });
    }

    ~Lzma2PartStream() override {
        std::vector<Spill*> spills;
        {
            // Once stop_ is set no decoder makes a new spill.
            std::lock_guard lock(mutex_);
            stop_ = true;
            for (auto& slot : slots_)
                if (slot) spills.push_back(slot.get());
        }
        work_.notify_all();
        for (Spill* s : spills) {
            std::lock_guard sl(s->mutex);
            s->changed.notify_all();
        }
        for (auto& t : threads_) t.join();
        g_in_use = false;
    }

    Result<std::size_t> read(unsigned char* buf, std::size_t cap) override {
        for (;;) {
            Spill* s = nullptr;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return current_ >= part_count_ || slot(current_); });
                if (current_ >= part_count_) return std::size_t{0};
                s = slot(current_);
            }
            std::unique_lock sl(s->mutex);
            s->changed.wait(sl, [&] { return !s->pieces.empty() || s->finished; });
            if (!s->pieces.empty()) {
                auto& piece = s->pieces.front();
                const std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(cap, piece.size() - s->front_pos));
                if (!piece.bytes.empty()) {
                    std::memcpy(buf, piece.bytes.data() + s->front_pos, n);
                } else {
                    // Only the decoder appends, past this range: read it unlocked.
                    const std::uint64_t at = piece.file_offset + s->front_pos;
                    sl.unlock();
                    auto got = s->file.read_full_at(buf, n, at);
                    if (!got) return std::move(got).error();
                    // The spill file is ours: a short read means it was cut under us.
                    if (*got != n) return system_failure(EIO);
                    sl.lock();
                }
                s->front_pos += n;
                if (s->front_pos == s->pieces.front().size()) {
                    s->memory -= s->pieces.front().length;
                    give_block(std::move(s->pieces.front().bytes));
                    s->pieces.pop_front();
                    s->front_pos = 0;
                    s->changed.notify_all();  // room for the decoder
                }
                return n;
            }
            if (s->error) return *s->error;
            sl.unlock();
            advance();
        }
    }

private:
    Spill* slot(std::uint32_t part) {
        auto& s = slots_[part % kDecoders];
        return s && s->part == part ? s.get() : nullptr;
    }

    // The reader is done with the current part: the next becomes current,
    // and a decoder may take the one after it.
    void advance() {
        Spill* next = nullptr;
        {
            std::lock_guard lock(mutex_);
            slots_[current_ % kDecoders].reset();
            ++current_;
            live_part_ = current_;
            next = slot(current_);
        }
        work_.notify_all();
        if (next) {
            // Its decoder may wait for the part to become current.
            std::lock_guard sl(next->mutex);
            next->changed.notify_all();
        }
    }

    void decode_parts() {
        for (;;) {
            std::uint32_t index = 0;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] {
                    return stop_ || next_part_ >= part_count_ || next_part_ <= current_ + 1;
                });
                if (stop_ || next_part_ >= part_count_) return;
                index = next_part_++;
            }
            auto part = parts_->part(index);  // reads its headers
            Spill* s = nullptr;
            {
                std::lock_guard lock(mutex_);
                if (!part) {
                    part_count_ = std::min(part_count_, index);
                } else if (!stop_) {
                    slots_[index % kDecoders] = std::make_unique<Spill>(index);
                    s = slots_[index % kDecoders].get();
                }
            }
            work_.notify_all();  // the reader waits for this part's spill, or the end
            if (!s) return;
            decode(index, *part, *s);
        }
    }

    void decode(std::uint32_t index, const Part& part, Spill& s) {
        CoderSpec spec{spec_.method, spec_.props, part.unpack_size};
        auto in = open_(part.packed_offset, part.packed_size);
        if (!in) return finish(s, std::move(in).error());
        std::vector<InStreamPtr> input;
        input.push_back(std::move(*in));
        auto decoder = make_decoder(spec, std::move(input), CoderContext{});
        if (!decoder) return finish(s, std::move(decoder).error());
        std::uint64_t left = part.unpack_size;
        std::vector<unsigned char> block;
        while (left > 0) {
            if (stop_) return;
            if (block.empty()) block = take_block();
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, left));
            std::size_t filled = 0;
            while (filled < want) {
                auto n = (*decoder)->read(block.data() + filled, want - filled);
                if (!n || *n == 0) {
                    if (filled > 0 && !deliver(index, part.unpack_size, s, block, filled)) return;
                    return finish(s, n ? fail(ErrorCode::Truncated) : std::move(n).error());
                }
                filled += *n;
            }
            left -= filled;
            if (!deliver(index, part.unpack_size, s, block, filled)) return;
        }
        finish(s, std::nullopt);
    }

    // Hands a block to the reader: in memory while the part's budget allows,
    // in the spill file when the part is ahead of the reader, else waiting
    // for the reader. A block kept in memory is taken; one written to the file
    // stays for the next. False when the stream is going away.
    bool deliver(std::uint32_t index, std::uint64_t part_size, Spill& s,
                 std::vector<unsigned char>& block, std::size_t length) {
        std::unique_lock sl(s.mutex);
        for (;;) {
            if (stop_) return false;
            const bool live = live_part_ == index;
            const std::size_t budget = live ? limits_.live_bytes : limits_.ahead_memory;
            if (s.memory == 0 || s.memory + length <= budget) {
                s.memory += length;
                s.pieces.push_back(Spill::Piece{std::move(block), length, 0, 0});
                block = {};
                s.changed.notify_all();
                return true;
            }
            if (!live && !s.no_file && limits_.spill_file && part_size <= limits_.max_spill) {
                if (!s.file.is_open()) s.file = open_spill_file();
                if (!s.file.is_open()) {
                    s.no_file = true;
                    continue;
                }
                const std::uint64_t at = s.file_end;
                sl.unlock();
                const bool written = write_all_at(s.file.fd(), block.data(), length, at);
                sl.lock();
                if (!written) {
                    s.no_file = true;
                    continue;
                }
                s.file_end += length;
                if (!s.pieces.empty() && s.pieces.back().bytes.empty() &&
                    s.pieces.back().file_offset + s.pieces.back().file_size == at) {
                    s.pieces.back().file_size += length;
                } else {
                    s.pieces.push_back(Spill::Piece{{}, 0, at, length});
                }
                s.changed.notify_all();
                return true;
            }
            s.changed.wait(sl);
        }
    }

    // Blocks go round between the decoders and the reader rather than being
    // allocated (and their pages faulted in) for every 256 KiB.
    std::vector<unsigned char> take_block() {
        {
            std::lock_guard lock(pool_mutex_);
            if (!pool_.empty()) {
                auto block = std::move(pool_.back());
                pool_.pop_back();
                return block;
            }
        }
        return std::vector<unsigned char>(kBlock);
    }

    void give_block(std::vector<unsigned char> block) {
        if (block.size() != kBlock) return;  // a range of the file has none
        std::lock_guard lock(pool_mutex_);
        if (pool_.size() < kPooledBlocks) pool_.push_back(std::move(block));
    }

    void finish(Spill& s, std::optional<Error> error) {
        std::lock_guard sl(s.mutex);
        s.error = std::move(error);
        s.finished = true;
        s.changed.notify_all();
    }

    const RangeOpener open_;
    const std::unique_ptr<PartScanner> parts_;
    const CoderSpec spec_;
    const Lzma2PartLimits limits_;

    std::mutex mutex_;
    std::condition_variable work_;
    std::uint32_t current_ = 0;                // the part being read
    std::uint32_t next_part_ = 0;              // the next part for a decoder
    std::uint32_t part_count_ = UINT32_MAX;    // known once a decoder finds no more
    std::atomic<std::uint32_t> live_part_{0};  // current_, for the decoders
    std::atomic<bool> stop_{false};
    std::unique_ptr<Spill> slots_[kDecoders];  // the parts being decoded or read
    std::mutex pool_mutex_;
    std::vector<std::vector<unsigned char>> pool_;
    std::vector<std::thread> threads_;
};

}  // namespace

InStreamPtr make_lzma2_parts(RangeOpener open_input, std::uint64_t input_size,
                             const CoderSpec& spec, const Lzma2PartLimits& limits) {
    if (spec.method != method::kLzma2 || spec.out_size < limits.min_size) return nullptr;
    if (spec.props.empty() || spec.props[0] > 40) return nullptr;  // the usual path reports it
    const unsigned b = spec.props[0];
    const std::uint64_t dictionary =
        b == 40 ? 0xFFFFFFFFu : (std::uint64_t{2} | (b & 1)) << (b / 2 + 11);
    if (dictionary > limits.max_dictionary) return nullptr;
    // 7-Zip's blocks are four dictionaries: a stream with no reset that
    // early is one block.
    const std::uint64_t probe = std::min(limits.probe, 4 * dictionary + (2 << 20));
    if (g_in_use.exchange(true)) return nullptr;
    auto parts =
        std::make_unique<PartScanner>(open_input, input_size, spec.out_size, limits.max_parts);
    if (!parts->has_two_parts(probe)) {
        g_in_use = false;
        return nullptr;
    }
    return std::make_unique<Lzma2PartStream>(std::move(open_input), std::move(parts), spec, limits);
}

}  // namespace sorvik::sevenz
