// Pulls the packed streams and the first folder's coders out of a simple 7z
// (header neither compressed nor encrypted: `7zz a -mhc=off`), so the coders
// can be tested on streams 7-Zip wrote before any 7z reader exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sorvik::test {

struct ProbeCoder {
    std::string id;  // method id bytes
    std::string props;
    unsigned in_count = 1;
    unsigned out_count = 1;
};

struct Probe {
    std::vector<std::string> packed;                        // packed streams in file order
    std::vector<ProbeCoder> coders;                         // the first folder
    std::vector<std::pair<unsigned, unsigned>> bind_pairs;  // (in index, out index)
    std::vector<unsigned> packed_in;          // folder in-stream index of each packed stream
    std::vector<std::uint64_t> unpack_sizes;  // per coder out-stream
    bool ok = false;
};

Probe probe_7z(const std::string& archive_bytes);

}  // namespace sorvik::test
