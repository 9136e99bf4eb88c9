// The body of the RAR 2.0 and RAR 2.9 decoder targets. Input: one options
// byte (bits 0-2 the window, 64 KiB << n; bit 3 a second, solid entry),
// two little-endian 16-bit unpacked sizes, a 16-bit length of the first
// entry's packed data, then the packed data of both entries. Each input is
// decoded twice, whole and in small pieces chosen by the options; both runs
// must agree on bytes and on success, write exactly the stated sizes when
// they succeed, and fail with an error code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/codec/rar_lz_decoder.h"

namespace rar_lz_fuzz {

struct Run {
    std::string out[2];
    bool ok[2] = {false, false};
};

inline Run decode(int version, const std::uint8_t* data, std::size_t size, std::size_t piece) {
    Run r;
    const unsigned opts = data[0];
    const std::size_t window = std::size_t{65536} << ((opts & 7) % 7);
    const bool second = (opts & 8) != 0;
    const std::uint64_t sizes[2] = {static_cast<std::uint64_t>(data[1] | data[2] << 8),
                                    static_cast<std::uint64_t>(data[3] | data[4] << 8)};
    const std::size_t first_len = std::min<std::size_t>(data[5] | data[6] << 8, size - 7);
    data += 7;
    size -= 7;
    // PPMd models up to 16 MiB keep runs quick; larger ones fail as too large.
    auto dec = sorvik::RarLzDecoder::create(version, window, 16u << 20);
    if (!dec) std::abort();
    sorvik::CancelFlag cancel;
    for (int e = 0; e < (second ? 2 : 1); ++e) {
        const std::uint8_t* p = e == 0 ? data : data + first_len;
        const std::size_t n = e == 0 ? first_len : size - first_len;
        std::size_t pos = 0;
        auto st = (*dec)->decode(
            [&](unsigned char* buf, std::size_t cap) -> sorvik::Result<std::size_t> {
                const std::size_t k = std::min({cap, piece, n - pos});
                std::memcpy(buf, p + pos, k);
                pos += k;
                return k;
            },
            sizes[e], e == 1,
            [&](const unsigned char* b, std::size_t k) -> sorvik::Status {
                r.out[e].append(reinterpret_cast<const char*>(b), k);
                if (r.out[e].size() > sizes[e]) std::abort();
                return {};
            },
            cancel);
        r.ok[e] = st.ok();
        if (!st) {
            if (st.error().code == sorvik::ErrorCode::Unspecified) std::abort();
        } else if (r.out[e].size() != sizes[e]) {
            std::abort();
        }
    }
    return r;
}

inline int run(int version, const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    const Run whole = decode(version, data, size, size + 1);
    const Run pieces = decode(version, data, size, 1 + (data[0] >> 4) * 3);
    for (int e = 0; e < 2; ++e) {
        if (whole.ok[e] != pieces.ok[e]) std::abort();
        if (whole.ok[e] && whole.out[e] != pieces.out[e]) std::abort();
    }
    return 0;
}

}  // namespace rar_lz_fuzz
