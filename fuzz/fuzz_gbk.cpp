// The GBK (gb18030) name decoder, the UTF-8 repair and the NFC step on
// arbitrary bytes: every result is valid UTF-8, ASCII decodes to itself,
// valid UTF-8 is kept by the repair, and NFC is idempotent.
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/common/utf8.h"
#include "engine/names/entry_names.h"
#include "engine/text/gbk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const std::string gb = sorvik::text::decode_gb18030(in);
    if (!sorvik::is_valid_utf8(gb)) std::abort();
    const std::string gbk = sorvik::text::decode_gbk(in);
    if (!sorvik::is_valid_utf8(gbk)) std::abort();

    bool ascii = true;
    for (unsigned char c : in) ascii = ascii && c < 0x80;
    if (ascii && gb != in) std::abort();  // ASCII decodes to itself

    const std::string nfc = sorvik::normalize_entry_name(in);
    if (!sorvik::is_valid_utf8(nfc)) std::abort();
    if (sorvik::normalize_entry_name(nfc) != nfc) std::abort();
    if (sorvik::normalize_entry_name(gbk) !=
        sorvik::normalize_entry_name(sorvik::normalize_entry_name(gbk)))
        std::abort();

    const std::string repaired = sorvik::to_valid_utf8(in);
    if (!sorvik::is_valid_utf8(repaired)) std::abort();
    if (sorvik::is_valid_utf8(in) && repaired != in) std::abort();
    return 0;
}
