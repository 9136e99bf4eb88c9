/*
 * Implements the two ZIP ciphers. ZipCrypto seeds three keys from the password, then xors each
 * byte with a key-stream byte and advances the keys with the plaintext, so decrypt_header must run
 * before decrypt on the same object. WinZipAes::create derives the AES key, the HMAC key and a
 * verifier with PBKDF2. Its decrypt feeds ciphertext to HMAC-SHA1 and then xors it with
 * AES-encrypted counter blocks, and verify finalises the MAC once all the data has passed.
 */
#include "engine/zip/zip_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <vector>

namespace sorvik::zip {

namespace {

// Built once at static initialisation: entry n is n after eight shift-and-conditional-xor rounds,
// so crc_byte folds in a whole byte per lookup.
struct CrcTable {
    std::uint32_t t[256];
    CrcTable() {
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
    }
};
const CrcTable kCrc;

// The low byte of crc xor b picks the entry, which is mixed with crc shifted right by 8.
std::uint32_t crc_byte(std::uint32_t crc, unsigned char b) {
    return kCrc.t[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

Error crypto_error(const char* what) {
    return Error{std::string("decryption failed: ") + what};
}

}  // namespace

// The keys start from their fixed member initialisers, so an empty password leaves them unchanged.
ZipCrypto::ZipCrypto(std::string_view password) {
    for (char c : password) update(static_cast<unsigned char>(c));
}

ZipCrypto::~ZipCrypto() {
    OPENSSL_cleanse(&k0_, sizeof k0_);
    OPENSSL_cleanse(&k1_, sizeof k1_);
    OPENSSL_cleanse(&k2_, sizeof k2_);
}

void ZipCrypto::update(unsigned char plain) {
    k0_ = crc_byte(k0_, plain);
    k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
    k2_ = crc_byte(k2_, static_cast<unsigned char>(k1_ >> 24));
}

unsigned char ZipCrypto::stream_byte() const {
    // Only the low 16 bits of k2_ count. For example, k2_ = 0 gives t = 2, and 2 * 3 = 6 shifted
    // right by 8 gives 0.
    const std::uint32_t t = (k2_ | 2) & 0xFFFF;
    return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
}

void ZipCrypto::decrypt(unsigned char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // The next stream byte depends on the plaintext, so the keys must be updated with the
        // recovered byte, not the ciphertext.
        const auto plain = static_cast<unsigned char>(data[i] ^ stream_byte());
        update(plain);
        data[i] = plain;
    }
}

void ZipCrypto::encrypt(unsigned char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char plain = data[i];
        data[i] = static_cast<unsigned char>(plain ^ stream_byte());
        // Updating with the plaintext after the xor mirrors decrypt, so the same password and byte
        // order round-trip.
        update(plain);
    }
}

// Works on a copy, leaving the caller's header intact, yet the keys still advance twelve bytes,
// and the later decrypt continues from there.
unsigned char ZipCrypto::decrypt_header(const unsigned char* header) {
    unsigned char h[kHeaderSize];
    std::memcpy(h, header, kHeaderSize);
    decrypt(h, kHeaderSize);
    return h[kHeaderSize - 1];
}

struct WinZipAes::Impl {
    EVP_CIPHER_CTX* cipher = nullptr;
    EVP_MAC* mac_type = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    unsigned char counter[16] = {};
    // Key stream for a batch of counter blocks, and how much of it is used.
    std::vector<unsigned char> blocks = std::vector<unsigned char>(16 * 4096);
    std::vector<unsigned char> stream = std::vector<unsigned char>(16 * 4096 + 16);
    std::size_t stream_len = 0;
    std::size_t stream_pos = 0;

    ~Impl() {
        EVP_CIPHER_CTX_free(cipher);
        EVP_MAC_CTX_free(mac);
        EVP_MAC_free(mac_type);
    }

    // WinZip's counter is a 128-bit little-endian number starting at 1.
    void next_counter() {
        // Carry runs from the lowest byte. The counter starts at zero and is incremented before
        // use, so the first block is counter 1.
        for (unsigned char& b : counter) {
            if (++b != 0) break;
        }
    }

