// The PPMd variant I decoder on arbitrary bytes. Input: a mode byte, a
// memory byte, 2 bytes of output size (modulo 8193), then the coded stream.
// Mode bit 7 set: the stream is a ZIP entry's data (its own 2-byte header
// first; headers stating more than 1 MiB are skipped). Otherwise the model
// is order 2 + (mode & 15) % 15, restore method bit 4, in 4..64 KiB of
// memory (the memory byte), so that it fills up and starts over or is cut
// down within a few KiB of output. The stream is decoded twice, in one
// piece and in small input and output pieces chosen by the size bytes; both
// runs must agree byte for byte and on success or failure, and neither may
// write past what it was given.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/codec/ppmd8_decoder.h"

namespace {

using sorvik::codec::Ppmd8Decoder;

struct Run {
    std::string out;
    bool failed = false;
};

Run decode(const Ppmd8Decoder::Params* params, std::uint64_t out_size, const std::uint8_t* data,
           std::size_t size, std::size_t in_piece, std::size_t out_piece) {
    std::size_t pos = 0;
    Run r;
    Ppmd8Decoder::Source source = [&](unsigned char* buf,
                                      std::size_t cap) -> sorvik::Result<std::size_t> {
        const std::size_t n = std::min({cap, in_piece, size - pos});
        std::memcpy(buf, data + pos, n);
        pos += n;
        return n;
    };
    auto dec = params != nullptr ? Ppmd8Decoder::create(*params, out_size, std::move(source))
                                 : Ppmd8Decoder::create_zip(out_size, std::move(source));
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
    if (size < 4) return 0;
    const unsigned mode = data[0];
    Ppmd8Decoder::Params params;
    params.order = 2 + (mode & 15) % 15;
    params.restore = (mode >> 4) & 1;
    params.memory = (4 + data[1] % 61) << 10;
    // Outputs up to 8 KiB keep runs quick.
    const std::uint64_t out_size = (data[2] | static_cast<std::uint64_t>(data[3]) << 8) % 8193;
    const std::size_t in_piece = 1 + data[2] % 17;
    const std::size_t out_piece = 1 + data[3] % 29;
    data += 4;
    size -= 4;
    const bool zip = (mode & 0x80) != 0;
    if (zip && size >= 2) {
        auto header =
            Ppmd8Decoder::parse_zip_header(static_cast<std::uint16_t>(data[0] | data[1] << 8));
        if (header && header->memory > (1u << 20)) return 0;
    }
    const Ppmd8Decoder::Params* p = zip ? nullptr : &params;
    Run whole = decode(p, out_size, data, size, size + 1, 1 << 16);
    Run pieces = decode(p, out_size, data, size, in_piece, out_piece);
    if (whole.failed != pieces.failed) std::abort();
    // A failing run keeps what it handed out before the failing call.
    const std::size_t common = std::min(whole.out.size(), pieces.out.size());
    if (whole.out.compare(0, common, pieces.out, 0, common) != 0) std::abort();
    return 0;
}
