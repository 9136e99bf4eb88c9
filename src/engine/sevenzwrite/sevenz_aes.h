// 7-Zip's AES-256 coder (id 06F10701) for writing: the key derivation (the
// SHA-256 of 2^NumCyclesPower copies of salt + password in UTF-16LE + an
// 8-byte little-endian counter) and AES-256-CBC over a block's packed bytes,
// zero-padded to the 16-byte cipher block (the unpadded size is the coder's
// output size in the folder, so the padding is never read as data).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/common/result.h"

namespace sorvik {

inline constexpr unsigned kSevenZipAesCycles = 19;
inline constexpr unsigned char kSevenZipAesId[4] = {0x06, 0xF1, 0x07, 0x01};

// The key from a password (UTF-8, converted to UTF-16LE as 7-Zip does).
// UTF-8 to UTF-16LE without a terminator; invalid sequences become U+FFFD.
// 7z stores names and derives keys from passwords in this form.
std::vector<unsigned char> utf16le(std::string_view text);

std::array<unsigned char, 32> sevenz_aes_key(std::string_view password, const unsigned char* salt,
                                             std::size_t salt_size, unsigned cycles_power);

// The derived key and salt of one archive: the costly derivation runs once,
// each block then gets its own random IV.
class SevenZipAesKey {
public:
    // Draws a 16-byte random salt and derives the key.
    static Result<SevenZipAesKey> create(std::string_view password);
    ~SevenZipAesKey();
    SevenZipAesKey(SevenZipAesKey&&) noexcept;
    SevenZipAesKey& operator=(SevenZipAesKey&&) noexcept;

    const unsigned char* key() const { return key_.data(); }
    const std::array<unsigned char, 16>& salt() const { return salt_; }

private:
    SevenZipAesKey() = default;
    std::array<unsigned char, 32> key_{};
    std::array<unsigned char, 16> salt_{};
};

// Encrypts one block: bytes in, ciphertext out through the sink as whole
// cipher blocks; finish() pads the tail with zeros.
class SevenZipAesEncryptor {
public:
    using Sink = std::function<Status(const unsigned char* data, std::size_t n)>;

    // A fresh random IV for this block.
    static Result<std::unique_ptr<SevenZipAesEncryptor>> create(const SevenZipAesKey& key);
    ~SevenZipAesEncryptor();
    SevenZipAesEncryptor(const SevenZipAesEncryptor&) = delete;
    SevenZipAesEncryptor& operator=(const SevenZipAesEncryptor&) = delete;

    Status encrypt(const unsigned char* data, std::size_t n, const Sink& sink);
    Status finish(const Sink& sink);

    // The coder's properties: cycles, salt and IV sizes, salt, IV.
    const std::vector<unsigned char>& properties() const { return props_; }

private:
    SevenZipAesEncryptor() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<unsigned char> props_;
    std::uint64_t fed_ = 0;
};

}  // namespace sorvik
