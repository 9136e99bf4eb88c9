// Blocks of whole files packed earlier in the same archive, found again by
// their content.
//
// Trees often hold the same file several times (the headers of each build
// variant of a library, vendored copies, licence texts): on the bench's tree of
// C headers a third of the bytes are copies of other files. A block depends on
// nothing but the file's bytes and the coder settings (Lzma2BlockEncoder), so a
// copy's block is the very same bytes as the first one's: handing those back
// instead of encoding again leaves the archive unchanged, byte for byte, and
// saves the encoding, by far the dearest part of packing.
//
// Content is recognised by its SHA-256 and size, together with every setting
// the block depends on (size hint, preset, filter). The cache is shared by the
// threads that encode: a file whose twin is being encoded on another thread
// waits for that block rather than encoding it twice. Blocks are kept up to a
// budget of bytes, the oldest dropped first; a copy met after its first is
// dropped is encoded again, with the same result.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/common/result.h"
#include "engine/sevenzwrite/sevenz_writer.h"

namespace sorvik {

class Lzma2BlockCache {
public:
    explicit Lzma2BlockCache(std::size_t budget_bytes = kDefaultBudget);
    Lzma2BlockCache(const Lzma2BlockCache&) = delete;
    Lzma2BlockCache& operator=(const Lzma2BlockCache&) = delete;

    static constexpr std::size_t kDefaultBudget = std::size_t{32} << 20;

    // The block of a whole file's `data` as `encoder` makes it with
    // start(size_hint, preset, x86), feed(data) and finish(): `packed` gets
    // the raw LZMA2 stream (with its end marker) and `crc` the CRC-32 of the
    // data. Made here with `encoder`, or taken from an earlier file (or one
    // being encoded on another thread) with the same content and settings.
    // Empty data is encoded, never cached.
    Status encode(Lzma2BlockEncoder& encoder, const unsigned char* data, std::size_t n,
                  std::uint64_t size_hint, int preset, bool x86, std::vector<unsigned char>& packed,
                  std::uint32_t& crc);

    // Blocks handed back without encoding so far (for tests and reports).
    std::uint64_t reused() const;

private:
    struct Key {
        std::array<unsigned char, 32> digest{};
        std::uint64_t size = 0;
        std::uint64_t size_hint = 0;
        int preset = 0;
        bool x86 = false;
        bool operator<(const Key& o) const;
    };
    struct Block {
        bool done = false;
        bool failed = false;
        std::vector<unsigned char> packed;
        std::uint32_t crc = 0;
    };

    static Status encode_plain(Lzma2BlockEncoder& encoder, const unsigned char* data, std::size_t n,
                               std::uint64_t size_hint, int preset, bool x86,
                               std::vector<unsigned char>& packed, std::uint32_t& crc);
    void evict_locked();

    const std::size_t budget_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::map<Key, std::shared_ptr<Block>> blocks_;
    std::deque<Key> order_;  // oldest first
    std::size_t held_ = 0;
    std::uint64_t reused_ = 0;
};

}  // namespace sorvik
