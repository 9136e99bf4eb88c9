// The RAR 5 LZ decoder on arbitrary bytes. The first byte picks the
// dictionary and whether a second, solid entry follows; the input is fed in
// pieces whose size the second byte picks, and the same data decoded in one
// piece must give the same bytes and the same success or failure.
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/rar/rar5_decoder.h"

namespace {

constexpr std::uint64_t kOutputCap = 1u << 20;

struct Run {
    std::string out;
    bool failed = false;
};

Run decode(const std::uint8_t* data, std::size_t size, std::size_t piece, unsigned mode) {
    sorvik::rar::Rar5Decoder dec;
    const std::uint64_t dict = std::uint64_t{128 * 1024} << (mode & 7);
    const std::uint64_t first = (mode & 0x10) ? sorvik::rar::kUnknownSize : kOutputCap / 2;
    Run r;
    std::size_t half = (mode & 0x20) ? size / 2 : size;
    for (int entry = 0; entry < ((mode & 0x20) ? 2 : 1); ++entry) {
        const std::uint8_t* p = entry == 0 ? data : data + half;
        const std::size_t n = entry == 0 ? half : size - half;
        std::size_t pos = 0;
        sorvik::rar::PackedSource in = [&](unsigned char* buf,
                                           std::size_t cap) -> sorvik::Result<std::size_t> {
            const std::size_t k = std::min({cap, piece, n - pos});
            std::memcpy(buf, p + pos, k);
            pos += k;
            return k;
        };
        sorvik::rar::UnpackedSink out = [&](const unsigned char* d,
                                            std::size_t k) -> sorvik::Status {
            if (r.out.size() + k > 2 * kOutputCap)
                return sorvik::fail(sorvik::ErrorCode::LimitExceeded);
            r.out.append(reinterpret_cast<const char*>(d), k);
            return {};
        };
        auto s = dec.decode(in, entry == 0 ? first : kOutputCap / 4, dict, entry == 1,
                            sorvik::rar::kUnknownSize, out, {});
        if (!s) {
            r.failed = true;
            break;
        }
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned mode = data[0];
    const std::size_t piece = 1 + data[1] * 97;
    Run a = decode(data + 2, size - 2, piece, mode);
    Run b = decode(data + 2, size - 2, size, mode);
    if (a.failed != b.failed || a.out != b.out) std::abort();
    return 0;
}
