// Deflate decoding (ZIP method 8, gzip members) and CRC-32, as fast as this
// machine allows.
//
// Intel's ISA-L (igzip) decodes where the CPU has the vector instructions
// its fast paths use (x86-64 with SSE4.2 and PCLMUL, or any 64-bit ARM);
// zlib decodes everywhere else. The choice is made once, at run time.
//
// Entries whose sizes are both known (ZIP entries) can be decoded in one
// call straight into their final buffer. Two libraries offer that: ISA-L's
// stateless inflate and libdeflate. Measured with bench/inflate/run.sh on
// the 2-core bench machine (256 MiB text-like file deflated at level 6, CPU
// time of the decoding thread, best of 3):
//
//     ISA-L, stateless (inflate_known_size)   0.55 s   489 MB/s
//     ISA-L, streaming, 256 KiB reads         0.51 s   525 MB/s
//     libdeflate, one call                    0.66 s   405 MB/s
//     zlib, 256 KiB reads                     1.25 s   216 MB/s
//     CRC-32: ISA-L 24.5 GB/s, zlib 4.1 GB/s
//
// ISA-L is the faster of the two and is needed anyway for streams of
// unknown size (gzip, entries with a data descriptor), so known sizes go
// through it as well; libdeflate would add a second decoder library for a
// slower result and is used only by the benchmark, as the yardstick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/common/result.h"

namespace sorvik::codec {

enum class InflateBackend {
    Auto,  // ISA-L where the CPU supports it, zlib otherwise
    Isal,  // ISA-L (falls back to zlib where this build has no ISA-L)
    Zlib,
};

// The decoder Auto picks on this machine (Isal or Zlib).
InflateBackend inflate_backend();
const char* inflate_backend_name(InflateBackend backend);

enum class DeflateWrapper {
    Raw,   // bare Deflate, as in ZIP entries
    Gzip,  // gzip members one after another; bytes after a complete member
           // that do not start another member are ignored, as gzip -d does
};

// Streaming decoder pulling its compressed input from a Source, the shape
// Deflate64Decoder has, so either can sit behind the same entry reader.
class Inflater {
public:
    // Supplies compressed input: fills up to `cap` bytes of `buf` and answers
    // the count, 0 at the end of the input.
    using Source = std::function<Result<std::size_t>(unsigned char* buf, std::size_t cap)>;

    explicit Inflater(Source source, DeflateWrapper wrapper = DeflateWrapper::Raw,
                      InflateBackend backend = InflateBackend::Auto);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Decodes up to `cap` bytes into `out`. Answers the count; 0 only once
    // the stream has ended. Damaged or truncated input fails (a Damaged
    // error, the text names what was wrong); a failure is final.
    Result<std::size_t> read(unsigned char* out, std::size_t cap);

    bool finished() const;
    // Input pulled from the source but lying past the end of a raw stream
    // (a ZIP data descriptor, say); empty for gzip and before the end.
    std::size_t unused_input() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Decodes one raw Deflate stream whose decoded size is known exactly:
// `out_len` bytes into `out`. Fails (Damaged) if the data is corrupt, ends
// early, or decodes to any other size.
Status inflate_known_size(const unsigned char* in, std::size_t in_len, unsigned char* out,
                          std::size_t out_len, InflateBackend backend = InflateBackend::Auto);

// CRC-32 (the ZIP/gzip polynomial), continuing from `crc` as zlib's crc32()
// does: crc32_fast(0, data, n) is the checksum of data.
std::uint32_t crc32_fast(std::uint32_t crc, const unsigned char* data, std::size_t n);

}  // namespace sorvik::codec
