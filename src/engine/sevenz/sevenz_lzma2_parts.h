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
    std::uint64_t min_size = 4 << 20;    // smaller streams decode on one thread
    std::size_t live_bytes = 2 << 20;    // decoded ahead of the reader in its part
    std::size_t ahead_memory = 2 << 20;  // of the next part in memory, then the file
    std::size_t max_parts = std::size_t{1} << 16;
    bool spill_file = true;  // false: the next part waits once its memory is full
};

// The decoder of an LZMA2 coder (`spec`) whose input, `input_size` bytes,
// `open_input` opens at any offset, decoding its parts on two threads; null
// when the stream is better decoded as usual: under `min_size`, fewer than
// two parts, chunk headers that do not add up to the coder's size (the usual
// decoder then reports the damage where it is, or the wrong password that
// made them), or another stream of the process already decoding this way.
InStreamPtr make_lzma2_parts(RangeOpener open_input, std::uint64_t input_size,
                             const CoderSpec& spec, const Lzma2PartLimits& limits = {});

}  // namespace sorvik::sevenz
