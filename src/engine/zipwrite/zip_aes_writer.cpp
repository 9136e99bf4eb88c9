/*
 * Encrypts one ZIP entry's data for AE-2. create derives an AES key, an HMAC key and a verifier
 * from the password and a random salt. encrypt XORs the data with an AES-CTR key stream, made by
 * running AES-ECB over a little-endian counter, and feeds every ciphertext byte into an HMAC-SHA1.
 * finish cuts that HMAC down to the stored authentication code. Impl holds the state shared across
 * calls: the cipher and MAC contexts, the counter and a batch of unused key stream. The order is
 * create, then encrypt any number of times, then finish.
 */
#include "engine/zipwrite/zip_aes_writer.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace sorvik {

namespace {

// Used for both the AES key and the HMAC key, so PBKDF2 yields 32 + 32 + 2 = 66 bytes.
constexpr int kKeyLength = 32;  // AES-256
// A reader derives with the same count, so any other value makes both the keys and the verifier
// come out different.
constexpr int kRounds = 1000;

// Every failing step is reported with the text "encryption failed: " followed by the step's name.
Error crypto_error(const char* what) {
    return Error{std::string("encryption failed: ") + what};
}

}  // namespace

// Owns the OpenSSL objects and frees them in its destructor, so every early return from create
// releases whatever had been set up.
struct ZipAesEncryptor::Impl {
    EVP_CIPHER_CTX* cipher = nullptr;
    EVP_MAC* mac_type = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    // Starts at zero, and next_counter runs before each block is used, so the first key-stream
    // block encrypts the counter value 1.
    unsigned char counter[16] = {};
    // Key stream for a batch of counter blocks, and how much of it is used.
    std::vector<unsigned char> blocks = std::vector<unsigned char>(16 * 1024);
    // Holds the encrypted counter blocks. Bytes from stream_pos to stream_len are key stream not
    // used yet. The extra 16 bytes are the block of headroom that EVP_EncryptUpdate may need.
    std::vector<unsigned char> stream = std::vector<unsigned char>(16 * 1024 + 16);
    std::size_t stream_len = 0;
    std::size_t stream_pos = 0;
    // encrypt works on input in chunks of this size (64 KiB), so each call to the sink carries at
    // most 65536 bytes.
    std::vector<unsigned char> out = std::vector<unsigned char>(64 * 1024);

    ~Impl() {
        EVP_CIPHER_CTX_free(cipher);
        EVP_MAC_CTX_free(mac);
        EVP_MAC_free(mac_type);
        // Unused key stream XORed with ciphertext would give plaintext, so it is wiped before the
        // memory is released.
        OPENSSL_cleanse(stream.data(), stream.size());
    }

    // The counter is a 128-bit little-endian number; the first block uses 1.
    void next_counter() {
        // The carry runs from byte 0 upward: the bytes {0xFF, 0x00, ...} become {0x00, 0x01, ...}.
        // The loop stops at the first byte that does not wrap to zero.
        for (unsigned char& b : counter)
            if (++b != 0) break;
    }

    // Writes the next 1024 counter values into blocks and encrypts them in one call. With padding
    // off, outl comes out as 16384 bytes of key stream. It returns false only when OpenSSL fails.
    bool refill() {
        const std::size_t nblocks = blocks.size() / 16;
        for (std::size_t i = 0; i < nblocks; ++i) {
            next_counter();
            std::memcpy(&blocks[i * 16], counter, 16);
        }
        int outl = 0;
        if (EVP_EncryptUpdate(cipher, stream.data(), &outl, blocks.data(),
                              static_cast<int>(nblocks * 16)) != 1)
            return false;
        stream_len = static_cast<std::size_t>(outl);
        stream_pos = 0;
        return true;
    }
};

ZipAesEncryptor::~ZipAesEncryptor() = default;

