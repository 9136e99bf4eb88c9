// The gb18030 decoder follows the WHATWG algorithm step by step. No Debian
// library serves here: iconv and ICU implement older or different mapping
// tables (ICU differs on the 2022 two-byte mappings and on the byte 0x80),
// while names in archives must decode exactly as browsers decode them.
#include "engine/text/gbk.h"

#include <algorithm>
#include <cstdint>

#include "engine/common/utf8.h"
#include "engine/text/gb18030_tables.h"

namespace sorvik::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point of a four-byte pointer, or 0 when there is none.
char32_t ranges_code_point(std::uint32_t pointer) {
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
    if (pointer >= 189000) return static_cast<char32_t>(0x10000 + pointer - 189000);
    if (pointer == 7457) return 0xE7C7;
    const auto* end = kGb18030Ranges + kGb18030RangeCount;
    const auto* it =
        std::upper_bound(kGb18030Ranges, end, pointer,
                         [](std::uint32_t p, const Gb18030Range& r) { return p < r.pointer; });
    --it;  // the first range starts at pointer 0
    return static_cast<char32_t>(it->code_point + (pointer - it->pointer));
}

bool in(unsigned b, unsigned lo, unsigned hi) {
    return b >= lo && b <= hi;
}

// UTF-16 decoder of the standard; big_endian selects the byte order.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    char32_t lead_surrogate = 0;
    std::size_t i = 0;
    while (i + 1 < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        const char32_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
        if (lead_surrogate != 0) {
            const char32_t lead = lead_surrogate;
            lead_surrogate = 0;
            if (in(unit, 0xDC00, 0xDFFF)) {
                append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                i += 2;
            } else {
                append_utf8(out, kReplacement);  // the unit is read again
            }
            continue;
        }
        i += 2;
        if (in(unit, 0xD800, 0xDBFF)) {
            lead_surrogate = unit;
        } else if (in(unit, 0xDC00, 0xDFFF)) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    // An odd byte left over and a pending lead surrogate end in one error.
    if (i < bytes.size() || lead_surrogate != 0) append_utf8(out, kReplacement);
    return out;
}

}  // namespace

std::string decode_gb18030(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const unsigned b = at(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (b == 0x80) {
            append_utf8(out, 0x20AC);
            ++i;
            continue;
        }
        if (b == 0xFF) {
            append_utf8(out, kReplacement);
            ++i;
            continue;
        }
        // b is a lead byte 0x81..0xFE.
        if (i + 1 >= n) {  // end of input inside a sequence
            append_utf8(out, kReplacement);
            break;
        }
        const unsigned b2 = at(i + 1);
        if (in(b2, 0x30, 0x39)) {
            // Four-byte sequence: lead, digit, byte 0x81..0xFE, digit.
            if (i + 2 >= n) {
                append_utf8(out, kReplacement);
                break;
            }
            const unsigned b3 = at(i + 2);
            if (!in(b3, 0x81, 0xFE)) {
                // The second and third bytes are read again.
                append_utf8(out, kReplacement);
                i += 1;
                continue;
            }
            if (i + 3 >= n) {
                append_utf8(out, kReplacement);
                break;
            }
            const unsigned b4 = at(i + 3);
            if (!in(b4, 0x30, 0x39)) {
                append_utf8(out, kReplacement);
                i += 1;
                continue;
            }
            const std::uint32_t pointer =
                (((b - 0x81) * 10 + (b2 - 0x30)) * 126 + (b3 - 0x81)) * 10 + (b4 - 0x30);
            const char32_t cp = ranges_code_point(pointer);
            append_utf8(out, cp != 0 ? cp : kReplacement);
            i += 4;
            continue;
        }
        // Two-byte sequence.
        if (in(b2, 0x40, 0x7E) || in(b2, 0x80, 0xFE)) {
            const unsigned offset = b2 < 0x7F ? 0x40 : 0x41;
            const std::size_t pointer = (b - 0x81) * 190 + (b2 - offset);
            const char32_t cp = kGb18030Index[pointer];
            if (cp != 0) {
                append_utf8(out, cp);
                i += 2;
                continue;
            }
        }
        // Error: an ASCII trail byte is read again as itself.
        append_utf8(out, kReplacement);
        i += b2 < 0x80 ? 1 : 2;
    }
    return out;
}

std::string decode_gbk(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        return to_valid_utf8(bytes.substr(3));
    }
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
        return decode_utf16(bytes.substr(2), false);
    }
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
        return decode_utf16(bytes.substr(2), true);
    }
    return decode_gb18030(bytes);
}

}  // namespace sorvik::text
