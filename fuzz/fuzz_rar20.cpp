// The RAR 2.0 decoder (LZ and audio blocks) on arbitrary bytes; see rar_lz_fuzz.h.
#include "rar_lz_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return rar_lz_fuzz::run(20, data, size);
}
