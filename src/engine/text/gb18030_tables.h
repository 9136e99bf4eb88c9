// Index tables of the WHATWG gb18030 decoder, generated into
// gb18030_tables.cpp by gen_gb18030_table.js.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvik::text {

// Two-byte index: code point by pointer (lead - 0x81) * 190 + (trail -
// offset); 0 where the standard has no code point.
inline constexpr std::size_t kGb18030IndexSize = 23940;
extern const std::uint16_t kGb18030Index[kGb18030IndexSize];

// Four-byte ranges: from `pointer` on, code points follow pointers one to one
// starting at `code_point`, up to the next range. Sorted by pointer.
struct Gb18030Range {
    std::uint32_t pointer;
    std::uint32_t code_point;
};
inline constexpr std::size_t kGb18030RangeCount = 208;
extern const Gb18030Range kGb18030Ranges[kGb18030RangeCount];

}  // namespace sorvik::text
