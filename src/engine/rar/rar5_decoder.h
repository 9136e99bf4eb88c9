// The RAR 5 LZ decoder (written here: no library decodes RAR) with its
// Delta, E8, E8E9 and ARM filters. One decoder serves the entries of one
// archive in order, so that a solid entry continues the previous one's
// window, tables and distances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "engine/common/result.h"
#include "engine/common/task_context.h"

namespace sorvik::rar {

// Reads up to n bytes of packed data into buf; 0 at its end.
using PackedSource = std::function<Result<std::size_t>(unsigned char* buf, std::size_t n)>;
// Takes the next n bytes of the entry's data.
using UnpackedSink = std::function<Status(const unsigned char* data, std::size_t n)>;

// The largest dictionary the RAR 5 format writes (4 GiB).
inline constexpr std::uint64_t kRar5MaxDictionary = std::uint64_t{4} << 30;
// Size not stored in the header: decode to the stream's last block.
inline constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

class Rar5Decoder {
public:
    Rar5Decoder();
    ~Rar5Decoder();
    Rar5Decoder(const Rar5Decoder&) = delete;
    Rar5Decoder& operator=(const Rar5Decoder&) = delete;

    // Decodes one entry: `unpacked_size` bytes (or kUnknownSize) to `out`.
    // `dictionary` is the header's, at most kRar5MaxDictionary. `solid`
    // continues the previous entry's state; after a failure the state is
    // gone and a solid entry fails at once.
    // `chain_size` bounds the bytes decoded before the next entry that is not
    // solid (this entry's and the solid ones after it): the window is no
    // larger than that needs.
    Status decode(const PackedSource& in, std::uint64_t unpacked_size, std::uint64_t dictionary,
                  bool solid, std::uint64_t chain_size, const UnpackedSink& out,
                  const CancelFlag& cancel);

private:
    struct Huffman {
        std::uint16_t quick[1 << 10];  // symbol << 4 | length; length 0: slow path
        std::uint32_t limit[16];       // left-aligned 15-bit upper bounds per length
        std::uint32_t first_code[16];
        std::uint16_t first_index[16];
        std::uint16_t symbols[306];
        std::uint16_t count = 0;  // symbols with a length
    };
    struct Filter {
        std::uint64_t start;
        std::uint32_t length;
        unsigned type;
        unsigned channels;
    };

    Status prepare_window(std::uint64_t dictionary, std::uint64_t chain_size, bool solid);
    Status resize_window(std::uint64_t size);
    Status grow_window();
    Status refill();
    std::uint32_t peek(unsigned n) const;  // n <= 25
    void skip(unsigned n);
    std::uint32_t bits(unsigned n);
    bool build(Huffman& h, const unsigned char* lengths, unsigned n);
    Result<unsigned> decode_symbol(const Huffman& h);
    Status read_block_header();
    Status read_tables();
    Status read_filter();
    Status flush(bool final);
    Status emit(std::uint64_t from, std::uint64_t to);
    Status run(const CancelFlag& cancel);
    std::uint32_t slot_length(unsigned slot);

    // Packed input.
    const PackedSource* in_ = nullptr;
    std::vector<unsigned char> buf_;
    std::size_t buf_len_ = 0;  // bytes of buf_ that hold input (zeros follow)
    std::size_t in_pos_ = 0;
    unsigned in_bit_ = 0;
    std::uint64_t base_ = 0;  // stream offset of buf_[0]
    bool eof_ = false;
    // Current block, in bits from the stream's start.
    std::uint64_t block_end_ = 0;
    bool last_block_ = false;
    bool block_open_ = false;

    // Window and output.
    std::unique_ptr<unsigned char[]> window_;
    std::uint64_t wsize_ = 0;
    std::uint64_t max_wsize_ = 0;  // what the dictionary needs
    std::uint64_t mask_ = 0;
    std::uint64_t history_ = 0;  // pos_ at the oldest byte the window still holds
    std::uint64_t flush_at_ = 0;
    std::uint64_t pos_ = 0;      // bytes decoded since the stream's start
    std::uint64_t flushed_ = 0;  // bytes handed to the sink or dropped
    std::uint64_t file_start_ = 0;
    std::uint64_t file_end_ = 0;
    const UnpackedSink* out_ = nullptr;
    std::deque<Filter> filters_;
    std::vector<unsigned char> filter_buf_;

    // Model.
    bool tables_ = false;
    bool sound_ = false;  // state usable by a following solid entry
    Huffman main_{}, dist_{}, low_{}, rep_{};
    std::uint64_t old_dist_[4] = {};
    std::uint32_t last_length_ = 0;
};

}  // namespace sorvik::rar
