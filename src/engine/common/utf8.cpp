/*
 * Checks, repairs and encodes UTF-8. valid_sequence measures one well-formed sequence at a
 * position, or else the length of the invalid subpart there. is_valid_utf8 stops at the first
 * invalid subpart, while to_valid_utf8 copies valid sequences and replaces each invalid subpart
 * with one U+FFFD.
 */
#include "engine/common/utf8.h"

#include <cstdint>

namespace sorvik {

namespace {

// Length of the valid sequence starting at s[i], or 0 when invalid; *bad_len
// gets the length of the maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t* bad_len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    *bad_len = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // Tighter second-byte bounds: after E0 the byte must be at least A0, which excludes
        // overlong forms; after ED it must be at most 9F, which excludes surrogates.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        // After F0 the second byte must be at least 90, which excludes overlong forms; after F4 it
        // must be at most 8F, which keeps code points within U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // Input that ends mid-sequence replaces the bytes that are present, e.g. a trailing E2 82
        // has bad_len 2.
        if (i + k >= s.size()) {
            *bad_len = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        // The rejected byte is not counted in bad_len, so it is examined again as a possible
        // start: E2 41 gives one U+FFFD, then A.
        if (b < l || b > h) {
            *bad_len = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        std::size_t n = valid_sequence(bytes, i, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        std::size_t n = valid_sequence(bytes, i, &bad);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // Code points above U+FFFF take four bytes, e.g. U+1F600 gives F0 9F 98 80.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace sorvik
