/*
 * Derives RAR 5 and RAR 3/4 keys from a password and salt, keys stored checksums with HMAC-SHA256,
 * decrypts AES-CBC in place, and computes BLAKE2sp. An internal Hmac256 holds one OpenSSL MAC
 * context under a fixed key, so the PBKDF2 loop and the keyed-checksum functions can rerun HMAC
 * cheaply. rar5_keys hands its hash key through Rar5Keys to rar5_keyed_crc and rar5_keyed_hash.
 * KeyStore memoises derivations by password, salt and cost under one mutex, and charges each new
 * derivation to a shared round budget before running it outside the lock. Blake2sp deals its input
 * in 512-byte stripes, one 64-byte block to each of eight leaf states, and final hashes the eight
 * leaf digests in a root state.
 */
#include "engine/rar/rar_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <map>
#include <mutex>

namespace sorvik::rar {

namespace {

// HMAC-SHA256 under one key, reused for many messages.
class Hmac256 {
public:
    // Any failure here leaves ok_ false, so run then yields 32 zero bytes instead of a MAC.
    Hmac256(const void* key, std::size_t key_len) {
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (mac_) ctx_ = EVP_MAC_CTX_new(mac_);
        if (!ctx_) return;
        // The parameter constructor takes a non-const char pointer, hence a local mutable array
        // rather than a literal.
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        // An empty password is a valid key; HMAC wants a non-null pointer.
        static const unsigned char empty = 0;
        // The key is loaded into the context once here; run re-inits with a null key to reuse it.
        ok_ = EVP_MAC_init(ctx_, key_len ? static_cast<const unsigned char*>(key) : &empty, key_len,
                           params) == 1;
    }
    // OpenSSL's free functions do nothing on null, so a partly failed constructor is still cleaned
    // up correctly.
    ~Hmac256() {
        EVP_MAC_CTX_free(ctx_);
        EVP_MAC_free(mac_);
    }
    Hmac256(const Hmac256&) = delete;
    Hmac256& operator=(const Hmac256&) = delete;

    // Re-initialising with a null key restarts the MAC under the constructor's key, so one object
    // serves many messages. `out` may alias `data`: the input is fully consumed by update before
    // final writes, which the PBKDF2 loop relies on when it calls run(u, 32, u).
    void run(const unsigned char* data, std::size_t n, unsigned char out[32]) {
        std::size_t got = 0;
        if (!ok_ || EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1 ||
            EVP_MAC_update(ctx_, data, n) != 1 || EVP_MAC_final(ctx_, out, &got, 32) != 1)
            std::memset(out, 0, 32);
    }

private:
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
    // True only once the keyed init in the constructor succeeded.
    bool ok_ = false;
};

// Decodes each sequence by its lead byte into a code point and re-encodes it as UTF-16. A byte
// that matches no lead pattern, or a sequence running past the end, becomes U+FFFD and consumes a
// single byte.
std::u16string utf8_to_utf16(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < s.size()) {
            cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
            len = 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            len = 3;
        } else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                 (s[i + 3] & 0x3F);
            len = 4;
        }
        i += len;
        // Code points above the BMP become a surrogate pair: U+1F600 gives 0xF600 after
        // subtracting, a high unit of 0xD800 + 0x3D = 0xD83D and a low unit of 0xDC00 + 0x200 =
        // 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

}  // namespace

