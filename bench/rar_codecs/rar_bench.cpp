// Decodes the file entries of a RAR 3/4 archive (one volume, unencrypted)
// with the RAR 2.9 / 2.0 decoders, in memory, and prints the best thread CPU
// time over RUNS runs, or writes the decoded entries out (to make the
// peer's archive of the same content).
//
//   rar_bench time ARCHIVE [RUNS]     -> "<cpu seconds> <unpacked bytes>"
//   rar_bench unpack ARCHIVE OUT      -> the entries' bytes, one after another
//   rar_bench ppmd 7Z ORDER MEM_MIB SIZE [RUNS]
//                                     -> the same for the PPMd H model the RAR
//                                        decoder shares with 7z, on the packed
//                                        stream of a one-entry 7z archive
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/codec/ppmd7_decoder.h"
#include "engine/codec/rar_lz_decoder.h"

namespace {

struct Entry {
    int version;
    bool solid;
    std::uint64_t size;
    std::uint32_t crc;
    std::string packed;
};

unsigned u16(const std::string& a, std::size_t p) {
    return static_cast<unsigned char>(a[p]) | static_cast<unsigned char>(a[p + 1]) << 8;
}
std::uint32_t u32(const std::string& a, std::size_t p) {
    return u16(a, p) | std::uint32_t{u16(a, p + 2)} << 16;
}

std::vector<Entry> walk(const std::string& a) {
    std::vector<Entry> out;
    std::size_t p = a.find("Rar!\x1a\x07\x00", 0, 7);
    if (p == std::string::npos) return out;
    for (p += 7; p + 7 <= a.size();) {
        const unsigned type = static_cast<unsigned char>(a[p + 2]);
        const unsigned flags = u16(a, p + 3);
        const unsigned head = u16(a, p + 5);
        if (head < 7) break;
        std::uint64_t data = 0;
        if (type == 0x74) {
            data = u32(a, p + 7);
            Entry e{a[p + 24], (flags & 0x10) != 0, u32(a, p + 11), u32(a, p + 16), {}};
            if (flags & 0x100) {
                data |= std::uint64_t{u32(a, p + 32)} << 32;
                e.size |= std::uint64_t{u32(a, p + 36)} << 32;
            }
            const bool dir = (flags & 0xE0) == 0xE0;
            if (!dir && !(flags & 0x04) && static_cast<unsigned char>(a[p + 25]) != 0x30) {
                e.packed = a.substr(p + head, data);
                out.push_back(std::move(e));
            }
        } else if (flags & 0x8000) {
            data = u32(a, p + 7);
        }
        p += head + data;
    }
    return out;
}

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Decodes every entry; `sink` sees the bytes. False on a failure or a CRC mismatch.
template <class Sink>
bool decode_all(const std::vector<Entry>& entries, Sink&& sink) {
    std::unique_ptr<sorvik::RarLzDecoder> dec;
    int version = 0;
    sorvik::CancelFlag cancel;
    for (const Entry& e : entries) {
        if (!dec || version != e.version) {
            auto r = sorvik::RarLzDecoder::create(e.version, 4 << 20);
            if (!r) return false;
            dec = std::move(*r);
            version = e.version;
        }
        std::size_t pos = 0;
        uLong crc = crc32(0, nullptr, 0);
        auto st = dec->decode(
            [&](unsigned char* buf, std::size_t n) -> sorvik::Result<std::size_t> {
                const std::size_t k = std::min(n, e.packed.size() - pos);
                std::memcpy(buf, e.packed.data() + pos, k);
                pos += k;
                return k;
            },
            e.size, e.solid,
            [&](const unsigned char* b, std::size_t n) -> sorvik::Status {
                crc = crc32(crc, b, static_cast<uInt>(n));
                sink(b, n);
                return {};
            },
            cancel);
        if (!st || crc != e.crc) return false;
    }
    return true;
}

}  // namespace

// The packed stream of a one-folder 7z archive sits between the 32-byte
// start header and the header whose offset that start header gives.
int ppmd(const std::string& archive, unsigned order, std::uint32_t mem_mib, std::uint64_t size,
         int runs) {
    std::uint64_t next = 0;
    for (int i = 7; i >= 0; --i) next = next << 8 | static_cast<unsigned char>(archive[12 + i]);
    const std::string packed = archive.substr(32, next);
    const std::uint32_t mem = mem_mib << 20;
    const unsigned char props[5] = {
        static_cast<unsigned char>(order), static_cast<unsigned char>(mem),
        static_cast<unsigned char>(mem >> 8), static_cast<unsigned char>(mem >> 16),
        static_cast<unsigned char>(mem >> 24)};
    double best = 1e30;
    std::vector<unsigned char> buf(1 << 16);
    for (int r = 0; r < runs; ++r) {
        const double t0 = cpu_now();
        std::size_t pos = 0;
        auto dec = sorvik::codec::Ppmd7Decoder::create(
            props, 5, size, [&](unsigned char* b, std::size_t cap) -> sorvik::Result<std::size_t> {
                const std::size_t k = std::min(cap, packed.size() - pos);
                std::memcpy(b, packed.data() + pos, k);
                pos += k;
                return k;
            });
        if (!dec) return 1;
        std::uint64_t got = 0;
        for (;;) {
            auto n = (*dec)->read(buf.data(), buf.size());
            if (!n) return 1;
            if (*n == 0) break;
            got += *n;
        }
        if (got != size) return 1;
        best = std::min(best, cpu_now() - t0);
    }
    std::printf("%.4f %llu\n", best, static_cast<unsigned long long>(size));
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::ifstream f(argv[2], std::ios::binary);
    const std::string archive((std::istreambuf_iterator<char>(f)), {});
    if (std::strcmp(argv[1], "ppmd") == 0 && argc >= 6) {
        return ppmd(archive, static_cast<unsigned>(std::atoi(argv[3])),
                    static_cast<std::uint32_t>(std::atoi(argv[4])),
                    std::strtoull(argv[5], nullptr, 10), argc >= 7 ? std::atoi(argv[6]) : 3);
    }
    const auto entries = walk(archive);
    if (entries.empty()) return 2;
    if (std::strcmp(argv[1], "unpack") == 0 && argc >= 4) {
        std::FILE* out = std::fopen(argv[3], "wb");
        if (!out) return 1;
        const bool ok = decode_all(
            entries, [&](const unsigned char* b, std::size_t n) { std::fwrite(b, 1, n, out); });
        std::fclose(out);
        return ok ? 0 : 1;
    }
    const int runs = argc >= 4 ? std::atoi(argv[3]) : 3;
    double best = 1e30;
    std::uint64_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        bytes = 0;
        const double t0 = cpu_now();
        if (!decode_all(entries, [&](const unsigned char*, std::size_t n) { bytes += n; })) {
            std::fprintf(stderr, "decoding failed\n");
            return 1;
        }
        best = std::min(best, cpu_now() - t0);
    }
    std::printf("%.4f %llu\n", best, static_cast<unsigned long long>(bytes));
    return 0;
}
