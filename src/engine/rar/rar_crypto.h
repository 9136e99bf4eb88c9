// RAR's encryption: the key derivations of RAR 5 (PBKDF2-HMAC-SHA256 with
// two extra values, the check value and the key for keyed checksums) and of
// RAR 3/4 (SHA-1 over the UTF-16 password and salt, 2^18 rounds), and an
// AES-CBC decrypter, all on OpenSSL's libcrypto. BLAKE2sp is written here:
// libcrypto's BLAKE2s cannot set the tree parameters its leaves need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/result.h"

namespace sorvik::rar {

// The highest RAR 5 key cost (log2 of the PBKDF2 rounds) read; RAR itself
// writes 15 and refuses more than 24.
inline constexpr unsigned kMaxKdfLog2 = 24;

struct Rar5Keys {
    std::array<unsigned char, 32> key{};       // AES-256 key
    std::array<unsigned char, 32> hash_key{};  // HMAC key for checksums stored keyed
    std::array<unsigned char, 8> check{};      // password check value
};

// Derives the three RAR 5 values; `log2_rounds` at most kMaxKdfLog2.
Rar5Keys rar5_keys(const std::string& password, const unsigned char salt[16], unsigned log2_rounds);

// True when the 12 stored check bytes are self-consistent (the last 4 are
// the start of the SHA-256 of the first 8): only then do they prove a
// password wrong.
bool rar5_check_is_sound(const unsigned char stored[12]);

// A RAR 5 CRC-32 or BLAKE2sp value as stored when checksums are keyed.
std::uint32_t rar5_keyed_crc(const Rar5Keys& keys, std::uint32_t crc);
std::array<unsigned char, 32> rar5_keyed_hash(const Rar5Keys& keys,
                                              const std::array<unsigned char, 32>& hash);

struct Rar3Keys {
    std::array<unsigned char, 16> key{};
    std::array<unsigned char, 16> iv{};
};

// RAR 3/4's key and IV for the password (UTF-8, hashed as UTF-16LE) and the
// 8-byte salt (nullptr: no salt).
Rar3Keys rar3_keys(const std::string& password, const unsigned char* salt8);

// Memoises derived keys for one archive: every entry usually has the same
// salt, so the costly derivation runs once. The rounds spent on distinct
// salts are bounded (a hostile archive of many salts at the highest cost
// would hash for hours); past the budget a new salt fails.
class KeyStore {
public:
    KeyStore();
    Result<Rar5Keys> rar5(const std::string& password, const unsigned char salt[16],
                          unsigned log2_rounds);
    Result<Rar3Keys> rar3(const std::string& password, const unsigned char* salt8);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// AES-CBC without padding, in place, on whole 16-byte blocks.
class AesCbcDecrypter {
public:
    AesCbcDecrypter(const unsigned char* key, std::size_t key_len, const unsigned char iv[16]);
    ~AesCbcDecrypter();
    AesCbcDecrypter(const AesCbcDecrypter&) = delete;
    AesCbcDecrypter& operator=(const AesCbcDecrypter&) = delete;
    bool ok() const { return ctx_ != nullptr; }
    // `n` is a multiple of 16.
    bool decrypt(unsigned char* data, std::size_t n);

private:
    void* ctx_ = nullptr;
};

// BLAKE2sp, the 32-byte hash RAR 5 stores: eight BLAKE2s leaves over
// interleaved 64-byte blocks and a root over their digests.
class Blake2sp {
public:
    Blake2sp();
    void update(const unsigned char* data, std::size_t n);
    std::array<unsigned char, 32> final();

private:
    struct State {
        std::uint32_t h[8];
        std::uint64_t t = 0;
        unsigned char buf[64];
        std::size_t len = 0;
        bool last_node = false;
    };
    static void init(State& s, unsigned node_offset, unsigned node_depth, bool last);
    static void compress(State& s, const unsigned char* block, bool final_block);
    static void update(State& s, const unsigned char* data, std::size_t n);
    static void finish(State& s, unsigned char out[32]);

    State leaves_[8];
    unsigned char buf_[512];
    std::size_t len_ = 0;
};

}  // namespace sorvik::rar