Rar5Keys rar5_keys(const std::string& password, const unsigned char salt[16],
                   unsigned log2_rounds) {
    // PBKDF2 with one block, continued: the key after 2^N rounds, the hash
    // key after 16 more, the check value after 16 more again.
    Hmac256 hmac(password.data(), password.size());
    // PBKDF2's first-block input: the salt followed by the block index 1 as a big-endian 32-bit
    // integer.
    unsigned char salted[20];
    std::memcpy(salted, salt, 16);
    salted[16] = 0;
    salted[17] = 0;
    salted[18] = 0;
    salted[19] = 1;
    unsigned char u[32], f[32];
    // U1 = HMAC(password, salt || 1); f then accumulates the XOR of every U that follows.
    hmac.run(salted, sizeof salted, u);
    std::memcpy(f, u, 32);
    // The first stage runs 2^N - 1 more iterations because U1 already counts as one. For
    // log2_rounds 15 that is 32767, making 32768 in all; the hash key then comes at 32784 and the
    // check value at 32800. log2_rounds must stay below 64 for this shift, which kMaxKdfLog2
    // ensures.
    const std::uint64_t counts[3] = {(std::uint64_t{1} << log2_rounds) - 1, 16, 16};
    unsigned char values[3][32];
    for (int v = 0; v < 3; ++v) {
        for (std::uint64_t i = 0; i < counts[v]; ++i) {
            hmac.run(u, 32, u);
            for (int k = 0; k < 32; ++k) f[k] ^= u[k];
        }
        // f is never reset between stages, so each value continues the same XOR chain.
        std::memcpy(values[v], f, 32);
    }
    Rar5Keys keys;
    std::memcpy(keys.key.data(), values[0], 32);
    std::memcpy(keys.hash_key.data(), values[1], 32);
    // The 32-byte third value folds into 8 bytes by XORing byte i into i % 8; check starts zeroed
    // by Rar5Keys' member initialiser.
    for (int i = 0; i < 32; ++i) keys.check[i % 8] ^= values[2][i];
    return keys;
}

// Takes the SHA-256 of the first 8 bytes and compares the first 4 digest bytes with stored[8..11].
// If the digest itself fails, the check is treated as unsound.
bool rar5_check_is_sound(const unsigned char stored[12]) {
    unsigned char digest[32];
    unsigned int len = 0;
    if (EVP_Digest(stored, 8, digest, &len, EVP_sha256(), nullptr) != 1) return false;
    return std::memcmp(digest, stored + 8, 4) == 0;
}

// The CRC is hashed as its 4 little-endian bytes under hash_key. The 32-byte MAC then folds to 32
// bits by XORing byte i at shift (i & 3) * 8, so bytes 0, 4, 8 and so on land in the low byte.
std::uint32_t rar5_keyed_crc(const Rar5Keys& keys, std::uint32_t crc) {
    const unsigned char raw[4] = {
        static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
        static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24)};
    Hmac256 hmac(keys.hash_key.data(), 32);
    unsigned char d[32];
    hmac.run(raw, 4, d);
    std::uint32_t out = 0;
    for (int i = 0; i < 32; ++i) out ^= static_cast<std::uint32_t>(d[i]) << ((i & 3) * 8);
    return out;
}

// The stored value is the HMAC of the plain 32-byte BLAKE2sp digest under hash_key.
std::array<unsigned char, 32> rar5_keyed_hash(const Rar5Keys& keys,
                                              const std::array<unsigned char, 32>& hash) {
    Hmac256 hmac(keys.hash_key.data(), 32);
    std::array<unsigned char, 32> out{};
    hmac.run(hash.data(), 32, out.data());
    return out;
}

