// Decoders for the data of RAR 1.5-4.x archives: the RAR 2.9 format that
// RAR 3 and 4 write (LZ, PPMd variant H and the standard filters), and the
// RAR 2.0 format (LZ and its audio mode, unpack versions 20 and 26).
//
// No Debian library decodes these, so they are our own, written to survive
// any input: damaged data ends in an error value, never in a read or write
// outside a buffer, and memory is bounded by the window the header states
// (at most 4 MiB) plus, for PPMd, the model size the data asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/common/result.h"
#include "engine/common/task_context.h"

namespace sorvik {

// Fills up to `n` bytes of `buf` with packed data and answers the count;
// 0 at the end of the entry's packed data.
using RarPackedSource = std::function<Result<std::size_t>(unsigned char* buf, std::size_t n)>;
// Takes the next `n` unpacked bytes.
using RarUnpackedSink = std::function<Status(const unsigned char* data, std::size_t n)>;

class RarLzDecoder {
public:
    // `version`: the entry header's unpack version (20, 26 or 29; 15 is not
    // read); `window_size` from the header, at most 4 MiB. Fails with
    // UnsupportedMethod or LimitExceeded. `max_ppmd_memory` bounds the PPMd
    // model a RAR 2.9 stream may ask for (the format allows 256 MiB); a
    // larger one fails that entry with LimitExceeded.
    static Result<std::unique_ptr<RarLzDecoder>> create(
        int version, std::size_t window_size, std::size_t max_ppmd_memory = kMaxPpmdMemory);
    static constexpr std::size_t kMaxPpmdMemory = std::size_t{256} << 20;
    virtual ~RarLzDecoder() = default;

    // Decodes one entry, exactly `unpacked_size` bytes to `out`. `solid`:
    // continue with the previous entry's window and tables. Failures are
    // CorruptData, Truncated, UnsupportedMethod (a filter program that is not
    // one of the standard ones), LimitExceeded, or whatever `in` or `out`
    // answer. After a failure a solid continuation fails too.
    virtual Status decode(const RarPackedSource& in, std::uint64_t unpacked_size, bool solid,
                          const RarUnpackedSink& out, const CancelFlag& cancel) = 0;
};

}  // namespace sorvik
