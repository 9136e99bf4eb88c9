// The inputs of the encrypted formats' key derivation and cipher headers, as
// a hostile archive supplies them. The first byte picks the cipher:
//
//   0: 7zAES. The coder properties (cycles power, salt and IV sizes, salt,
//      IV), the password and the ciphertext. A power the reader refuses
//      (25..62) must be refused before any hashing; a power it accepts is
//      cut down to at most kMaxPower so that one input stays fast. The key
//      is compared with a plain one-unit-at-a-time SHA-256 derivation and the
//      decoded bytes with OpenSSL's AES-256-CBC under that key.
//   1: WinZip AES. The 0x9901 extra field (version, strength, real method),
//      the salt, verifier, data and authentication code, and the password.
//      In "consistent" inputs the harness derives the right verifier so that
//      decryption and the authentication check run; in "round trip" inputs
//      Sorvik's own encryptor makes the entry, a chosen byte may be flipped,
//      and the reader must give the plaintext back or fail.
//   2: ZipCrypto. The 12-byte encryption header and its check byte against
//      the CRC or (streamed entries) the time, raw or made by a reference
//      encryptor; the reader must give the plaintext back or fail.
//
// A reader may refuse anything, but never answer success with bytes other
// than the plaintext, never give more than the declared size, and never
// fail without a message.
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/fs.h"
#include "engine/sevenz/sevenz_coders.h"
#include "engine/zip/zip_crypto.h"
#include "engine/zip/zip_entry_reader.h"
#include "engine/zip/zip_records.h"
#include "engine/zipwrite/zip_aes_writer.h"
#include "fuzz_support.h"