Rar3Keys rar3_keys(const std::string& password, const unsigned char* salt8) {
    // The password as UTF-16LE followed by the salt, hashed 2^18 times with
    // a 3-byte round counter; every 2^14 rounds the last byte of the hash so
    // far gives one IV byte.
    std::u16string wide = utf8_to_utf16(password);
    // Each UTF-16 unit is serialised low byte first, giving the UTF-16LE bytes that are hashed.
    std::string raw;
    for (char16_t c : wide) {
        raw.push_back(static_cast<char>(c & 0xFF));
        raw.push_back(static_cast<char>(c >> 8));
    }
    // With a null salt, the hashed input is the password bytes alone.
    if (salt8) raw.append(reinterpret_cast<const char*>(salt8), 8);
    constexpr std::uint32_t kRounds = 0x40000;
    Rar3Keys keys;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_MD_CTX* tmp = EVP_MD_CTX_new();
    // On setup failure the keys are returned as initialised, with no error signalled to the
    // caller.
    if (!ctx || !tmp || EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        EVP_MD_CTX_free(tmp);
        return keys;
    }
    unsigned char digest[20];
    unsigned int len = 0;
    // All 2^18 rounds feed one running SHA-1: the password and salt bytes, then the round number
    // as 3 little-endian bytes.
    for (std::uint32_t i = 0; i < kRounds; ++i) {
        EVP_DigestUpdate(ctx, raw.data(), raw.size());
        const unsigned char counter[3] = {static_cast<unsigned char>(i),
                                          static_cast<unsigned char>(i >> 8),
                                          static_cast<unsigned char>(i >> 16)};
        EVP_DigestUpdate(ctx, counter, 3);
        // At i = 0, 16384, 32768 and so on, 16 times in all, a copy of the context is finished so
        // the running hash is undisturbed. The copy's last digest byte becomes iv[i / 16384].
        if (i % (kRounds / 16) == 0) {
            EVP_MD_CTX_copy_ex(tmp, ctx);
            EVP_DigestFinal_ex(tmp, digest, &len);
            keys.iv[i / (kRounds / 16)] = digest[19];
        }
    }
    // The digest over all rounds; only its first 16 bytes become the key.
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    EVP_MD_CTX_free(tmp);
    // The first four big-endian words of the hash, each written little-endian.
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b) keys.key[w * 4 + b] = digest[w * 4 + 3 - b];
    return keys;
}

// Shared by every copy of a KeyStore through the shared_ptr, so copies handed to cipher makers see
// the same cache and the same budget.
struct KeyStore::Impl {
    std::mutex mutex;
    std::map<std::string, Rar5Keys> rar5;
    std::map<std::string, Rar3Keys> rar3;
    // Grows by each derivation's cost when it starts and never shrinks; cache hits cost nothing.
    std::uint64_t rounds_spent = 0;
};

KeyStore::KeyStore() : impl_(std::make_shared<Impl>()) {}

namespace {
// Seconds of hashing at most: 16 derivations at RAR 5's highest cost, or
// 8192 at its usual one.
constexpr std::uint64_t kRoundsBudget = std::uint64_t{1} << 28;
// The round count rar3_keys runs, charged to each RAR 3/4 derivation: 2^28 / 2^18 allows 1024
// distinct ones.
constexpr std::uint64_t kRar3Rounds = 0x40000;
}  // namespace

Result<Rar5Keys> KeyStore::rar5(const std::string& password, const unsigned char salt[16],
                                unsigned log2_rounds) {
    // Checked before the shift below, so the cost shift stays in range and a single derivation is
    // bounded.
    if (log2_rounds > kMaxKdfLog2) {
        Error e = fail(ErrorCode::LimitExceeded);
        e.detail = "KDF 2^" + std::to_string(log2_rounds);
        return e;
    }
    // Cache key: the password, a NUL separator, the 16 salt bytes and the cost as one byte.
    std::string id = password + '\0' + std::string(reinterpret_cast<const char*>(salt), 16) +
                     static_cast<char>(log2_rounds);
    {
        std::lock_guard lock(impl_->mutex);
        if (auto it = impl_->rar5.find(id); it != impl_->rar5.end()) return it->second;
        const std::uint64_t cost = std::uint64_t{1} << log2_rounds;
        // A derivation that lands exactly on the budget is still allowed.
        if (impl_->rounds_spent + cost > kRoundsBudget) {
            Error e = fail(ErrorCode::LimitExceeded);
            e.detail = "KDF";
            return e;
        }
        // Charged under the lock, but the derivation itself runs unlocked, so lookups from other
        // threads are not blocked for its duration.
        impl_->rounds_spent += cost;
    }
    // Two threads missing the same id may both derive; std::map::emplace then keeps the entry
    // stored first.
    Rar5Keys keys = rar5_keys(password, salt, log2_rounds);
    std::lock_guard lock(impl_->mutex);
    impl_->rar5.emplace(std::move(id), keys);
    return keys;
}

