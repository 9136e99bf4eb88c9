// The Enhanced Deflate decoder on arbitrary bytes. The stream is decoded
// twice, once in one piece and once fed and drained in small pieces chosen
// by the first two input bytes; both runs must agree byte for byte and on
// success or failure, and neither may write past what it was given.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/codec/deflate64.h"

namespace {

constexpr std::size_t kOutputCap = 256u << 10;

struct Run {
    std::string out;
    bool failed = false;
};

Run decode(const std::uint8_t* data, std::size_t size, std::size_t in_piece,
           std::size_t out_piece) {
    std::size_t pos = 0;
    sorvik::codec::Deflate64Decoder dec(
        [&](unsigned char* buf, std::size_t cap) -> sorvik::Result<std::size_t> {
            const std::size_t n = std::min({cap, in_piece, size - pos});
            std::memcpy(buf, data + pos, n);
            pos += n;
            return n;
        });
    Run r;
    std::vector<unsigned char> buf(out_piece + 16);
    while (r.out.size() < kOutputCap) {
        std::memset(buf.data() + out_piece, 0xA5, 16);
        auto got = dec.read(buf.data(), out_piece);
        if (!got) {
            if (got.message().empty()) std::abort();
            r.failed = true;
            break;
        }
        if (*got > out_piece) std::abort();
        for (std::size_t i = 0; i < 16; ++i)
            if (buf[out_piece + i] != 0xA5) std::abort();  // wrote past the caller's size
        if (*got == 0) {
            if (!dec.finished()) std::abort();
            break;
        }
        r.out.append(reinterpret_cast<const char*>(buf.data()), *got);
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t in_piece = 1 + data[0] % 64;
    const std::size_t out_piece = 1 + data[1] * 37u;
    data += 2;
    size -= 2;
    Run whole = decode(data, size, size + 1, 64u << 10);
    Run pieces = decode(data, size, in_piece, out_piece);
    const std::size_t common = std::min(whole.out.size(), pieces.out.size());
    if (whole.out.compare(0, common, pieces.out, 0, common) != 0) std::abort();
    // Runs stopped by the cap may stop at different points; others must agree.
    if (whole.out.size() < kOutputCap && pieces.out.size() < kOutputCap) {
        if (whole.failed != pieces.failed) std::abort();
        if (whole.out.size() != pieces.out.size() && !whole.failed) std::abort();
    }
    return 0;
}
