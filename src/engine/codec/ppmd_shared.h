// What the PPMd decoders of both variants (H and I) share: the model's
// memory and the buffered input of their range decoders.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "engine/common/result.h"

namespace sorvik {

// The model's zeroed memory. The model jumps about all of it, symbol after
// symbol, so large ones are asked for in huge pages (as 7-Zip does): with
// 4 KiB pages most lookups would also miss the TLB. Small ones (the fuzz
// target's) come from the heap, where the address sanitizer watches them.
class PpmdMemory {
public:
    PpmdMemory() = default;
    PpmdMemory(const PpmdMemory&) = delete;
    PpmdMemory& operator=(const PpmdMemory&) = delete;
    ~PpmdMemory() { release(); }

    bool allocate(std::size_t n) {
        release();
        if (n < kHuge) {
            base_ = static_cast<std::uint8_t*>(std::calloc(n, 1));
            return base_ != nullptr;
        }
        map_len_ = n + kHuge;
        void* map =
            mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            map_len_ = 0;
            return false;
        }
        map_ = static_cast<std::uint8_t*>(map);
        const auto at = reinterpret_cast<std::uintptr_t>(map_);
        base_ = map_ + ((kHuge - at % kHuge) % kHuge);
        (void)madvise(base_, n / kHuge * kHuge, MADV_HUGEPAGE);  // a hint; no harm if refused
        return true;
    }
    std::uint8_t* get() const { return base_; }
    std::uint8_t& operator[](std::size_t i) const { return base_[i]; }

private:
    static constexpr std::size_t kHuge = 2u << 20;
    void release() {
        if (map_ != nullptr) {
            munmap(map_, map_len_);
        } else {
            std::free(base_);
        }
        map_ = nullptr;
        base_ = nullptr;
        map_len_ = 0;
    }
    std::uint8_t* map_ = nullptr;
    std::size_t map_len_ = 0;
    std::uint8_t* base_ = nullptr;
};

// The packed bytes a range decoder reads, taken from the source in pieces.
// Past the end or after a failed read it answers zeros and is broken (as
// a range decoder is that meets arithmetic no encoder makes); the decoder
// checks that once per symbol.
class PpmdInput {
public:
    using Source = std::function<Result<std::size_t>(unsigned char* buf, std::size_t cap)>;
    explicit PpmdInput(Source source) : source_(std::move(source)), buf_(1u << 16) {}

    std::uint32_t byte() {
        if (pos_ == len_) {
            if (!refill()) return 0;
        }
        return buf_[pos_++];
    }
    bool broken() const { return broken_; }
    void set_broken() { broken_ = true; }
    // The source's own failure, else whether the bytes ran out.
    std::optional<Error> take_source_error() { return std::exchange(source_error_, {}); }
    bool at_end() const { return eof_; }

private:
    bool refill() {
        if (eof_ || broken_) {
            broken_ = true;
            return false;
        }
        auto got = source_(buf_.data(), buf_.size());
        if (!got) {
            source_error_ = std::move(got).error();
            broken_ = true;
            return false;
        }
        pos_ = 0;
        len_ = std::min(*got, buf_.size());
        if (len_ == 0) {
            eof_ = true;
            broken_ = true;
            return false;
        }
        return true;
    }

    Source source_;
    std::vector<unsigned char> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
    bool broken_ = false;
    std::optional<Error> source_error_;
};

}  // namespace sorvik
