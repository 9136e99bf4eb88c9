// WinZip AES-256 encryption of one ZIP entry (AE-2), as 7-Zip and WinZip
// write it: a 16-byte random salt, PBKDF2-HMAC-SHA1 with 1000 rounds giving
// the AES key, the authentication key and a 2-byte password verifier; the
// compressed data in AES-CTR with a little-endian counter starting at 1; a
// 10-byte HMAC-SHA1 over the ciphertext at the end. AE-2 stores CRC 0: the
// authentication code checks the data instead.
//
// The entry's bytes are: salt, verifier, ciphertext, authentication code.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "engine/common/result.h"

namespace sorvik {

class ZipAesEncryptor {
public:
    static constexpr std::size_t kSaltSize = 16;
    static constexpr std::size_t kVerifierSize = 2;
    static constexpr std::size_t kMacSize = 10;
    // Bytes the encryption adds to an entry's compressed size.
    static constexpr std::size_t kOverhead = kSaltSize + kVerifierSize + kMacSize;

    using Sink = std::function<Status(const unsigned char* data, std::size_t n)>;

    ~ZipAesEncryptor();
    ZipAesEncryptor(const ZipAesEncryptor&) = delete;
    ZipAesEncryptor& operator=(const ZipAesEncryptor&) = delete;

    // Draws a fresh salt and derives the keys; `prefix` receives the salt and
    // the verifier (the first 18 bytes of the entry's data).
    static Result<std::unique_ptr<ZipAesEncryptor>> create(std::string_view password,
                                                           unsigned char* prefix);

    // Encrypts and hands the ciphertext on.
    Status encrypt(const unsigned char* data, std::size_t n, const Sink& sink);
    // The authentication code over all the ciphertext.
    Status finish(unsigned char* mac);

private:
    ZipAesEncryptor() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sorvik