namespace {

// Largest 7zAES cycles power an input may use here (2^12 SHA-256 units).
constexpr unsigned kMaxPower = 12;

[[noreturn]] void check_failed(const char* why) {
    std::fprintf(stderr, "fuzz check failed: %s\n", why);
    std::abort();
}
void check(bool ok, const char* why) {
    if (!ok) check_failed(why);
}

// Takes bytes from the front of the input.
struct Input {
    const std::uint8_t* p;
    std::size_t n;
    unsigned byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    std::string take(std::size_t k) {
        k = std::min(k, n);
        std::string s(reinterpret_cast<const char*>(p), k);
        p += k;
        n -= k;
        return s;
    }
    std::string rest() { return take(n); }
};

const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// ------------------------------------------------------------------ 7zAES

class MemoryStream : public sorvik::sevenz::InStream {
public:
    MemoryStream(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
    sorvik::Result<std::size_t> read(unsigned char* buf, std::size_t cap) override {
        const std::size_t k = std::min({cap, piece_, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::string data_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

bool ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

// 7-Zip's key: SHA-256 over (salt, UTF-16LE password, 64-bit little-endian
// counter) for counter = 0 .. 2^power - 1; power 63 is no hashing at all,
// salt and password padded with zeros to 32 bytes. One unit per update.
std::array<unsigned char, 32> reference_key(const std::string& salt, const std::string& password,
                                            unsigned power) {
    std::string pw;
    for (char c : password) {
        pw += c;
        pw += '\0';
    }
    std::array<unsigned char, 32> key{};
    if (power == 0x3F) {
        const std::string raw = salt + pw;
        std::memcpy(key.data(), raw.data(), std::min<std::size_t>(raw.size(), 32));
        return key;
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    for (std::uint64_t i = 0; i < (std::uint64_t{1} << power); ++i) {
        unsigned char counter[8];
        for (int b = 0; b < 8; ++b) counter[b] = static_cast<unsigned char>(i >> (8 * b));
        EVP_DigestUpdate(md, salt.data(), salt.size());
        EVP_DigestUpdate(md, pw.data(), pw.size());
        EVP_DigestUpdate(md, counter, 8);
    }
    unsigned len = 0;
    EVP_DigestFinal_ex(md, key.data(), &len);
    EVP_MD_CTX_free(md);
    return key;
}

std::string cbc_decrypt(const std::array<unsigned char, 32>& key, const unsigned char iv[16],
                        const std::string& data) {
    std::string out(data.size() - data.size() % 16, '\0');
    if (out.empty()) return out;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, bytes(data),
                      static_cast<int>(out.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

void sevenz_aes(Input in) {
    using namespace sorvik::sevenz;
    std::string props = in.take(in.byte() % 40);
    const unsigned pw_mode = in.byte();
    std::optional<std::string> password;
    if (pw_mode % 8 != 0) password = in.take(pw_mode % 24);
    const std::uint64_t out_size = in.byte() | (in.byte() << 8);
    const std::size_t piece = 1 + in.byte() * 37;
    const std::string data = in.rest();

    if (!props.empty()) {
        const unsigned power = static_cast<unsigned char>(props[0]) & 0x3F;
        if (power > kMaxPower && power <= 24)
            props[0] = static_cast<char>((props[0] & 0xC0) | (power % (kMaxPower + 1)));
    }
    CoderSpec spec{method::kAes, std::vector<unsigned char>(props.begin(), props.end()), out_size};
    KeyCache keys;
    CoderContext context{&password, &keys};
    std::vector<InStreamPtr> inputs;
    inputs.push_back(std::make_unique<MemoryStream>(data, piece));
    auto decoder = make_decoder(spec, std::move(inputs), context);

    // What the properties say, read independently.
    bool valid = !props.empty();
    unsigned power = 0;
    std::size_t salt_size = 0;
    std::size_t iv_size = 0;
    if (valid) {
        const auto b0 = static_cast<unsigned char>(props[0]);
        power = b0 & 0x3F;
        if ((b0 & 0xC0) != 0) {
            const auto b1 = props.size() > 1 ? static_cast<unsigned char>(props[1]) : 0u;
            salt_size = (b0 >> 7) + (b1 >> 4);
            iv_size = ((b0 >> 6) & 1u) + (b1 & 0x0Fu);
            valid = props.size() >= 2 + salt_size + iv_size;
        }
    }
    const bool refused_power = power > 24 && power != 0x3F;
    if (!password || !valid || refused_power) {
        // No password, short properties or a cost beyond 2^24: refused here,
        // before any hashing (a power of 62 would hash for centuries).
        check(!decoder && !decoder.message().empty(), "7zAES: refused input was accepted");
        if (valid && password)
            check(decoder.kind() == sorvik::ErrorKind::Unsupported,
                  "7zAES: cycles power refused with a wrong kind");
        return;
    }
    check(static_cast<bool>(decoder), "7zAES: valid properties refused");

    const std::string salt = props.size() > 2 ? props.substr(2, salt_size) : std::string();
    unsigned char iv[16] = {};
    std::memcpy(iv, props.data() + 2 + salt_size, iv_size);
    std::optional<std::array<unsigned char, 32>> expected_key;
    if (ascii(*password)) {
        expected_key = reference_key(salt, *password, power);
        auto derived = keys.key(*password, salt, power);
        check(derived && *derived == *expected_key, "7zAES: key differs");
    }

    std::string out;
    std::vector<unsigned char> buf(4096);
    bool failed = false;
    for (;;) {
        auto got = (*decoder)->read(buf.data(), buf.size());
        if (!got) {
            check(!got.message().empty(), "7zAES: failure without a message");
            failed = true;
            break;
        }
        if (*got == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *got);
        check(out.size() <= out_size, "7zAES: more than the declared size");
    }
    const std::size_t whole = data.size() - data.size() % 16;
    if (whole >= out_size) check(!failed && out.size() == out_size, "7zAES: complete data failed");
    if (expected_key) {
        const std::string plain = cbc_decrypt(*expected_key, iv, data);
        check(plain.compare(0, out.size(), out) == 0, "7zAES: decrypted bytes differ");
    }
}

// -------------------------------------------------------------------- ZIP

constexpr std::size_t kNameLength = 1;

// A one-entry file: local header (name "a"), then the entry's stored bytes.
// Answers the entry as the central directory would describe it.
sorvik::zip::ZipEntry write_entry(const std::string& stored, std::uint16_t method,
                                  std::uint16_t flags, std::uint32_t crc, std::uint16_t dos_time,
                                  std::string& path) {
    using namespace sorvik::zip;
    LocalFileHeader h;
    h.version_needed = 20;
    h.flags = flags;
    h.method = method;
    h.mod_time = dos_time;
    h.crc32 = crc;
    h.compressed_size = static_cast<std::uint32_t>(stored.size());
    h.name_length = kNameLength;
    std::string file;
    h.write(file);
    file += 'a';
    file += stored;
    path = sorvik::fuzz::write_input(bytes(file), file.size(), "entry.zip");
    ZipEntry e;
    e.compressed_size = stored.size();
    e.crc32 = crc;
    e.flags = flags;
    e.method = method;
    e.dos.time = dos_time;
    return e;
}

struct ReadBack {
    bool opened = false;
    bool wrong_password = false;
    bool failed = false;
    std::string data;
};

ReadBack read_entry(const std::string& path, const sorvik::zip::ZipEntry& entry,
                    const std::string* password, std::uint64_t declared) {
    using namespace sorvik::zip;
    ReadBack r;
    auto file = sorvik::File::open_read(path);
    check(static_cast<bool>(file), "cannot open the entry file");
    auto size = file->size();
    check(static_cast<bool>(size), "cannot size the entry file");
    OpenFailure failure;
    auto reader = open_entry(*file, *size, 0, entry, password, failure);
    if (!reader) {
        check(!failure.reason.empty(), "ZIP: refused without a reason");
        r.wrong_password = failure.wrong_password;
        return r;
    }
    r.opened = true;
    std::vector<unsigned char> buf(4096);
    for (;;) {
        auto got = reader->read(buf.data(), buf.size());
        if (!got) {
            check(!got.message().empty(), "ZIP: failure without a message");
            r.failed = true;
            break;
        }
        if (*got == 0) break;
        r.data.append(reinterpret_cast<const char*>(buf.data()), *got);
        // (The size check is the caller's; enough for the checks here.)
        if (r.data.size() > declared + (1u << 20)) break;
    }
    return r;
}

void winzip_aes(Input in) {
    using namespace sorvik::zip;
    const unsigned mode = in.byte() % 3;
    const std::string password = in.take(in.byte() % 24);
    const std::string* pw = (in.byte() % 8 == 0) ? nullptr : &password;

    if (mode == 2) {
        // Round trip through Sorvik's encryptor (AES-256, AE-2, stored).
        const unsigned flip = in.byte() | (in.byte() << 8);
        const std::string plain = in.rest();
        unsigned char
            prefix[sorvik::ZipAesEncryptor::kSaltSize + sorvik::ZipAesEncryptor::kVerifierSize];
        auto enc = sorvik::ZipAesEncryptor::create(password, prefix);
        check(static_cast<bool>(enc), "ZIP AES: encryptor failed");
        std::string stored(reinterpret_cast<const char*>(prefix), sizeof prefix);
        auto sink = [&stored](const unsigned char* d, std::size_t k) -> sorvik::Status {
            stored.append(reinterpret_cast<const char*>(d), k);
            return {};
        };
        check(static_cast<bool>((*enc)->encrypt(bytes(plain), plain.size(), sink)),
              "ZIP AES: encrypt failed");
        unsigned char mac[sorvik::ZipAesEncryptor::kMacSize];
        check(static_cast<bool>((*enc)->finish(mac)), "ZIP AES: finish failed");
        stored.append(reinterpret_cast<const char*>(mac), sizeof mac);
        // The salt and verifier are left alone (a flipped salt byte is a
        // wrong password 1 time in 65536, and then the data is garbage the
        // authentication code catches anyway).
        const bool flipped = flip < stored.size() && flip >= sizeof prefix;
        if (flipped) stored[flip] = static_cast<char>(stored[flip] ^ 0x01);
        AesExtra extra;
        extra.vendor_version = 2;
        extra.strength = 3;
        extra.method = kMethodStored;
        std::string path;
        ZipEntry e = write_entry(stored, kMethodAes, kFlagEncrypted, 0, 0, path);
        e.aes = extra;
        e.uncompressed_size = plain.size();
        ReadBack r = read_entry(path, e, pw, plain.size());
        if (pw == nullptr) {
            check(!r.opened && r.wrong_password, "ZIP AES: opened without a password");
        } else if (flipped) {
            check(!r.opened || r.failed, "ZIP AES: tampered data passed");
        } else {
            check(r.opened && !r.failed && r.data == plain, "ZIP AES: round trip lost data");
        }
        return;
    }

    const auto extra = AesExtra::parse(in.take(in.byte() % 12));
    const std::uint16_t flags = static_cast<std::uint16_t>(in.byte() | (in.byte() << 8));
    const std::uint32_t crc = in.byte() * 0x01010101u;
    std::string stored = in.rest();
    if (mode == 1 && extra && extra->strength >= 1 && extra->strength <= 3) {
        // Put the right verifier after the salt so that decryption runs.
        const unsigned strength = extra->strength;
        const std::size_t salt = WinZipAes::salt_size(strength);
        if (stored.size() >= salt + WinZipAes::kVerifierSize) {
            const std::size_t key_len = 8 + 8 * strength;
            unsigned char keys[32 + 32 + 2];
            PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                                   bytes(stored), static_cast<int>(salt), 1000,
                                   static_cast<int>(2 * key_len + 2), keys);
            stored[salt] = static_cast<char>(keys[2 * key_len]);
            stored[salt + 1] = static_cast<char>(keys[2 * key_len + 1]);
        }
    }
    std::string path;
    ZipEntry e = write_entry(stored, kMethodAes, flags, crc, 0, path);
    e.aes = extra;
    e.uncompressed_size = stored.size();
    read_entry(path, e, pw, 1u << 20);
}

// The traditional PKWARE cipher, written out from the application note.
class ReferenceZipCrypto {
public:
    explicit ReferenceZipCrypto(const std::string& password) {
        for (char c : password) update(static_cast<unsigned char>(c));
    }
    std::string encrypt(const std::string& plain) {
        std::string out = plain;
        for (char& c : out) {
            const auto p = static_cast<unsigned char>(c);
            const unsigned t = (k2_ & 0xFFFFu) | 2u;
            c = static_cast<char>(p ^ static_cast<unsigned char>((t * (t ^ 1u)) >> 8));
            update(p);
        }
        return out;
    }

private:
    static std::uint32_t crc_byte(std::uint32_t crc, unsigned char b) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        return crc;
    }
    void update(unsigned char p) {
        k0_ = crc_byte(k0_, p);
        k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1u;
        k2_ = crc_byte(k2_, static_cast<unsigned char>(k1_ >> 24));
    }
    std::uint32_t k0_ = 0x12345678;
    std::uint32_t k1_ = 0x23456789;
    std::uint32_t k2_ = 0x34567890;
};

void zipcrypto(Input in) {
    using namespace sorvik::zip;
    const unsigned mode = in.byte();
    const std::string password = in.take(in.byte() % 24);
    const std::string* pw = (mode & 0x80) ? nullptr : &password;
    const bool streamed = (mode & 0x40) != 0;
    const std::uint16_t flags = kFlagEncrypted | (streamed ? kFlagDataDescriptor : 0);
    const std::uint16_t dos_time = static_cast<std::uint16_t>(in.byte() | (in.byte() << 8));

    if ((mode & 1) == 0) {
        // Raw: the header, data and CRC as the input gives them.
        const std::uint32_t crc = in.byte() * 0x01000001u;
        const std::uint16_t method = (mode & 2) ? kMethodDeflate : kMethodStored;
        std::string path;
        ZipEntry e = write_entry(in.rest(), method, flags, crc, dos_time, path);
        e.uncompressed_size = 1u << 16;
        read_entry(path, e, pw, e.uncompressed_size);
        return;
    }
    // Made by the reference cipher, possibly under another password.
    const std::string writer_password = (mode & 2) ? in.take(in.byte() % 8) : password;
    const std::string head = in.take(11);
    const std::string plain = in.rest();
    const auto crc =
        static_cast<std::uint32_t>(crc32(0, bytes(plain), static_cast<uInt>(plain.size())));
    const char check_byte = static_cast<char>(streamed ? dos_time >> 8 : crc >> 24);
    const std::string stored =
        ReferenceZipCrypto(writer_password)
            .encrypt(head + std::string(11 - head.size(), 'x') + check_byte + plain);
    std::string path;
    ZipEntry e = write_entry(stored, kMethodStored, flags, crc, dos_time, path);
    e.uncompressed_size = plain.size();
    ReadBack r = read_entry(path, e, pw, plain.size());
    if (pw == nullptr) {
        check(!r.opened && r.wrong_password, "ZipCrypto: opened without a password");
    } else if (r.opened && !r.failed) {
        // A wrong password passes the one-byte check 1 time in 256; the CRC
        // must catch it then.
        check(r.data == plain, "ZipCrypto: success with other bytes");
    }
    if (pw != nullptr && writer_password == password)
        check(r.opened && !r.failed && r.data == plain, "ZipCrypto: round trip lost data");
}

}  // namespace

// OpenSSL's PBKDF2 allocates on every one of its 1000 rounds; with ASan's
// default 256 MB quarantine each allocation is fresh memory, which makes a
// WinZip input three times slower. A small quarantine still catches a use
// after free of anything freed recently. (ASAN_OPTIONS given by the caller
// win over these defaults.)
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=4";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvik::fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    switch (in.byte() % 3) {
        case 0:
            sevenz_aes(in);
            break;
        case 1:
            winzip_aes(in);
            break;
        default:
            zipcrypto(in);
            break;
    }
    return 0;
}
