// The standard filters of RAR 2.9 data. RAR 3 and 4 ship each filter as a
// small program for RAR's virtual machine; every RAR writer uses the same
// six programs, so a program is recognised by its length and CRC-32 and
// run as the native transform it stands for. Any other program is refused.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvik::rarlz {

enum class RarFilter { None, E8, E8E9, Itanium, Delta, Rgb, Audio };

// The filter's working memory: a block is copied in at offset 0 and the
// result read back from where `run_filter` says.
inline constexpr std::uint32_t kFilterMemory = 0x40000;

// Which standard filter a program is, or None.
RarFilter identify_filter(const std::uint8_t* code, std::size_t size);

// Runs `f` over mem[0, size) (mem holds kFilterMemory + 4 bytes). `r` are
// the program's seven start registers, `file_offset` the block's position
// in the entry. Answers the result's offset in mem (its size is `size`), or
// -1 for parameters the filter refuses.
long run_filter(RarFilter f, std::uint8_t* mem, std::uint32_t size, const std::uint32_t* r,
                std::uint32_t file_offset);

}  // namespace sorvik::rarlz
