/*
 * Reuses LZMA2 blocks of whole files, keyed by SHA-256, size and coder settings, under one mutex
 * shared by the encoding threads. encode() hashes the data. If a block with that key is already in
 * the map, it waits on the condition variable and copies that block. Otherwise it inserts a
 * pending block, encodes outside the lock, and then publishes or withdraws the block. Finished
 * keys are queued oldest first, and evict_locked() drops them while the held bytes exceed the
 * budget.
 */
#include "engine/sevenzwrite/lzma2_block_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace sorvik {

namespace {

// What a kept block costs besides its bytes (map node, key, bookkeeping).
constexpr std::size_t kBlockOverhead = 256;

}  // namespace

bool Lzma2BlockCache::Key::operator<(const Key& o) const {
    // Compares every field, so blocks that differ only in their settings never match.
    return std::tie(digest, size, size_hint, preset, x86) <
           std::tie(o.digest, o.size, o.size_hint, o.preset, o.x86);
}

Lzma2BlockCache::Lzma2BlockCache(std::size_t budget_bytes) : budget_(budget_bytes) {}

std::uint64_t Lzma2BlockCache::reused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reused_;
}

Status Lzma2BlockCache::encode_plain(Lzma2BlockEncoder& encoder, const unsigned char* data,
                                     std::size_t n, std::uint64_t size_hint, int preset, bool x86,
                                     std::vector<unsigned char>& packed, std::uint32_t& crc) {
    packed.clear();
    auto sink = [&packed](const unsigned char* d, std::size_t k) -> Status {
        packed.insert(packed.end(), d, d + k);
        return {};
    };
    auto st = encoder.start(size_hint, preset, x86);
    // For empty data feed() is skipped and finish() runs at once.
    if (st && n > 0) st = encoder.feed(data, n, sink);
    if (st) st = encoder.finish(sink);
    if (!st) return st;
    crc = encoder.crc();
    return {};
}

Status Lzma2BlockCache::encode(Lzma2BlockEncoder& encoder, const unsigned char* data, std::size_t n,
                               std::uint64_t size_hint, int preset, bool x86,
                               std::vector<unsigned char>& packed, std::uint32_t& crc) {
    if (n == 0) return encode_plain(encoder, data, n, size_hint, preset, x86, packed, crc);

    Key key;
    key.size = n;
    key.size_hint = size_hint;
    key.preset = preset;
    key.x86 = x86;
    unsigned int digest_len = 0;
    // If hashing fails, the block is encoded without the cache instead of failing.
    if (EVP_Digest(data, n, key.digest.data(), &digest_len, EVP_sha256(), nullptr) != 1 ||
        digest_len != key.digest.size())
        return encode_plain(encoder, data, n, size_hint, preset, x86, packed, crc);

    std::shared_ptr<Block> mine;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = blocks_.find(key);
        if (it != blocks_.end()) {
            // Held by this thread: the block stays alive even if it is
            // dropped from the cache meanwhile.
            std::shared_ptr<Block> twin = it->second;
            // Waits while another thread encodes the twin; notify_all() after each publish wakes
            // every waiter, and each one rechecks its own block.
            ready_.wait(lock, [&twin] { return twin->done || twin->failed; });
            if (twin->done) {
                packed = twin->packed;
                crc = twin->crc;
                ++reused_;
                return {};
            }
            // The twin failed: encode it here, as if it had never been seen.
            lock.unlock();
            return encode_plain(encoder, data, n, size_hint, preset, x86, packed, crc);
        }
        mine = std::make_shared<Block>();
        // The pending entry goes in before the lock is released, so a concurrent twin finds it and
        // waits instead of encoding.
        blocks_.emplace(key, mine);
    }

    auto st = encode_plain(encoder, data, n, size_hint, preset, x86, packed, crc);

    std::lock_guard<std::mutex> lock(mutex_);
    if (!st) {
        mine->failed = true;
        // A failed block is removed so that later copies encode afresh, while waiters that still
        // hold it see failed.
        blocks_.erase(key);
    } else {
        mine->packed = packed;
        mine->crc = crc;
        mine->done = true;
        // Only finished blocks enter order_ and count toward held_, each at its packed size plus
        // 256.
        order_.push_back(key);
        held_ += packed.size() + kBlockOverhead;
        evict_locked();
    }
    ready_.notify_all();
    return st;
}

void Lzma2BlockCache::evict_locked() {
    while (held_ > budget_ && !order_.empty()) {
        auto it = blocks_.find(order_.front());
        order_.pop_front();
        // A key that is no longer in the map is skipped.
        if (it == blocks_.end()) continue;
        held_ -= std::min(held_, it->second->packed.size() + kBlockOverhead);
        blocks_.erase(it);
    }
}

}  // namespace sorvik
