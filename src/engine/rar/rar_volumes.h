// Finding the volumes of a multi-volume RAR archive beside its first volume,
// and reading the few header flags that tell whether a volume follows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sorvik::rar {

// What the main and end-of-archive headers of one RAR file say.
struct VolumeFlags {
    bool is_volume = false;    // the file is one volume of a set
    bool next_volume = false;  // its end header says another volume follows
    bool encrypted_headers = false;
};

// One RAR 4 file header: whether its data is stored (method 0x30, which
// libarchive copies without checking) and the CRC32 the header gives.
struct Rar4FileCheck {
    bool stored = false;
    std::uint32_t crc = 0;
};

// The file headers of a RAR 4 archive in order; empty for RAR 5 and for
// archives whose headers cannot be walked.
std::vector<Rar4FileCheck> rar4_file_checks(const std::string& path);

// Reads the flags from the file's headers (RAR 4 and RAR 5). Anything that
// cannot be parsed leaves the flags false.
VolumeFlags read_volume_flags(const std::string& path);

// The given file followed by the next volumes of its set that exist beside
// it, in order: `name.part1.rar`, `name.part2.rar`, ... (any digit count) or
// `name.rar`, `name.r00`, `name.r01`, ... The list stops before the first
// volume that is missing.
std::vector<std::string> volume_paths(const std::string& first);

}  // namespace sorvik::rar
