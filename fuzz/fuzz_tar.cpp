// The tar-family reader on arbitrary bytes. The first byte picks the outer
// format (tar, gzip, bzip2, xz below 0x80, as the committed corpus has them;
// from 0x80 on the formats read through libarchive: Zstandard, ISO, CAB,
// CPIO, AR, RPM, XAR, LHA, .Z, LZ4, lzip), the rest is the file: the stream
// decoders, the sniff, the readers, single-stream extraction.
#include <iterator>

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
    static constexpr ArchiveFormat kMore[] = {
        ArchiveFormat::Zstd,     ArchiveFormat::Iso, ArchiveFormat::Cab, ArchiveFormat::Cpio,
        ArchiveFormat::Ar,       ArchiveFormat::Rpm, ArchiveFormat::Xar, ArchiveFormat::Lha,
        ArchiveFormat::Compress, ArchiveFormat::Lz4, ArchiveFormat::Lzip};
    const ArchiveFormat format =
        data[0] < 0x80 ? kFormats[data[0] % 4] : kMore[(data[0] - 0x80) % std::size(kMore)];
    const std::string path = sorvik::fuzz::write_input(data + 1, size - 1, "input.tar.gz");
    auto reader = sorvik::make_tar_reader(path, format);
    sorvik::fuzz::list_and_extract(*reader, sorvik::fuzz::cancel_point(data + 1, size - 1));
    return 0;
}
