/*
 * Implements 7-Zip-style AES encryption for writing. UTF-8 passwords are converted to UTF-16LE and
 * stretched by one SHA-256 over many salt, password and counter records. The derived key and its
 * random salt are kept in SevenZipAesKey. Each SevenZipAesEncryptor draws its own IV, builds the
 * coder property bytes, and runs AES-256-CBC with cipher padding turned off, so finish() pads the
 * tail with zeros itself. Key material is wiped with OPENSSL_cleanse after derivation, after moves
 * and on destruction.
 */
#include "engine/sevenzwrite/sevenz_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace sorvik {

namespace {

Error crypto_error(const char* what) {
    return Error{std::string("encryption failed: ") + what};
}

}  // namespace

// Each lead byte selects a sequence length, and each following byte adds its low six bits. Any
// byte of 0x80 or more that starts no decoded sequence becomes U+FFFD and consumes one byte.
std::vector<unsigned char> utf16le(std::string_view text) {
    std::vector<unsigned char> out;
    auto put16 = [&out](std::uint32_t u) {
        out.push_back(static_cast<unsigned char>(u & 0xFF));
        out.push_back(static_cast<unsigned char>(u >> 8));
    };
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0, n = text.size();
    while (i < n) {
        std::uint32_t cp = s[i];
        std::size_t len = 1;
        if (cp >= 0xF0 && i + 3 < n) {
            cp = ((cp & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                 (s[i + 3] & 0x3Fu);
            len = 4;
        } else if (cp >= 0xE0 && i + 2 < n) {
            cp = ((cp & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            len = 3;
        } else if (cp >= 0xC0 && i + 1 < n) {
            cp = ((cp & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            len = 2;
        } else if (cp >= 0x80) {
            cp = 0xFFFD;
        }
        i += len;
        // Code points above the BMP become a surrogate pair. For example, U+1F600 minus 0x10000 is
        // 0xF600, which gives D83D then DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put16(0xD800 | (cp >> 10));
            put16(0xDC00 | (cp & 0x3FF));
        } else {
            put16(cp);
        }
    }
    return out;
}

std::array<unsigned char, 32> sevenz_aes_key(std::string_view password, const unsigned char* salt,
                                             std::size_t salt_size, unsigned cycles_power) {
    std::array<unsigned char, 32> key{};
    std::vector<unsigned char> pw = utf16le(password);
    // One record per round (salt, password, counter); many records are
    // hashed per call, which is what makes 2^19 rounds quick.
    const std::size_t record = salt_size + pw.size() + 8;
    // With the default power of 19, this is 524,288 records fed into one digest.
    const std::uint64_t rounds = std::uint64_t{1} << cycles_power;
    // Records are batched to about 64 KiB per update. For example, a 16-byte salt and a
    // 4-character password give 32-byte records and 2048 records per batch.
    const std::size_t per_batch = std::max<std::size_t>(1, (64 * 1024) / record);
    std::vector<unsigned char> batch(per_batch * record);
    // Salt and password are written once; between batches only each record's trailing counter
    // changes.
    for (std::size_t r = 0; r < per_batch; ++r) {
        unsigned char* p = batch.data() + r * record;
        if (salt_size) std::memcpy(p, salt, salt_size);
        if (!pw.empty()) std::memcpy(p + salt_size, pw.data(), pw.size());
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
        std::uint64_t counter = 0;
        while (counter < rounds) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(per_batch, rounds - counter));
            for (std::size_t r = 0; r < n; ++r, ++counter) {
                unsigned char* c = batch.data() + r * record + salt_size + pw.size();
                // The counter is stored little-endian in the record's last 8 bytes.
                for (int b = 0; b < 8; ++b) c[b] = static_cast<unsigned char>(counter >> (8 * b));
            }
            EVP_DigestUpdate(ctx, batch.data(), n * record);
        }
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, key.data(), &len);
    }
    EVP_MD_CTX_free(ctx);
    // Both the UTF-16 password and the batch of records are wiped before returning.
    OPENSSL_cleanse(pw.data(), pw.size());
    OPENSSL_cleanse(batch.data(), batch.size());
    return key;
}

Result<SevenZipAesKey> SevenZipAesKey::create(std::string_view password) {
    SevenZipAesKey k;
    // A fresh random salt per key means the same password yields a different key in each archive.
    if (RAND_bytes(k.salt_.data(), static_cast<int>(k.salt_.size())) != 1)
        return crypto_error("random salt");
    k.key_ = sevenz_aes_key(password, k.salt_.data(), k.salt_.size(), kSevenZipAesCycles);
    return k;
}

SevenZipAesKey::~SevenZipAesKey() {
    OPENSSL_cleanse(key_.data(), key_.size());
}

// Moves copy the key and wipe the source, so only one object keeps it.
SevenZipAesKey::SevenZipAesKey(SevenZipAesKey&& o) noexcept : key_(o.key_), salt_(o.salt_) {
    OPENSSL_cleanse(o.key_.data(), o.key_.size());
}

SevenZipAesKey& SevenZipAesKey::operator=(SevenZipAesKey&& o) noexcept {
    key_ = o.key_;
    salt_ = o.salt_;
    OPENSSL_cleanse(o.key_.data(), o.key_.size());
    return *this;
}

struct SevenZipAesEncryptor::Impl {
    EVP_CIPHER_CTX* ctx = nullptr;
    // Room for a 64 KiB input chunk plus cipher blocks carried over.
    std::vector<unsigned char> out = std::vector<unsigned char>(64 * 1024 + 32);
    ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

SevenZipAesEncryptor::~SevenZipAesEncryptor() = default;

Result<std::unique_ptr<SevenZipAesEncryptor>> SevenZipAesEncryptor::create(
    const SevenZipAesKey& key) {
    std::unique_ptr<SevenZipAesEncryptor> enc(new SevenZipAesEncryptor());
    enc->impl_ = std::make_unique<Impl>();
    unsigned char iv[16];
    if (RAND_bytes(iv, sizeof iv) != 1) return crypto_error("random IV");
    enc->impl_->ctx = EVP_CIPHER_CTX_new();
    if (enc->impl_->ctx == nullptr ||
        EVP_EncryptInit_ex(enc->impl_->ctx, EVP_aes_256_cbc(), nullptr, key.key(), iv) != 1)
        return crypto_error("cipher setup");
    // With padding off, the cipher emits only whole 16-byte blocks, and finish() supplies the zero
    // fill.
    EVP_CIPHER_CTX_set_padding(enc->impl_->ctx, 0);
    // First byte: the cycles power, bit 7 when a salt follows, bit 6 when an
    // IV follows; second byte: salt size - 1 (high nibble), IV size - 1.
    const auto& salt = key.salt();
    auto& p = enc->props_;
    // With 19 cycles this byte is 0xD3. With a 16-byte salt and IV the next byte is 0xFF.
    p.push_back(static_cast<unsigned char>(kSevenZipAesCycles | 0x80 | 0x40));
    p.push_back(static_cast<unsigned char>(((salt.size() - 1) << 4) | (sizeof iv - 1)));
    p.insert(p.end(), salt.begin(), salt.end());
    p.insert(p.end(), iv, iv + sizeof iv);
    return enc;
}

Status SevenZipAesEncryptor::encrypt(const unsigned char* data, std::size_t n, const Sink& sink) {
    Impl& im = *impl_;
    // Counts every plaintext byte, including finish()'s zeros, to find the length of the tail.
    fed_ += n;
    while (n > 0) {
        // Chunks of at most 64 KiB keep each output within im.out.
        const std::size_t k = std::min<std::size_t>(n, 64 * 1024);
        int outl = 0;
        if (EVP_EncryptUpdate(im.ctx, im.out.data(), &outl, data, static_cast<int>(k)) != 1)
            return crypto_error("cipher");
        if (outl > 0) {
            auto st = sink(im.out.data(), static_cast<std::size_t>(outl));
            if (!st) return st;
        }
        data += k;
        n -= k;
    }
    return {};
}

Status SevenZipAesEncryptor::finish(const Sink& sink) {
    // For example, 100 bytes fed leaves a tail of 4, so 12 zeros complete the last block.
    const std::size_t tail = static_cast<std::size_t>(fed_ % 16);
    if (tail != 0) {
        const unsigned char zeros[16] = {};
        auto st = encrypt(zeros, 16 - tail, sink);
        if (!st) return st;
    }
    int outl = 0;
    // The input is block-aligned here, so with padding off Final adds nothing in practice.
    if (EVP_EncryptFinal_ex(impl_->ctx, impl_->out.data(), &outl) != 1)
        return crypto_error("cipher");
    if (outl > 0) return sink(impl_->out.data(), static_cast<std::size_t>(outl));
    return {};
}

}  // namespace sorvik
