// The decoders behind RarLzDecoder::create, one per format. Internal to the
// codec library.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/codec/rar_lz_decoder.h"

namespace sorvik::rarlz {

Result<std::unique_ptr<RarLzDecoder>> make_rar20(std::size_t window);
Result<std::unique_ptr<RarLzDecoder>> make_rar29(std::size_t window, std::size_t max_ppmd_memory);

}  // namespace sorvik::rarlz
