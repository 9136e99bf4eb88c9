// The tar-family reader on arbitrary bytes. The first byte picks the outer
// format (tar, gzip, bzip2, xz), the rest is the file: the stream decoders,
// the sniff, the tar reader, single-stream extraction.
#include "engine/tar/tar_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvik::fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    using sorvik::ArchiveFormat;
    static constexpr ArchiveFormat kFormats[] = {ArchiveFormat::Tar, ArchiveFormat::Gzip,
                                                 ArchiveFormat::Bzip2, ArchiveFormat::Xz};
    const ArchiveFormat format = kFormats[data[0] % 4];
    const std::string path = sorvik::fuzz::write_input(data + 1, size - 1, "input.tar.gz");
    auto reader = sorvik::make_tar_reader(path, format);
    sorvik::fuzz::list_and_extract(*reader, sorvik::fuzz::cancel_point(data + 1, size - 1));
    return 0;
}
