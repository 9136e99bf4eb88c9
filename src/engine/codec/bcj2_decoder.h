// BCJ2 decoder (7z method 03 03 01 1B): x86 branch conversion over four
// streams (main, call, jump, range-coded selector).
//
// No Debian library decodes BCJ2 (liblzma has the one-stream BCJ filters
// only), so this small decoder is our own, written to survive any input:
// malformed streams end in an error value, never in an access outside its
// buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/common/result.h"

namespace sorvik::codec {

class Bcj2Decoder {
public:
    // Supplies one input stream: fills up to `cap` bytes of `buf` and answers
    // the count, 0 at the end of that stream.
    using Source = std::function<Result<std::size_t>(unsigned char* buf, std::size_t cap)>;

    // Sources in 7z's order: [0] main, [1] call, [2] jump, [3] range coder.
    // `out_size` is the decoded size the folder states.
    static Result<std::unique_ptr<Bcj2Decoder>> create(std::array<Source, 4> sources,
                                                       std::uint64_t out_size);
    virtual ~Bcj2Decoder() = default;

    // Decodes up to `cap` bytes into `out`; 0 once `out_size` bytes came out.
    // Damaged or truncated input fails (a Damaged error).
    virtual Result<std::size_t> read(unsigned char* out, std::size_t cap) = 0;
};

}  // namespace sorvik::codec
