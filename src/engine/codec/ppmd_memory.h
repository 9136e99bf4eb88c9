// The zeroed memory of a PPMd model (variants H and I).
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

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

}  // namespace sorvik
