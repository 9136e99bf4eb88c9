// Reading one ZIP entry's data: local header, decryption, decompression and
// the final checks (CRC, WinZip AES authentication code).
#pragma once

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

struct OpenFailure {
    bool wrong_password = false;
    std::string reason;
};

// Takes the entry for reading: checks its local header, that its method and
// cipher are supported, and the password against the cipher's check value.
// `password` is ignored for unencrypted entries; for encrypted ones an empty
// `password` (null when none was given) is ignored for unencrypted entries;
// an encrypted entry without one fails as a wrong password.
std::unique_ptr<EntryReader> open_entry(File& file, std::uint64_t file_size,
                                        std::uint64_t base_offset, const ZipEntry& entry,
                                        const std::string* password, OpenFailure& failure);

// The reason for a method no decoder here handles, or nothing.
std::optional<std::string> unsupported_method(const ZipEntry& entry);

}  // namespace sorvik::zip
