// The RAR 2.9 decoder (LZ, PPMd, filters) on arbitrary bytes; see rar_lz_fuzz.h.
#include "rar_lz_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return rar_lz_fuzz::run(29, data, size);
}