Result<std::unique_ptr<ZipAesEncryptor>> ZipAesEncryptor::create(std::string_view password,
                                                                 unsigned char* prefix) {
    unsigned char salt[kSaltSize];
    if (RAND_bytes(salt, sizeof salt) != 1) return crypto_error("random salt");
    // Layout: bytes 0 to 31 are the AES key, 32 to 63 the HMAC key, and 64 and 65 the password
    // verifier.
    unsigned char keys[2 * kKeyLength + kVerifierSize];
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt,
                               sizeof salt, kRounds, sizeof keys, keys) != 1)
        return crypto_error("key derivation");
    // Wipes the derived keys on every return below, the error returns included.
    struct Wipe {
        unsigned char* p;
        std::size_t n;
        ~Wipe() { OPENSSL_cleanse(p, n); }
    } wipe{keys, sizeof keys};

    std::unique_ptr<ZipAesEncryptor> enc(new ZipAesEncryptor());
    enc->impl_ = std::make_unique<Impl>();
    Impl& im = *enc->impl_;
    im.cipher = EVP_CIPHER_CTX_new();
    if (im.cipher == nullptr ||
        EVP_EncryptInit_ex(im.cipher, EVP_aes_256_ecb(), nullptr, keys, nullptr) != 1)
        return crypto_error("cipher setup");
    // Without padding, EVP_EncryptUpdate returns every whole block at once and holds nothing back.
    EVP_CIPHER_CTX_set_padding(im.cipher, 0);
    im.mac_type = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    im.mac = im.mac_type != nullptr ? EVP_MAC_CTX_new(im.mac_type) : nullptr;
    // Kept as a writable array because OSSL_PARAM_construct_utf8_string takes a non-const char
    // pointer.
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (im.mac == nullptr || EVP_MAC_init(im.mac, keys + kKeyLength, kKeyLength, params) != 1)
        return crypto_error("authentication setup");
    // `prefix` (18 bytes) is written only after every setup step succeeded.
    std::memcpy(prefix, salt, kSaltSize);
    std::memcpy(prefix + kSaltSize, keys + 2 * kKeyLength, kVerifierSize);
    return enc;
}

// Each chunk is XORed with the key stream, added to the MAC and handed to the sink, in that order.
// The key stream carries over between calls, so splitting the data differently gives the same
// ciphertext. For example, 100000 bytes go out as chunks of 65536 and 34464 bytes. The first chunk
// uses four full refills; the second uses two more and 1696 bytes of a third.
Status ZipAesEncryptor::encrypt(const unsigned char* data, std::size_t n, const Sink& sink) {
    Impl& im = *impl_;
    while (n > 0) {
        const std::size_t k = std::min(n, im.out.size());
        std::size_t i = 0;
        while (i < k) {
            // A refill happens only when the current batch is used up.
            if (im.stream_pos == im.stream_len && !im.refill()) return crypto_error("cipher");
            const std::size_t m = std::min(k - i, im.stream_len - im.stream_pos);
            const unsigned char* ks = im.stream.data() + im.stream_pos;
            for (std::size_t j = 0; j < m; ++j) im.out[i + j] = data[i + j] ^ ks[j];
            i += m;
            im.stream_pos += m;
        }
        // The MAC covers the ciphertext, not the plaintext, and is updated before the sink sees
        // the chunk.
        if (EVP_MAC_update(im.mac, im.out.data(), k) != 1) return crypto_error("authentication");
        auto st = sink(im.out.data(), k);
        if (!st) return st;
        data += k;
        n -= k;
    }
    return {};
}

// HMAC-SHA1 produces 20 bytes, and only the first kMacSize (10) are kept. Anything shorter is
// treated as a failure.
Status ZipAesEncryptor::finish(unsigned char* mac) {
    unsigned char full[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    if (EVP_MAC_final(impl_->mac, full, &len, sizeof full) != 1 || len < kMacSize)
        return crypto_error("authentication");
    std::memcpy(mac, full, kMacSize);
    return {};
}

}  // namespace sorvik
