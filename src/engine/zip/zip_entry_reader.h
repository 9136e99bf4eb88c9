// Reading one ZIP entry's data: local header, decryption, decompression and
// the final checks (CRC, WinZip AES authentication code).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/fs.h"
#include "engine/common/result.h"
#include "engine/zip/zip_directory.h"

namespace sorvik::zip {

// The text of the wrong- or missing-password failure.
inline constexpr const char* kWrongPasswordMessage = "该压缩包已加密,需要正确密码";

class EntryReader {
public:
    virtual ~EntryReader() = default;
    // Reads up to cap bytes of the entry's content; 0 once it has ended and
    // passed its checks. A failure is the reason text (corrupt data, "CRC
    // mismatch", a read error).
    virtual Result<std::size_t> read(unsigned char* out, std::size_t cap) = 0;
};

// Buffers kept from one entry to the next, so that small Deflate entries
// are decoded in one call with nothing allocated or cleared per entry.
class InflateScratch {
public:
    // At least n bytes of the packed (first) or plain (second) buffer.
    unsigned char* packed(std::size_t n) { return grow(packed_, packed_cap_, n); }
    unsigned char* plain(std::size_t n) { return grow(plain_, plain_cap_, n); }

private:
    static unsigned char* grow(std::unique_ptr<unsigned char[]>& buf, std::size_t& cap,
                               std::size_t n) {
        if (n > cap || !buf) {
            cap = std::max<std::size_t>(n, 64 * 1024);
            buf = std::make_unique_for_overwrite<unsigned char[]>(cap);
        }
        return buf.get();
    }
    std::unique_ptr<unsigned char[]> packed_;
    std::unique_ptr<unsigned char[]> plain_;
    std::size_t packed_cap_ = 0;
    std::size_t plain_cap_ = 0;
};

struct OpenFailure {
    bool wrong_password = false;
    std::string reason;  // the failure's internal words
    Error error;         // the failure, with its code (the entry's name left to the caller)
};

// Takes the entry for reading: checks its local header, that its method and
// cipher are supported, and the password against the cipher's check value.
// `password` is ignored for unencrypted entries; for encrypted ones an empty
// `password` (null when none was given) is ignored for unencrypted entries;
// an encrypted entry without one fails as a wrong password.
// `scratch`, when given, must outlive the reader.
std::unique_ptr<EntryReader> open_entry(File& file, std::uint64_t file_size,
                                        std::uint64_t base_offset, const ZipEntry& entry,
                                        const std::string* password, OpenFailure& failure,
                                        InflateScratch* scratch = nullptr);

// The failure for a method or cipher no decoder here handles, or nothing:
// UnsupportedMethod naming the method ("Implode", "method 97"), or
// UnsupportedFeature for a cipher.
std::optional<Error> unsupported_method(const ZipEntry& entry);

// The name of a ZIP compression method for messages: "LZMA", or "method N"
// for one without a common name.
std::string method_name(std::uint16_t method);

}  // namespace sorvik::zip
