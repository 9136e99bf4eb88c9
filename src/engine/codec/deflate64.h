// Enhanced Deflate (Deflate64, ZIP method 9) decoder.
//
// Enhanced Deflate is Deflate with a 64 KiB window, length code 285 carrying
// 16 extra bits (lengths 3 to 65538) and distance codes 30 and 31 (distances
// up to 65536). zlib does not decode it and no Debian library does, so this
// small decoder is kept separate from the ZIP code and written to survive any
// input: every malformed stream ends in an error value, never in a read or
// write outside its buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/common/result.h"

namespace sorvik::codec {

class Deflate64Decoder {
public:
    // Supplies compressed input: fills up to `cap` bytes of `buf` and answers
    // the count, 0 at the end of the input.
    using Source = std::function<Result<std::size_t>(unsigned char* buf, std::size_t cap)>;

    explicit Deflate64Decoder(Source source);

    // Decodes up to `cap` bytes into `out`. Answers the count; 0 only once
    // the final block has ended. A damaged or truncated stream fails.
    Result<std::size_t> read(unsigned char* out, std::size_t cap);

    bool finished() const { return state_ == State::Done; }

    // Canonical Huffman code with a lookup table for short codes.
    struct Huffman {
        static constexpr unsigned kFastBits = 9;
        std::array<std::uint16_t, 16> counts{};
        std::array<std::uint16_t, 288> symbols{};
        // Low 4 bits: code length (0: longer than kFastBits); upper bits: symbol.
        std::array<std::uint16_t, 1u << kFastBits> fast{};
        bool build(const std::uint8_t* lengths, unsigned n);
    };

private:
    enum class State { Header, Stored, Codes, Done };

    Status refill();
    Result<unsigned> bits(unsigned n);
    Result<unsigned> decode(const Huffman& h);
    Status read_header();
    Status read_dynamic_tables();

    Source source_;
    std::vector<unsigned char> in_;
    std::size_t in_pos_ = 0;
    std::size_t in_len_ = 0;
    bool in_eof_ = false;
    std::uint64_t bitbuf_ = 0;
    unsigned bitcount_ = 0;

    static constexpr std::size_t kWindow = 65536;
    std::vector<unsigned char> window_;
    std::size_t wpos_ = 0;
    std::uint64_t total_out_ = 0;

    State state_ = State::Header;
    bool last_block_ = false;
    std::size_t stored_left_ = 0;
    std::size_t copy_len_ = 0;
    std::size_t copy_dist_ = 0;
    Huffman lit_;
    Huffman dist_;
};

}  // namespace sorvik::codec
