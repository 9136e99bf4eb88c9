// The RAR reader on arbitrary bytes (a single volume): list and extract,
// without a password and with one (encrypted headers and data are parsed
// and decrypted on the way).
#include "engine/rar/rar_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvik::fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = sorvik::fuzz::write_input(data, size, "input.rar");
    auto reader = sorvik::make_rar_reader(path);
    sorvik::fuzz::list_and_extract(*reader, sorvik::fuzz::cancel_point(data, size));
    auto with_password = sorvik::make_rar_reader(path, std::string("pw"));
    sorvik::fuzz::list_and_extract(*with_password, sorvik::fuzz::cancel_point(data, size));
    return 0;
}
