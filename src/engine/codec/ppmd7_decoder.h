// PPMd variant H decoder with 7z's range coder (7z method 03 04 01).
//
// No Debian library decodes PPMd, so this small decoder is our own, kept
// apart from the 7z container and written to survive any input: every
// malformed stream ends in an error value, never in a read or write outside
// its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/common/result.h"

namespace sorvik::codec {

class Ppmd7Decoder {
public:
    // Supplies compressed input: fills up to `cap` bytes of `buf` and answers
    // the count, 0 at the end of the input.
    using Source = std::function<Result<std::size_t>(unsigned char* buf, std::size_t cap)>;

    // `props` are the coder's 5 property bytes (model order, then the memory
    // size as 32-bit little-endian); `out_size` the decoded size the folder
    // states. Fails for properties out of range (order 2..64, memory within
    // the limit the caller allows).
    static Result<std::unique_ptr<Ppmd7Decoder>> create(const unsigned char* props,
                                                        std::size_t props_size,
                                                        std::uint64_t out_size, Source source,
                                                        std::uint32_t max_memory = 1u << 30);
    virtual ~Ppmd7Decoder() = default;

    // Decodes up to `cap` bytes into `out`; 0 once `out_size` bytes came out.
    // Damaged or truncated input fails (a Damaged error).
    virtual Result<std::size_t> read(unsigned char* out, std::size_t cap) = 0;
};

// The same model as RAR 2.9 stores it in its PPM blocks: RAR's own range
// coder over bytes the caller's stream hands out one at a time, and a model
// that lives on across blocks and solid entries until the data starts a new
// one.
class PpmdRarModel {
public:
    class ByteInput {
    public:
        // The next byte of the stream; past its end, 0 (the caller notes it).
        virtual unsigned next_byte() = 0;

    protected:
        ~ByteInput() = default;
    };

    PpmdRarModel();
    ~PpmdRarModel();
    PpmdRarModel(const PpmdRarModel&) = delete;
    PpmdRarModel& operator=(const PpmdRarModel&) = delete;

    // A fresh model of `order` (2..64) in `memory` bytes; CorruptData for
    // values out of range, OutOfMemory.
    Status restart(unsigned order, std::uint32_t memory);
    bool ready() const;
    void drop();
    // Starts the range coder on the stream: reads its four first bytes.
    void start(ByteInput& in);
    // The next byte, or -1 for data no encoder writes.
    int decode(ByteInput& in);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sorvik::codec
