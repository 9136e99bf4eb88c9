// Legacy-text decoding for archive entry names: the WHATWG Encoding
// Standard's GBK decoder (which is its gb18030 decoder), run through the
// standard's decode algorithm with BOM sniffing.
#pragma once

#include <string>
#include <string_view>

namespace sorvik::text {

// The gb18030 decoder alone: bytes to UTF-8, U+FFFD for each error.
std::string decode_gb18030(std::string_view bytes);

// The standard's "decode" with the GBK encoding as fallback: a leading
// EF BB BF selects UTF-8, FF FE UTF-16LE, FE FF UTF-16BE (the BOM is
// dropped); anything else is decoded as GBK. Errors become U+FFFD.
std::string decode_gbk(std::string_view bytes);

}  // namespace sorvik::text
