// Decodes one raw Deflate file with every route the Deflate unit has, and
// with libdeflate and plain zlib for comparison, and prints the speeds.
//
//   inflate_bench FILE.deflate DECODED_SIZE [RUNS]
//
// Every route decodes the same in-memory input; each is run RUNS times
// (default 5), interleaved so that load on the machine hits them alike, and
// the best time of each is kept: the thread's CPU time, which other work on
// a shared machine disturbs far less than the wall clock (shown too). Output
// checked by CRC-32 against zlib's.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/codec/inflate.h"

using namespace sorvik::codec;

namespace {

// Every route reads the same input from g_in and writes into the one shared g_out, so each route
// overwrites what the previous one left there. main first decodes with zlib to get the reference
// CRC. It then runs each route in turn on every pass, and checks each result before keeping its
// best times. The two CRC routes decode nothing: they hash whatever bytes the last decoding route
// left in g_out, and they hand their result back through crc_result.
std::vector<unsigned char> g_in;
std::vector<unsigned char> g_out;

// Input comes from a lambda that copies from g_in at pos, at most cap bytes per call; once pos
// reaches the end it returns 0, which signals end of input.
bool stream(InflateBackend b) {
    std::size_t pos = 0;
    Inflater inf(
        [&](unsigned char* buf, std::size_t cap) -> sorvik::Result<std::size_t> {
            const std::size_t n = std::min(cap, g_in.size() - pos);
            std::memcpy(buf, g_in.data() + pos, n);
            pos += n;
            return n;
        },
        DeflateWrapper::Raw, b);
    std::size_t at = 0;
    for (;;) {
        // Entry readers hand out 256 KiB at a time.
        const std::size_t cap = std::min<std::size_t>(256u << 10, g_out.size() - at);
        auto got = inf.read(g_out.data() + at, cap);
        if (!got) return false;
        // A zero-byte read ends the stream, and it only counts as success if the output filled
        // exactly the declared size, so a short stream fails.
        if (*got == 0) return at == g_out.size();
        at += *got;
    }
}

bool known(InflateBackend b) {
    // The whole buffer is given in one call, so the call must decode into exactly the space it is
    // given.
    return inflate_known_size(g_in.data(), g_in.size(), g_out.data(), g_out.size(), b).ok();
}

bool libdeflate_known() {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    const auto r = libdeflate_deflate_decompress(d, g_in.data(), g_in.size(), g_out.data(),
                                                 g_out.size(), nullptr);
    libdeflate_free_decompressor(d);
    return r == LIBDEFLATE_SUCCESS;
}

bool zlib_stream() {
    z_stream z{};
    // Negative window bits select raw Deflate, with no zlib header or trailer.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    z.next_in = g_in.data();
    z.avail_in = static_cast<uInt>(g_in.size());
    std::size_t at = 0;
    int ret = Z_OK;
    // Z_OK means more to do. Z_STREAM_END ends the loop with success, and any other code, such as
    // Z_BUF_ERROR once the output is full, ends it with failure.
    while (ret == Z_OK) {
        z.next_out = g_out.data() + at;
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(256u << 10, g_out.size() - at));
        const uInt before = z.avail_out;
        ret = inflate(&z, Z_NO_FLUSH);
        at += before - z.avail_out;
    }
    inflateEnd(&z);
    return ret == Z_STREAM_END && at == g_out.size();
}

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The CRC routes store their checksum here for main to compare, since they leave g_out untouched.
std::uint32_t crc_result = 0;
bool crc_fast() {
    crc_result = crc32_fast(0, g_out.data(), g_out.size());
    return true;
}
bool crc_zlib() {
    crc_result = static_cast<std::uint32_t>(crc32_z(0, g_out.data(), g_out.size()));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: inflate_bench FILE.deflate DECODED_SIZE [RUNS]\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    g_in.assign(std::istreambuf_iterator<char>(f), {});
    // An unparsable size gives 0, and then zlib's first decode fails.
    g_out.resize(std::strtoull(argv[2], nullptr, 10));
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;

    if (!zlib_stream()) {
        std::fprintf(stderr, "zlib cannot decode the input\n");
        return 1;
    }
    const auto want = static_cast<std::uint32_t>(crc32_z(0, g_out.data(), g_out.size()));

    struct Route {
        const char* name;
        std::function<bool()> run;
        bool decodes;
        double best = 1e30;
        double best_wall = 1e30;
    };
    std::vector<Route> routes = {
        {"zlib inflate, 256 KiB reads", zlib_stream, true},
        {"Inflater (zlib backend)", [] { return stream(InflateBackend::Zlib); }, true},
        {"Inflater (auto)", [] { return stream(InflateBackend::Auto); }, true},
        {"inflate_known_size (zlib)", [] { return known(InflateBackend::Zlib); }, true},
        {"inflate_known_size (auto)", [] { return known(InflateBackend::Auto); }, true},
        {"libdeflate, known size", libdeflate_known, true},
        {"crc32 (zlib)", crc_zlib, false},
        {"crc32_fast", crc_fast, false},
    };
    for (int r = 0; r < runs; ++r) {
        for (auto& route : routes) {
            // Decoding routes get the start of g_out cleared, so a route that writes nothing there
            // cannot pass on stale bytes. CRC routes clear nothing, because they must hash the
            // previous route's output.
            std::memset(g_out.data(), 0, route.decodes ? 4096 : 0);
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = cpu_now();
            const bool ok = route.run();
            const double s = cpu_now() - c0;
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // Decoding routes are judged by the CRC of g_out, and CRC routes by the value they
            // computed.
            const std::uint32_t got =
                route.decodes ? static_cast<std::uint32_t>(crc32_z(0, g_out.data(), g_out.size()))
                              : crc_result;
            if (!ok || got != want) {
                std::fprintf(stderr, "%s: wrong output\n", route.name);
                return 1;
            }
            route.best = std::min(route.best, s);
            route.best_wall = std::min(route.best_wall, wall);
        }
    }
    const double mb = static_cast<double>(g_out.size()) / 1e6;
    std::printf("auto backend: %s; %zu bytes in, %.0f MB out; best of %d\n",
                inflate_backend_name(InflateBackend::Auto), g_in.size(), mb, runs);
    // Index 0 is zlib inflate and index 6 is zlib's crc32; reordering the route list means
    // changing these indices.
    const double zlib_best = routes[0].best;
    const double crc_zlib_best = routes[6].best;
    for (const auto& route : routes) {
        // Each route is compared with the zlib baseline of its own kind. For example, 0.50 means
        // half of zlib's CPU time.
        const double base = route.decodes ? zlib_best : crc_zlib_best;
        std::printf("  %-30s %7.3f s CPU %7.0f MB/s  %.2f of zlib's   (wall %.3f s)\n", route.name,
                    route.best, mb / route.best, route.best / base, route.best_wall);
    }
    return 0;
}