Result<Rar3Keys> KeyStore::rar3(const std::string& password, const unsigned char* salt8) {
    // A null salt yields an id of the password and the NUL alone, which differs from every id that
    // carries 8 salt bytes.
    std::string id = password + '\0' +
                     (salt8 ? std::string(reinterpret_cast<const char*>(salt8), 8) : std::string());
    {
        std::lock_guard lock(impl_->mutex);
        if (auto it = impl_->rar3.find(id); it != impl_->rar3.end()) return it->second;
        if (impl_->rounds_spent + kRar3Rounds > kRoundsBudget) {
            Error e = fail(ErrorCode::LimitExceeded);
            e.detail = "KDF";
            return e;
        }
        impl_->rounds_spent += kRar3Rounds;
    }
    Rar3Keys keys = rar3_keys(password, salt8);
    std::lock_guard lock(impl_->mutex);
    impl_->rar3.emplace(std::move(id), keys);
    return keys;
}

AesCbcDecrypter::AesCbcDecrypter(const unsigned char* key, std::size_t key_len,
                                 const unsigned char iv[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return;
    // A key length of 32 selects AES-256; any other length selects AES-128, which reads 16 key
    // bytes.
    const EVP_CIPHER* cipher = key_len == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    // On failure ctx_ stays null, so ok() reports false and decrypt refuses.
    if (EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    // Padding off: with padding on, EVP holds back the last block, and decrypt requires output
    // equal to input.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ctx_ = ctx;
}

AesCbcDecrypter::~AesCbcDecrypter() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

// CBC state carries across calls, so consecutive calls continue one cipher stream. Lengths go in
// chunks of at most 2^30 because EVP takes int lengths. Each update must return exactly its input
// length, which holds when n is a multiple of 16; otherwise the call returns false.
bool AesCbcDecrypter::decrypt(unsigned char* data, std::size_t n) {
    if (!ctx_) return false;
    while (n > 0) {
        const int chunk = static_cast<int>(n > (1u << 30) ? (1u << 30) : n);
        int out = 0;
        if (EVP_DecryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), data, &out, data, chunk) != 1 ||
            out != chunk)
            return false;
        data += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
    return true;
}

// BLAKE2s as RFC 7693 gives it, with the tree parameters BLAKE2sp sets.
namespace {
// Initial chaining words: XORed with the parameter block in init, and copied into v[8..15] at each
// compression.
constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// One row per round: compress walks all ten rows in order, and row r picks which message words
// each G call takes.
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};
// Rotate right; the callers pass only 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}
}  // namespace

void Blake2sp::init(State& s, unsigned node_offset, unsigned node_depth, bool last) {
    // digest 32, key 0, fanout 8, depth 2; leaf length 0; node offset;
    // node depth and inner length 32.
    const std::uint32_t p[8] = {32u | (8u << 16) | (2u << 24),
                                0,
                                node_offset,
                                (node_depth << 16) | (32u << 24),
                                0,
                                0,
                                0,
                                0};
    // For leaf 3, h[2] = kIv[2] ^ 3. For the root, at depth 1, h[3] = kIv[3] ^ (1 << 16 | 32 <<
    // 24).
    for (int i = 0; i < 8; ++i) s.h[i] = kIv[i] ^ p[i];
    s.t = 0;
    s.len = 0;
    // Only leaf 7 and the root set this, and only they invert v[15] on their final block.
    s.last_node = last;
}

