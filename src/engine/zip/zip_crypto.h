// The two ZIP ciphers: the traditional PKWARE stream cipher and WinZip AES
// (PBKDF2-HMAC-SHA1 key derivation, AES in WinZip's little-endian counter
// mode, HMAC-SHA1 authentication code). AES and the MACs come from OpenSSL's
// libcrypto; the PKWARE cipher is a few lines of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/common/result.h"

namespace sorvik::zip {

// Traditional PKWARE encryption.
class ZipCrypto {
public:
    static constexpr std::size_t kHeaderSize = 12;

    explicit ZipCrypto(std::string_view password);
    ~ZipCrypto();  // the keys are wiped
    ZipCrypto(const ZipCrypto&) = delete;
    ZipCrypto& operator=(const ZipCrypto&) = delete;
    // Decrypts the 12-byte encryption header and answers its last byte, the
    // check value to compare with the CRC's (or the time's) high byte.
    unsigned char decrypt_header(const unsigned char* header);
    void decrypt(unsigned char* data, std::size_t n);
    // Encrypts in place (the 12-byte header first, then the data).
    void encrypt(unsigned char* data, std::size_t n);

private:
    void update(unsigned char plain);
    unsigned char stream_byte() const;
    std::uint32_t k0_ = 0x12345678;
    std::uint32_t k1_ = 0x23456789;
    std::uint32_t k2_ = 0x34567890;
};

// WinZip AES decryption of one entry.
class WinZipAes {
public:
    static constexpr std::size_t kVerifierSize = 2;
    static constexpr std::size_t kMacSize = 10;
    static std::size_t salt_size(unsigned strength) { return 4 + 4 * strength; }

    ~WinZipAes();
    WinZipAes(const WinZipAes&) = delete;
    WinZipAes& operator=(const WinZipAes&) = delete;

    // Derives the keys from the password and salt. Answers nothing when the
    // password verifier does not match (a wrong password); fails on a
    // library error.
    static Result<std::unique_ptr<WinZipAes>> create(std::string_view password, unsigned strength,
                                                     const unsigned char* salt,
                                                     const unsigned char* verifier,
                                                     bool& wrong_password);
    // Authenticates then decrypts ciphertext in place.
    Status decrypt(unsigned char* data, std::size_t n);
    // True when the authentication code over all the ciphertext matches.
    Result<bool> verify(const unsigned char* mac);

private:
    WinZipAes() = default;
    struct Impl;
    Impl* impl_ = nullptr;
};

}  // namespace sorvik::zip
