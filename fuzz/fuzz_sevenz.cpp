// The 7z reader on arbitrary bytes: list, extract.
#include "engine/sevenz/sevenz_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvik::fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = sorvik::fuzz::write_input(data, size, "input.7z");
    auto reader = sorvik::make_sevenz_reader(path);
    sorvik::fuzz::list_and_extract(*reader, sorvik::fuzz::cancel_point(data, size));
    return 0;
}
