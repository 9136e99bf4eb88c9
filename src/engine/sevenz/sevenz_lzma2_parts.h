// LZMA2 streams that restart their dictionary along the way decode on two
// threads.
//
// 7-Zip packing on more than two threads cuts a big LZMA2 stream into blocks
// of four dictionaries, each beginning with a dictionary reset, and `7zz x`
// decodes those blocks at once. One liblzma decoder would take the whole
// stream on one core. Here the chunk headers are read first (each carries
// its sizes, so this reads a few bytes per chunk), the stream is cut at its
// resets into parts, and two threads decode the parts in order: the part
// being read and the one after it. The next part's bytes wait in memory up
// to a small budget and past it in an unlinked temporary file, so memory
// grows by a second dictionary and a few MiB however large the parts are.
// Where no temporary file can be made, the next part's decoder waits for
// the reader instead (one core, as with a single part).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/sevenz/sevenz_coders.h"

namespace sorvik::sevenz {

struct Lzma2PartLimits {
    std::uint64_t min_size = 4 << 20;              // smaller streams decode on one thread
    std::size_t live_bytes = 2 << 20;              // decoded ahead of the reader in its part
    std::size_t ahead_memory = 2 << 20;            // of the next part in memory, then the file
    std::size_t max_parts = std::size_t{1} << 16;  // later resets are not cut at
    bool spill_file = true;  // false: the next part waits once its memory is full
    // A second decoder costs a second dictionary: up to 7-Zip's -mx9 one.
    std::uint64_t max_dictionary = 64 << 20;
    // The next part goes to the spill file only up to this size (7-Zip's
    // blocks are four dictionaries); a bigger one waits for the reader.
    std::uint64_t max_spill = 1ull << 30;
    // A stream whose second part does not begin this early decodes on one
    // thread, without its headers being read any further.
    std::uint64_t probe = 1ull << 30;
};

// The decoder of an LZMA2 coder (`spec`) whose input, `input_size` bytes,
// `open_input` opens at any offset, decoding its parts on two threads; null
// when the stream is better decoded as usual: under `min_size`, a larger
// dictionary than `max_dictionary`, no second part within `probe` bytes, a
// first chunk without a reset (the usual decoder reports that, and the
// wrong password that made it), or another stream of the process already
// decoding this way.
InStreamPtr make_lzma2_parts(RangeOpener open_input, std::uint64_t input_size,
                             const CoderSpec& spec, const Lzma2PartLimits& limits = {});

}  // namespace sorvik::sevenz