// Loads the block as 16 little-endian words and mixes them with h, the initial words, and the byte
// counter in v[12..13]. Ten rounds each run G on the four columns and then on the four diagonals;
// both halves of v are then XORed into h.
void Blake2sp::compress(State& s, const unsigned char* block, bool final_block) {
    std::uint32_t m[16], v[16];
    for (int i = 0; i < 16; ++i)
        m[i] = block[i * 4] | (block[i * 4 + 1] << 8) | (block[i * 4 + 2] << 16) |
               (static_cast<std::uint32_t>(block[i * 4 + 3]) << 24);
    for (int i = 0; i < 8; ++i) {
        v[i] = s.h[i];
        v[i + 8] = kIv[i];
    }
    // t must already include this block's bytes: update adds 64 before compressing, and finish
    // adds the length of the tail.
    v[12] ^= static_cast<std::uint32_t>(s.t);
    v[13] ^= static_cast<std::uint32_t>(s.t >> 32);
    if (final_block) {
        v[14] = ~v[14];
        if (s.last_node) v[15] = ~v[15];
    }
    auto g = [&](int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
        v[a] = v[a] + v[b] + x;
        v[d] = rotr(v[d] ^ v[a], 16);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 12);
        v[a] = v[a] + v[b] + y;
        v[d] = rotr(v[d] ^ v[a], 8);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 7);
    };
    for (const auto& sg : kSigma) {
        g(0, 4, 8, 12, m[sg[0]], m[sg[1]]);
        g(1, 5, 9, 13, m[sg[2]], m[sg[3]]);
        g(2, 6, 10, 14, m[sg[4]], m[sg[5]]);
        g(3, 7, 11, 15, m[sg[6]], m[sg[7]]);
        g(0, 5, 10, 15, m[sg[8]], m[sg[9]]);
        g(1, 6, 11, 12, m[sg[10]], m[sg[11]]);
        g(2, 7, 8, 13, m[sg[12]], m[sg[13]]);
        g(3, 4, 9, 14, m[sg[14]], m[sg[15]]);
    }
    for (int i = 0; i < 8; ++i) s.h[i] ^= v[i] ^ v[i + 8];
}

// A full buffer is compressed only once more data arrives, so the last block, even a whole 64
// bytes, waits for finish to compress it with the final flag.
void Blake2sp::update(State& s, const unsigned char* data, std::size_t n) {
    while (n > 0) {
        if (s.len == 64) {
            s.t += 64;
            compress(s, s.buf, false);
            s.len = 0;
        }
        const std::size_t take = n < 64 - s.len ? n : 64 - s.len;
        std::memcpy(s.buf + s.len, data, take);
        s.len += take;
        data += take;
        n -= take;
    }
}

// Zero-pads the tail before the final compression; with no input at all, t stays 0 and one
// all-zero block is compressed. The output is h written little-endian.
void Blake2sp::finish(State& s, unsigned char out[32]) {
    s.t += s.len;
    std::memset(s.buf + s.len, 0, 64 - s.len);
    compress(s, s.buf, true);
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<unsigned char>(s.h[i] >> (8 * b));
}

Blake2sp::Blake2sp() {
    // Leaf i gets node offset i at depth 0; only leaf 7 is marked as the last node.
    for (unsigned i = 0; i < 8; ++i) init(leaves_[i], i, 0, i == 7);
}

// Byte k of the stream goes to leaf (k / 64) % 8. A full 512-byte stripe is dealt out only when
// more input comes, so final can still give each leaf its last block.
void Blake2sp::update(const unsigned char* data, std::size_t n) {
    while (n > 0) {
        if (len_ == sizeof buf_) {
            for (int i = 0; i < 8; ++i) update(leaves_[i], buf_ + i * 64, 64);
            len_ = 0;
        }
        const std::size_t take = n < sizeof buf_ - len_ ? n : sizeof buf_ - len_;
        std::memcpy(buf_ + len_, data, take);
        len_ += take;
        data += take;
        n -= take;
    }
}

// Each leaf takes what remains of its 64-byte slot in the pending stripe. For example, len_ 100
// gives leaf 0 64 bytes, leaf 1 36 bytes and leaves 2 to 7 nothing, yet every leaf is finished.
// The root, at offset 0 and depth 1 and marked last, hashes the 256 digest bytes in leaf order.
// Leaves are finished in place, so the object is spent afterwards.
std::array<unsigned char, 32> Blake2sp::final() {
    unsigned char digests[8][32];
    for (std::size_t i = 0; i < 8; ++i) {
        if (len_ > i * 64) {
            const std::size_t take = len_ - i * 64 < 64 ? len_ - i * 64 : 64;
            update(leaves_[i], buf_ + i * 64, take);
        }
        finish(leaves_[i], digests[i]);
    }
    State root;
    init(root, 0, 1, true);
    update(root, &digests[0][0], sizeof digests);
    std::array<unsigned char, 32> out{};
    finish(root, out.data());
    return out;
}

}  // namespace sorvik::rar
