/*
 * Picks the decoder for a RAR entry's unpack version after checking the window against the largest
 * one the headers can state.
 */
#include "engine/codec/rar_lz_decoder.h"

#include <string>

#include "engine/codec/rar_decoders.h"

namespace sorvik {

namespace {
// The largest dictionary RAR 1.5-4.x can state (header window bits 6).
constexpr std::size_t kMaxWindow = std::size_t{4} << 20;
}  // namespace

Result<std::unique_ptr<RarLzDecoder>> RarLzDecoder::create(int version, std::size_t window_size,
                                                           std::size_t max_ppmd_memory) {
    // A zero window is refused along with oversized ones.
    if (window_size == 0 || window_size > kMaxWindow) {
        return fail(ErrorCode::LimitExceeded).with_detail("RAR window size");
    }
    // Versions 20 and 26 share the RAR 2.0 decoder, and 29 and 36 the RAR 2.9 one. Any other
    // version fails as UnsupportedMethod named major.minor, so 15 reads "RAR 1.5".
    switch (version) {
        case 20:
        case 26:
            return rarlz::make_rar20(window_size);
        case 29:
        case 36:
            return rarlz::make_rar29(window_size, max_ppmd_memory);
        default: {
            Error e = fail(ErrorCode::UnsupportedMethod);
            e.method = "RAR " + std::to_string(version / 10) + "." + std::to_string(version % 10);
            return e;
        }
    }
}

}  // namespace sorvik
