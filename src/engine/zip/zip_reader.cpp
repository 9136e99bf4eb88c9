#include "engine/zip/zip_reader.h"

namespace sorvik {

Result<ReaderPtr> open_zip_reader(const std::string&) {
    return fail("打开 ZIP 失败: not supported yet");
}

std::string decode_zip_name(std::string_view stored) { return std::string(stored); }

}  // namespace sorvik
