// PPMd variant I revision 1 decoder (Dmitry Shkarin's model with Subbotin's
// carry-less range coder), the coder of ZIP method 98.
//
// No Debian library decodes PPMd, so this small decoder is our own, written
// to survive any input: every malformed stream ends in an error value, never
// in a read or write outside its buffers. It lives beside the variant H
// decoder (ppmd7_decoder.h) but shares no code with it: variant I keeps its
// free blocks in another layout, glues and counts them differently, has its
// own range coder and, when its memory runs out, can cut the model down
// instead of starting over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/common/result.h"

namespace sorvik::codec {

class Ppmd8Decoder {
public:
    // Supplies compressed input: fills up to `cap` bytes of `buf` and answers
    // the count, 0 at the end of the input.
    using Source = std::function<Result<std::size_t>(unsigned char* buf, std::size_t cap)>;

    // What the model is built with.
    struct Params {
        unsigned order = 0;        // 2..16
        std::uint32_t memory = 0;  // bytes, kMinMemory..kMaxMemory
        unsigned restore = 0;      // when memory runs out: 0 start over, 1 cut the model down
    };
    // (The order-0 context must fit in 3/4 of the memory, the most a
    // cut-down leaves.)
    static constexpr std::uint32_t kMinMemory = 1u << 12;
    static constexpr std::uint32_t kMaxMemory = 256u << 20;

    // ZIP's 2-byte little-endian header in front of the coded stream: bits
    // 0-3 the order minus 1, bits 4-11 the memory in MiB minus 1, bits 12-15
    // the restore method. CorruptData for an order under 2 or a restore
    // method other than 0 and 1.
    static Result<Params> parse_zip_header(std::uint16_t header);

    // A decoder of `out_size` bytes. Fails for parameters out of range
    // (CorruptData) or when the model's memory cannot be had (OutOfMemory);
    // nothing is allocated for an empty output.
    static Result<std::unique_ptr<Ppmd8Decoder>> create(const Params& params,
                                                        std::uint64_t out_size, Source source);
    // The same for a ZIP entry's data: reads and checks the 2-byte header
    // from `source` first (a missing header is Truncated).
    static Result<std::unique_ptr<Ppmd8Decoder>> create_zip(std::uint64_t out_size, Source source);
    virtual ~Ppmd8Decoder() = default;

    // Decodes up to `cap` bytes into `out`; 0 once `out_size` bytes came out.
    // Whatever follows in the input (an end mark, padding) is not read.
    // Damaged or truncated input fails (a Damaged error).
    virtual Result<std::size_t> read(unsigned char* out, std::size_t cap) = 0;
};

}  // namespace sorvik::codec
