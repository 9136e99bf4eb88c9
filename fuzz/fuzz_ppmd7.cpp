// The PPMd decoder on arbitrary bytes. Input: 5 property bytes (order, then
// the memory size, refused above 1 MiB here), 2 bytes of output size (modulo 8193), then
// the coded stream. The stream is decoded twice, in one piece and in small
// input and output pieces chosen by the size bytes; both runs must agree
// byte for byte and on success or failure, and neither may write past what
// it was given.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/codec/ppmd7_decoder.h"

namespace {

struct Run {
    std::string out;
    bool failed = false;
};

Run decode(const std::uint8_t* props, std::uint64_t out_size, const std::uint8_t* data,
           std::size_t size, std::size_t in_piece, std::size_t out_piece) {
    std::size_t pos = 0;
    Run r;
    auto dec = sorvik::codec::Ppmd7Decoder::create(
        props, 5, out_size,
        [&](unsigned char* buf, std::size_t cap) -> sorvik::Result<std::size_t> {
            const std::size_t n = std::min({cap, in_piece, size - pos});
            std::memcpy(buf, data + pos, n);
            pos += n;
            return n;
        },
        1u << 20);
    if (!dec) {
        if (dec.message().empty()) std::abort();
        r.failed = true;
        return r;
    }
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
    if (size < 7) return 0;
    const std::uint8_t* props = data;
    // Outputs up to 8 KiB keep runs quick; the model still fills small
    // memories and starts over within that.
    const std::uint64_t out_size = (data[5] | static_cast<std::uint64_t>(data[6]) << 8) % 8193;
    const std::size_t in_piece = 1 + data[5] % 17;
    const std::size_t out_piece = 1 + data[6] % 29;
    data += 7;
    size -= 7;
    Run whole = decode(props, out_size, data, size, size + 1, 1 << 16);
    Run pieces = decode(props, out_size, data, size, in_piece, out_piece);
    if (whole.failed != pieces.failed) std::abort();
    const std::size_t common = std::min(whole.out.size(), pieces.out.size());
    if (whole.out.compare(0, common, pieces.out, 0, common) != 0) std::abort();
    return 0;
}
