// The BCJ2 decoder on arbitrary bytes. Input: 2 bytes of output size, then
// the lengths of the call, jump and selector streams (2 bytes each), those
// three streams, and the rest as the main stream. Decoded in one piece and in
// small pieces; both runs must agree, and no run may write past its buffer.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/codec/bcj2_decoder.h"

namespace {

struct Run {
    std::string out;
    bool failed = false;
};

struct Stream {
    const std::uint8_t* data;
    std::size_t size;
};

Run decode(const std::array<Stream, 4>& streams, std::uint64_t out_size, std::size_t in_piece,
           std::size_t out_piece) {
    std::array<std::size_t, 4> pos{};
    std::array<sorvik::codec::Bcj2Decoder::Source, 4> sources;
    for (std::size_t k = 0; k < 4; ++k) {
        sources[k] = [&, k](unsigned char* buf, std::size_t cap) -> sorvik::Result<std::size_t> {
            const std::size_t n = std::min({cap, in_piece, streams[k].size - pos[k]});
            std::memcpy(buf, streams[k].data + pos[k], n);
            pos[k] += n;
            return n;
        };
    }
    Run r;
    auto dec = sorvik::codec::Bcj2Decoder::create(std::move(sources), out_size);
    if (!dec) std::abort();
    std::vector<unsigned char> buf(out_piece + 16);
    for (;;) {
        std::memset(buf.data() + out_piece, 0xA5, 16);
        auto got = (*dec)->read(buf.data(), out_piece);
        if (!got) {
            if (got.message().empty() || got.kind() != sorvik::ErrorKind::Damaged) std::abort();
            r.failed = true;
            break;
        }
        if (*got > out_piece) std::abort();
        for (std::size_t i = 0; i < 16; ++i)
            if (buf[out_piece + i] != 0xA5) std::abort();
        if (*got == 0) break;
        r.out.append(reinterpret_cast<const char*>(buf.data()), *got);
        if (r.out.size() > out_size) std::abort();
    }
    if (!r.failed && r.out.size() != out_size) std::abort();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    const std::uint64_t out_size = data[0] | static_cast<std::uint64_t>(data[1]) << 8;
    std::array<Stream, 4> streams{};
    std::size_t at = 8;
    for (int k = 1; k < 4; ++k) {
        const std::size_t len =
            std::min<std::size_t>(data[2 * k] | std::size_t{data[2 * k + 1]} << 8, size - at);
        streams[k] = {data + at, len};
        at += len;
    }
    streams[0] = {data + at, size - at};
    Run whole = decode(streams, out_size, 1 << 20, 1 << 16);
    Run pieces = decode(streams, out_size, 1 + data[0] % 13, 1 + data[1] % 7);
    if (whole.failed != pieces.failed) std::abort();
    // A failing read hands out nothing, so failed runs may stop at different
    // points; what both produced must agree.
    const std::size_t common = std::min(whole.out.size(), pieces.out.size());
    if (whole.out.compare(0, common, pieces.out, 0, common) != 0) std::abort();
    if (!whole.failed && whole.out != pieces.out) std::abort();
    return 0;
}