    bool refill(std::size_t want_blocks) {
        // Capped at the 4096-block scratch buffer. For example, 40 remaining bytes ask for 3
        // blocks, 48 key bytes, which leaves 8 for the next call.
        const std::size_t nblocks = std::min(want_blocks, blocks.size() / 16);
        for (std::size_t i = 0; i < nblocks; ++i) {
            next_counter();
            std::memcpy(&blocks[i * 16], counter, 16);
        }
        int outl = 0;
        if (EVP_EncryptUpdate(cipher, stream.data(), &outl, blocks.data(),
                              static_cast<int>(nblocks * 16)) != 1) {
            return false;
        }
        stream_len = static_cast<std::size_t>(outl);
        stream_pos = 0;
        return true;
    }
};

WinZipAes::~WinZipAes() {
    delete impl_;
}

Result<std::unique_ptr<WinZipAes>> WinZipAes::create(std::string_view password, unsigned strength,
                                                     const unsigned char* salt,
                                                     const unsigned char* verifier,
                                                     bool& wrong_password) {
    wrong_password = false;
    // Strength 1, 2 or 3 gives 16, 24 or 32 bytes. The output is the AES key, an HMAC key of equal
    // length, then the 2-byte verifier, so strength 3 needs 66 bytes, the size of keys.
    const std::size_t key_len = 8 + 8 * strength;
    unsigned char keys[32 + 32 + 2];
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt,
                               static_cast<int>(salt_size(strength)), 1000,
                               static_cast<int>(2 * key_len + 2), keys) != 1) {
        return crypto_error("key derivation");
    }
    // A mismatch returns success with a null pointer, which tells a wrong password apart from a
    // library failure.
    if (std::memcmp(keys + 2 * key_len, verifier, kVerifierSize) != 0) {
        wrong_password = true;
        return std::unique_ptr<WinZipAes>();
    }
    std::unique_ptr<WinZipAes> aes(new WinZipAes());
    aes->impl_ = new Impl();
    Impl& im = *aes->impl_;
    // ECB without padding encrypts each counter block on its own, which builds the counter mode by
    // hand.
    const EVP_CIPHER* cipher = strength == 1   ? EVP_aes_128_ecb()
                               : strength == 2 ? EVP_aes_192_ecb()
                                               : EVP_aes_256_ecb();
    im.cipher = EVP_CIPHER_CTX_new();
    if (im.cipher == nullptr ||
        EVP_EncryptInit_ex(im.cipher, cipher, nullptr, keys, nullptr) != 1) {
        return crypto_error("cipher setup");
    }
    EVP_CIPHER_CTX_set_padding(im.cipher, 0);
    im.mac_type = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    im.mac = im.mac_type != nullptr ? EVP_MAC_CTX_new(im.mac_type) : nullptr;
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (im.mac == nullptr || EVP_MAC_init(im.mac, keys + key_len, key_len, params) != 1) {
        return crypto_error("authentication setup");
    }
    return aes;
}

Status WinZipAes::decrypt(unsigned char* data, std::size_t n) {
    Impl& im = *impl_;
    // The MAC covers the ciphertext, so it must be updated before the in-place xor overwrites the
    // data.
    if (n > 0 && EVP_MAC_update(im.mac, data, n) != 1) return crypto_error("authentication");
    std::size_t i = 0;
    while (i < n) {
        // Leftover key stream is used first, and a refill is sized to what remains of this call.
        if (im.stream_pos == im.stream_len && !im.refill((n - i + 15) / 16)) {
            return crypto_error("cipher");
        }
        const std::size_t k = std::min(n - i, im.stream_len - im.stream_pos);
        const unsigned char* ks = im.stream.data() + im.stream_pos;
        for (std::size_t j = 0; j < k; ++j) data[i + j] ^= ks[j];
        i += k;
        im.stream_pos += k;
    }
    return {};
}

Result<bool> WinZipAes::verify(const unsigned char* mac) {
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    // Call this only after the last decrypt. Only the first kMacSize bytes of the HMAC output are
    // compared.
    if (EVP_MAC_final(impl_->mac, out, &len, sizeof out) != 1 || len < kMacSize) {
        return crypto_error("authentication");
    }
    return std::memcmp(out, mac, kMacSize) == 0;
}

}  // namespace sorvik::zip
