// The ZIP reader on arbitrary bytes: open (central directory), list, extract.
#include "engine/zip/zip_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvik::fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = sorvik::fuzz::write_input(data, size, "input.zip");
    auto reader = sorvik::open_zip_reader(path);
    if (!reader) return 0;
    sorvik::fuzz::list_and_extract(**reader, sorvik::fuzz::cancel_point(data, size));
    return 0;
}
