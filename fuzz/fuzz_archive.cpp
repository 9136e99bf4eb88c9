// The whole way in for a file nobody vouches for: format detection by
// content, open_reader, list, extract.
#include "engine/detect/detect.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvik::fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = sorvik::fuzz::write_input(data, size, "input.bin");
    (void)sorvik::is_archive(path);
    auto reader = sorvik::open_reader(path);
    if (!reader) {
        if (reader.message().empty()) __builtin_trap();
        return 0;
    }
    sorvik::fuzz::list_and_extract(**reader, sorvik::fuzz::cancel_point(data, size));
    return 0;
}
