// The 7z coders: liblzma (LZMA, LZMA2 and the branch and delta filters), zlib
// (Deflate), the project's Deflate64, libbz2, libzstd, OpenSSL (7zAES), and
// the project's PPMd and BCJ2 decoders.
#include "engine/sevenz/sevenz_coders.h"

#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/codec/deflate64.h"
#if SORVIK_HAVE_PPMD7
#include "engine/codec/ppmd7_decoder.h"
#endif
#if SORVIK_HAVE_BCJ2
#include "engine/codec/bcj2_decoder.h"
#endif

namespace sorvik::sevenz {

namespace {

// Chunk size for Input and for the XzRawDecoder and AesDecoder buffers; 64 KiB is a multiple of
// 16, so AesDecoder can fill it with whole cipher blocks.
constexpr std::size_t kInBuffer = 64 * 1024;

// Data a coder refused; `coder` names it (and what of it, for logs).
Error damaged(const char* coder, const char* what = nullptr) {
    // Every refusal becomes a CorruptData error tagged with the coder's name. The message gains ":
    // <coder> <what>" only when `what` is given, for example ": LZMA properties".
    Error e = fail(ErrorCode::CorruptData);
    e.method = coder;
    if (what) e.message += std::string(": ") + coder + " " + what;
    return e;
}

Error truncated() {
    return fail(ErrorCode::Truncated);
}

// The method text lets the caller name what it cannot decode, such as an unknown id that
// method_name renders in hex.
Error unsupported(const std::string& method) {
    Error e = fail(ErrorCode::UnsupportedMethod);
    e.method = method;
    return e;
}

Error out_of_memory() {
    return fail(ErrorCode::OutOfMemory);
}

// Reads the file between two offsets.
class FileSlice : public InStream {
public:
    // `offset` is absolute in the file and `size` bounds what reads may return, so a decoder above
    // the slice never sees the next stream's bytes.
    FileSlice(File& file, std::uint64_t offset, std::uint64_t size)
        : file_(file), pos_(offset), left_(size) {}

    Result<std::size_t> read(unsigned char* buf, std::size_t cap) override {
        // Reads are clipped to what is left of the slice. Once `left_` reaches zero, every read
        // returns 0, which marks the end of the stream.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left_));
        if (want == 0) return std::size_t{0};
        auto n = file_.read_full_at(buf, want, pos_);
        if (!n) return std::move(n).error();
        // The file ended while the slice still expected bytes, so the archive is shorter than its
        // header says.
        if (*n == 0) return truncated();
        pos_ += *n;
        left_ -= *n;
        return *n;
    }

private:
    File& file_;
    std::uint64_t pos_;
    std::uint64_t left_;
};

// An input with a buffer, for decoders that take their input in chunks.
class Input {
public:
    // The source stream is owned here; `size` sets how much one fill() pulls from it.
    explicit Input(InStreamPtr in, std::size_t size = kInBuffer) : in_(std::move(in)), buf_(size) {}

    // Makes bytes available: false at the end of the input.
    Result<bool> fill() {
        // Unconsumed bytes are served before any new read. Callers must consume() what a decoder
        // took, or fill() keeps returning true over the same bytes.
        if (pos_ < len_) return true;
        if (eof_) return false;
        auto n = in_->read(buf_.data(), buf_.size());
        if (!n) return std::move(n).error();
        pos_ = 0;
        len_ = *n;
        // A zero-byte read latches the end; later calls return false without touching the stream
        // again.
        if (len_ == 0) eof_ = true;
        return len_ > 0;
    }
    const unsigned char* data() const { return buf_.data() + pos_; }
    std::size_t size() const { return len_ - pos_; }
    void consume(std::size_t n) { pos_ += n; }
    // True only after the stream has ended and every buffered byte has been consumed.
    bool eof() const { return eof_ && pos_ >= len_; }
    InStream& stream() { return *in_; }

private:
    InStreamPtr in_;
    std::vector<unsigned char> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
};

class CopyDecoder : public InStream {
public:
    // `size` is the number of bytes the coder must produce. It is both a cap on reads and the
    // amount whose early absence counts as truncation.
    CopyDecoder(InStreamPtr in, std::uint64_t size) : in_(std::move(in)), left_(size) {}
    Result<std::size_t> read(unsigned char* buf, std::size_t cap) override {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left_));
        if (want == 0) return std::size_t{0};
        auto n = in_->read(buf, want);
        if (!n) return n;
        // The source ran dry while bytes were still owed.
        if (*n == 0) return truncated();
        left_ -= *n;
        return n;
    }

private:
    InStreamPtr in_;
    std::uint64_t left_;
};

// liblzma's raw decoder over a filter chain ending in LZMA or LZMA2. The
// branch and delta filters have no decoder of their own in liblzma, so for
// them the input is wrapped into uncompressed LZMA2 chunks and run through
// the chain [filter, LZMA2].
class XzRawDecoder : public InStream {
public:
    // With `wrap` set, buf_ keeps three bytes in front of each 64 KiB read for an LZMA2 chunk
    // header, hence its size of kInBuffer + 3.
    XzRawDecoder(InStreamPtr in, std::uint64_t size, bool wrap)
        : in_(std::move(in)), buf_(kInBuffer + 3), left_(size), wrap_(wrap) {}
    ~XzRawDecoder() override { lzma_end(&strm_); }

    Status init(const lzma_filter* filters) {
        lzma_ret rc = lzma_raw_decoder(&strm_, filters);
        if (rc == LZMA_MEM_ERROR) return out_of_memory();
        if (rc != LZMA_OK) return damaged("LZMA", "properties");
        return {};
    }

    // The loop runs until at least one byte is produced, refilling whenever liblzma has used up
    // its input. A read therefore returns between 1 and `want` bytes, or an error.
    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left_));
        if (want == 0) return std::size_t{0};
        strm_.next_out = out;
        strm_.avail_out = want;
        while (strm_.avail_out == want) {
            if (strm_.avail_in == 0 && !eof_) {
                auto filled = refill();
                if (!filled) return std::move(filled).error();
            }
            lzma_ret rc = lzma_code(&strm_, LZMA_RUN);
            if (rc == LZMA_STREAM_END) {
                // The stream ended without yielding any of the bytes still owed (left_ > 0), so
                // the data is shorter than its stated size.
                if (strm_.avail_out == want) return truncated();
                break;
            }
            if (rc == LZMA_MEM_ERROR) return out_of_memory();
            // LZMA_BUF_ERROR means liblzma could make no progress with the input and room it had;
            // here that can only be missing input.
            if (rc == LZMA_BUF_ERROR) return truncated();
            if (rc != LZMA_OK) return damaged("LZMA");
            // All input is used, the source has ended, and nothing came out, so nothing more can
            // arrive.
            if (strm_.avail_out == want && strm_.avail_in == 0 && eof_) return truncated();
        }
        std::size_t n = want - strm_.avail_out;
        left_ -= n;
        return n;
    }

private:
    Status refill() {
        // For wrapped input, each read becomes one uncompressed LZMA2 chunk. The chunk's 16-bit
        // size field stores size minus one, so at most 65536 bytes fit behind the three-byte head.
        std::size_t head = wrap_ ? 3 : 0;
        std::size_t cap = wrap_ ? 65536 : kInBuffer;
        auto n = in_->read(buf_.data() + head, cap);
        if (!n) return std::move(n).error();
        if (!wrap_) {
            if (*n == 0) eof_ = true;
            strm_.next_in = buf_.data();
            strm_.avail_in = *n;
            return {};
        }
        // An empty read closes the wrapped stream with a single end byte, which lets the decoder
        // report LZMA_STREAM_END.
        if (*n == 0) {
            buf_[0] = 0x00;  // end of the LZMA2 stream
            strm_.next_in = buf_.data();
            strm_.avail_in = 1;
            eof_ = true;
            return {};
        }
        // Example: a read of 1000 bytes gives m = 999, head bytes 0x01 (first chunk), 0x03 and
        // 0xE7, and avail_in = 1003.
        std::size_t m = *n - 1;
        buf_[0] = first_ ? 0x01 : 0x02;  // uncompressed chunk, dictionary reset on the first
        buf_[1] = static_cast<unsigned char>(m >> 8);
        buf_[2] = static_cast<unsigned char>(m & 0xFF);
        first_ = false;
        strm_.next_in = buf_.data();
        strm_.avail_in = *n + 3;
        return {};
    }

    lzma_stream strm_ = LZMA_STREAM_INIT;
    InStreamPtr in_;
    std::vector<unsigned char> buf_;
    std::uint64_t left_;
    bool wrap_;
    bool eof_ = false;
    bool first_ = true;
};

// Reads four bytes as a little-endian 32-bit value; callers check the length first.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The smallest dictionary that serves `out_size` bytes: no match reaches
// further back than the output, so a larger stated size is never allocated.
std::uint32_t fit_dictionary(std::uint32_t stated, std::uint64_t out_size) {
    // Example: a stated 64 MiB dictionary for 1000 bytes of output shrinks to liblzma's
    // LZMA_DICT_SIZE_MIN, while one for 100 MiB of output stays 64 MiB.
    std::uint64_t need = std::max<std::uint64_t>(out_size, LZMA_DICT_SIZE_MIN);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(stated, need));
}

// LZMA's five property bytes are one lc/lp/pb byte followed by a little-endian dictionary size.
// LZMA2's single byte encodes the dictionary size alone.
Result<InStreamPtr> make_lzma(const CoderSpec& spec, InStreamPtr in) {
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_options_lzma opts{};
    if (spec.method == method::kLzma) {
        if (spec.props.size() < 5) return damaged("LZMA", "properties");
        // Starts from preset 6, so every field of opts holds a valid value before lc, lp, pb and
        // the dictionary size are overwritten.
        if (lzma_lzma_preset(&opts, 6)) return damaged("LZMA", "properties");
        // The byte is (pb * 5 + lp) * 9 + lc, so values from 225 up cannot be split. For example,
        // 93 gives lc = 3, lp = 0, pb = 2.
        unsigned d = spec.props[0];
        if (d >= 9 * 5 * 5) return damaged("LZMA", "properties");
        opts.lc = d % 9;
        d /= 9;
        opts.lp = d % 5;
        opts.pb = d / 5;
        if (opts.lc + opts.lp > LZMA_LCLP_MAX) return damaged("LZMA", "properties");
        opts.dict_size = fit_dictionary(le32(spec.props.data() + 1), spec.out_size);
    } else {
        // Byte 40 maps to 0xFFFFFFFF below; anything larger is refused.
        if (spec.props.size() < 1 || spec.props[0] > 40) return damaged("LZMA2", "properties");
        if (lzma_lzma_preset(&opts, 6)) return damaged("LZMA2", "properties");
        unsigned b = spec.props[0];
        // Even bytes give 2 << (b/2 + 11) and odd ones 3 << (b/2 + 11): 0 gives 4 KiB, 18 gives 2
        // MiB, 19 gives 3 MiB.
        std::uint64_t dict = b == 40 ? 0xFFFFFFFFu : (std::uint64_t{2} | (b & 1)) << (b / 2 + 11);
        opts.dict_size = fit_dictionary(static_cast<std::uint32_t>(dict), spec.out_size);
        filters[0].id = LZMA_FILTER_LZMA2;
    }
    // Checked after trimming to the output size, so this fails only when both the stated size and
    // the output size (or liblzma's minimum) exceed the limit.
    if (opts.dict_size > kMaxCoderMemory) {
        Error e = fail(ErrorCode::MemoryLimit);
        e.method = "LZMA";
        return e;
    }
    filters[0].options = &opts;
    // wrap=false: the packed stream goes to liblzma exactly as stored.
    auto dec = std::make_unique<XzRawDecoder>(std::move(in), spec.out_size, false);
    auto ok = dec->init(filters);
    if (!ok) return std::move(ok).error();
    return InStreamPtr(std::move(dec));
}

// Branch and delta filters run as the chain [filter, LZMA2] over uncompressed chunks. Those chunks
// carry no matches, so the preset-0 options with a 1 MiB dictionary serve every input.
Result<InStreamPtr> make_filter(const CoderSpec& spec, InStreamPtr in) {
    lzma_options_bcj bcj{};
    lzma_options_delta delta{};
    lzma_options_lzma lz{};
    if (lzma_lzma_preset(&lz, 0)) return damaged("LZMA2", "properties");
    lz.dict_size = 1u << 20;
    lzma_filter filters[3] = {
        {LZMA_VLI_UNKNOWN, nullptr}, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    switch (spec.method) {
        case method::kDelta:
            // The single property byte is the distance minus one, so distances run from 1 to 256.
            if (spec.props.size() != 1) return damaged("Delta", "properties");
            delta.type = LZMA_DELTA_TYPE_BYTE;
            delta.dist = spec.props[0] + 1u;
            filters[0] = {LZMA_FILTER_DELTA, &delta};
            break;
        default: {
            lzma_vli id = 0;
            switch (spec.method) {
                case method::kX86:
                case method::kBcjX86:
                    id = LZMA_FILTER_X86;
                    break;
                case method::kPpc:
                case method::kBcjPpc:
                    id = LZMA_FILTER_POWERPC;
                    break;
                case method::kIa64:
                case method::kBcjIa64:
                    id = LZMA_FILTER_IA64;
                    break;
                case method::kArm:
                case method::kBcjArm:
                    id = LZMA_FILTER_ARM;
                    break;
                case method::kArmt:
                case method::kBcjArmt:
                    id = LZMA_FILTER_ARMTHUMB;
                    break;
                case method::kSparc:
                case method::kBcjSparc:
                    id = LZMA_FILTER_SPARC;
                    break;
                case method::kArm64:
                    id = LZMA_FILTER_ARM64;
                    break;
                // An unknown id ends here, which is how make_decoder's default branch reports
                // unsupported methods.
                default:
                    return unsupported(method_name(spec.method));
            }
            // A four-byte property sets the filter's start offset; no property keeps it at 0, and
            // any other length is refused.
            if (spec.props.size() == 4) {
                bcj.start_offset = le32(spec.props.data());
            } else if (!spec.props.empty()) {
                return damaged("BCJ", "properties");
            }
            filters[0] = {id, &bcj};
        }
    }
    // wrap=true, so refill() frames this coder's input as LZMA2 chunks.
    auto dec = std::make_unique<XzRawDecoder>(std::move(in), spec.out_size, true);
    auto ok = dec->init(filters);
    if (!ok) return std::move(ok).error();
    return InStreamPtr(std::move(dec));
}

class InflateDecoder : public InStream {
public:
    // Input buffers the source because inflate takes input in spans and may leave part of a span
    // unconsumed.
    InflateDecoder(InStreamPtr in, std::uint64_t size) : in_(std::move(in)), left_(size) {}
    ~InflateDecoder() override {
        if (ready_) inflateEnd(&z_);
    }
    Status init() {
        // Window bits of -15 select raw Deflate with a 32 KiB window and no zlib header or
        // checksum.
        if (inflateInit2(&z_, -15) != Z_OK) return out_of_memory();
        ready_ = true;
        return {};
    }
    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left_));
        if (want == 0) return std::size_t{0};
        // After the stream's end marker no more bytes can come, yet left_ > 0 means some are still
        // owed.
        if (ended_) return truncated();
        z_.next_out = out;
        // zlib counts in uInt, so one call is capped at 1 GiB; the caller simply gets fewer bytes.
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(want, 1u << 30));
        const uInt start = z_.avail_out;
        while (z_.avail_out == start) {
            auto more = in_.fill();
            if (!more) return std::move(more).error();
            // Input ran out before the stated size was produced.
            if (!*more) return truncated();
            z_.next_in = const_cast<unsigned char*>(in_.data());
            z_.avail_in = static_cast<uInt>(in_.size());
            int rc = inflate(&z_, Z_NO_FLUSH);
            // Only the bytes inflate took are consumed; the rest stay in Input for the next round.
            in_.consume(in_.size() - z_.avail_in);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                if (z_.avail_out == start) return truncated();
                break;
            }
            // Z_BUF_ERROR only means no progress this round, so the loop fetches more input and
            // tries again.
            if (rc != Z_OK && rc != Z_BUF_ERROR) return damaged("Deflate");
        }
        std::size_t n = start - z_.avail_out;
        left_ -= n;
        return n;
    }

private:
    Input in_;
    std::uint64_t left_;
    z_stream z_{};
    bool ready_ = false;
    bool ended_ = false;
};

class Deflate64Stream : public InStream {
public:
    // in_ is declared before dec_, so it is constructed first and destroyed last, outliving the
    // decoder whose read callback goes through `this`.
    Deflate64Stream(InStreamPtr in, std::uint64_t size)
        : in_(std::move(in)),
          dec_([this](unsigned char* buf, std::size_t cap) { return in_->read(buf, cap); }),
          left_(size) {}
    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left_));
        if (want == 0) return std::size_t{0};
        auto n = dec_.read(out, want);
        // Any failure from the codec, including a read error from the source, is reported as
        // damaged Deflate64 data.
        if (!n) return damaged("Deflate64");
        if (*n == 0) return truncated();
        left_ -= *n;
        return n;
    }

private:
    InStreamPtr in_;
    codec::Deflate64Decoder dec_;
    std::uint64_t left_;
};

class Bzip2Decoder : public InStream {
public:
    Bzip2Decoder(InStreamPtr in, std::uint64_t size) : in_(std::move(in)), left_(size) {}
    ~Bzip2Decoder() override {
        if (ready_) BZ2_bzDecompressEnd(&bz_);
    }
    Status init() {
        // The two zero arguments mean no verbosity and bzlib's normal, not small, memory mode.
        if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) return out_of_memory();
        ready_ = true;
        return {};
    }
    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left_));
        if (want == 0) return std::size_t{0};
        bz_.next_out = reinterpret_cast<char*>(out);
        bz_.avail_out = static_cast<unsigned>(std::min<std::size_t>(want, 1u << 30));
        const unsigned start = bz_.avail_out;
        while (bz_.avail_out == start) {
            if (!ready_) {  // a stream ended and more data is due: the next stream
                if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) return out_of_memory();
                ready_ = true;
                bz_.next_out = reinterpret_cast<char*>(out);
                bz_.avail_out = start;
            }
            auto more = in_.fill();
            if (!more) return std::move(more).error();
            if (!*more) return truncated();
            bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data()));
            bz_.avail_in = static_cast<unsigned>(in_.size());
            int rc = BZ2_bzDecompress(&bz_);
            in_.consume(in_.size() - bz_.avail_in);
            // Several bzip2 streams may follow one another in one packed stream. The decoder is
            // closed here and reopened lazily at the top of the loop if more output is wanted.
            if (rc == BZ_STREAM_END) {
                std::size_t got = start - bz_.avail_out;
                BZ2_bzDecompressEnd(&bz_);
                ready_ = false;
                // Bytes already produced are returned at once. With none, the loop reopens the
                // decoder and carries on with the next stream.
                if (got > 0) {
                    left_ -= got;
                    return got;
                }
                continue;
            }
            if (rc != BZ_OK) return damaged("BZip2");
        }
        std::size_t n = start - bz_.avail_out;
        left_ -= n;
        return n;
    }

private:
    Input in_;
    std::uint64_t left_;
    bz_stream bz_{};
    // Tells the destructor whether bz_ holds a live decoder, since it is torn down at every stream
    // end.
    bool ready_ = false;
};

class ZstdDecoder : public InStream {
public:
    ZstdDecoder(InStreamPtr in, std::uint64_t size) : in_(std::move(in)), left_(size) {}
    ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }
    Status init() {
        ds_ = ZSTD_createDStream();
        if (!ds_) return out_of_memory();
        // Windows beyond the output's size are never needed.
        int log = 20;
        while (log < 31 && (std::uint64_t{1} << log) < left_) ++log;
        ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, log);
        return {};
    }
    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left_));
        if (want == 0) return std::size_t{0};
        ZSTD_outBuffer ob{out, want, 0};
        // One call may consume input, such as a frame header, without producing output, so the
        // loop runs until at least one byte appears.
        while (ob.pos == 0) {
            auto more = in_.fill();
            if (!more) return std::move(more).error();
            if (!*more) return truncated();
            ZSTD_inBuffer ib{in_.data(), in_.size(), 0};
            std::size_t rc = ZSTD_decompressStream(ds_, &ob, &ib);
            in_.consume(ib.pos);
            if (ZSTD_isError(rc)) return damaged("Zstandard");
        }
        left_ -= ob.pos;
        return ob.pos;
    }

private:
    Input in_;
    std::uint64_t left_;
    ZSTD_DStream* ds_ = nullptr;
};

class AesDecoder : public InStream {
public:
    // left_ counts the plain bytes still to return; decrypted bytes past it are never handed out.
    AesDecoder(InStreamPtr in, std::uint64_t size)
        : in_(std::move(in)), left_(size), buf_(kInBuffer) {}
    ~AesDecoder() override { EVP_CIPHER_CTX_free(ctx_); }
    // AES-256 in CBC mode. With padding off, DecryptUpdate returns every full block at once, and
    // no final block is held back or checked.
    Status init(const std::array<unsigned char, 32>& key, const unsigned char iv[16]) {
        ctx_ = EVP_CIPHER_CTX_new();
        if (!ctx_ || EVP_DecryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1)
            return fail(ErrorCode::DecryptInitFailed);
        EVP_CIPHER_CTX_set_padding(ctx_, 0);
        return {};
    }
    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left_));
        if (want == 0) return std::size_t{0};
        if (pos_ == len_) {
            // Whole blocks only: the packed size is a multiple of 16.
            std::size_t got = 0;
            // Reading until the buffer is full or the source ends keeps every batch a multiple of
            // 16 bytes except the last.
            while (got < buf_.size()) {
                auto n = in_->read(buf_.data() + got, buf_.size() - got);
                if (!n) return std::move(n).error();
                if (*n == 0) break;
                got += *n;
            }
            // A partial block at the very end is dropped; for example, 100 remaining bytes give 96
            // to decrypt.
            got -= got % 16;
            if (got == 0) return truncated();
            int outl = 0;
            if (EVP_DecryptUpdate(ctx_, buf_.data(), &outl, buf_.data(), static_cast<int>(got)) !=
                1)
                return damaged("AES");
            pos_ = 0;
            len_ = static_cast<std::size_t>(outl);
            if (len_ == 0) return truncated();
        }
        // Serves from the decrypted batch until it is used up; only then does the next read
        // decrypt another batch.
        std::size_t n = std::min(want, len_ - pos_);
        std::memcpy(out, buf_.data() + pos_, n);
        pos_ += n;
        left_ -= n;
        return n;
    }

private:
    InStreamPtr in_;
    std::uint64_t left_;
    std::vector<unsigned char> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

#if SORVIK_HAVE_PPMD7
class PpmdStream : public InStream {
public:
    // in_ owns the source, and the decoder reaches it only through a raw pointer in its callback.
    // Because in_ is declared before dec_, the decoder is destroyed first.
    explicit PpmdStream(InStreamPtr in) : in_(std::move(in)) {}
    Status init(const CoderSpec& spec) {
        InStream* raw = in_.get();
        // The memory cap passed on is kMaxCoderMemory clipped to 32 bits.
        auto dec = codec::Ppmd7Decoder::create(
            spec.props.data(), spec.props.size(), spec.out_size,
            [raw](unsigned char* buf, std::size_t cap) { return raw->read(buf, cap); },
            static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxCoderMemory, 0xFFFFFFFFu)));
        if (!dec) return std::move(dec).error();
        dec_ = std::move(*dec);
        return {};
    }
    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        return dec_->read(out, cap);
    }

private:
    InStreamPtr in_;
    std::unique_ptr<codec::Ppmd7Decoder> dec_;
};
#endif

#if SORVIK_HAVE_BCJ2
class Bcj2Stream : public InStream {
public:
    // The four inputs go to the decoder in the order given; make_decoder has already checked that
    // there are four.
    explicit Bcj2Stream(std::vector<InStreamPtr> in) : in_(std::move(in)) {}
    Status init(std::uint64_t out_size) {
        std::array<codec::Bcj2Decoder::Source, 4> sources;
        for (std::size_t i = 0; i < 4; ++i) {
            InStream* raw = in_[i].get();
            sources[i] = [raw](unsigned char* buf, std::size_t cap) { return raw->read(buf, cap); };
        }
        auto dec = codec::Bcj2Decoder::create(std::move(sources), out_size);
        if (!dec) return std::move(dec).error();
        dec_ = std::move(*dec);
        return {};
    }
    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        return dec_->read(out, cap);
    }

private:
    std::vector<InStreamPtr> in_;
    std::unique_ptr<codec::Bcj2Decoder> dec_;
};
#endif

// The password as 7-Zip hashes it: UTF-16LE.
std::string utf16le(const std::string& s) {
    // Converts UTF-8 to UTF-16LE by hand. A malformed lead byte, or a sequence cut off by the end
    // of the string, becomes U+FFFD. Continuation bytes contribute their low six bits whatever
    // their top bits are.
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        // The lead byte's top bits give the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx
        // 4. Anything else, such as a stray continuation byte, counts as one invalid byte.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 1;
        if (len == 1) {
            cp = c < 0x80 ? c : 0xFFFD;
        } else if (i + len <= s.size()) {
            // 0x7F >> len keeps the lead byte's payload bits. For "é" (C3 A9): 0xC3 & 0x1F = 0x03,
            // then (0x03 << 6) | 0x29 = 0xE9, written as E9 00.
            cp = c & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        // On a truncated sequence i passes the string's end, so the loop stops after emitting
        // U+FFFD.
        i += len;
        auto put = [&out](char32_t u) {
            out += static_cast<char>(u & 0xFF);
            out += static_cast<char>((u >> 8) & 0xFF);
        };
        // Code points above the BMP become a surrogate pair; U+1F600 gives 0xD83D then 0xDE00.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

struct AesKey {
    std::array<unsigned char, 32> key;
    unsigned char iv[16] = {};
};

// The key and IV of a 7zAES coder: its properties give the salt, the IV and
// the cost of the key derivation.
Result<AesKey> aes_key(const CoderSpec& spec, const CoderContext& context) {
    // Without a password or a key cache, an encrypted coder asks for a password instead of failing
    // as damaged.
    if (!context.password || !context.password->has_value() || !context.keys)
        return fail(ErrorCode::NeedsPassword);
    const auto& p = spec.props;
    if (p.empty()) return damaged("7zAES", "properties");
    // The first byte holds the cycles power in its low six bits. Its top two bits each add one
    // byte to the salt and IV sizes. The second byte holds the rest of the salt size (high nibble)
    // and the IV size (low nibble).
    unsigned power = p[0] & 0x3F;
    std::size_t salt_size = 0;
    std::size_t iv_size = 0;
    if ((p[0] & 0xC0) != 0) {
        if (p.size() < 2) return damaged("7zAES", "properties");
        // Example: bytes 0x53 0x07 give power 19, salt size 0 and IV size 1 + 7 = 8, so at least
        // 10 property bytes are required.
        salt_size = ((p[0] >> 7) & 1u) + (p[1] >> 4);
        iv_size = ((p[0] >> 6) & 1u) + (p[1] & 0x0Fu);
    }
    // When both sizes are zero, a single property byte is enough.
    if (p.size() < 2 + salt_size + iv_size && (salt_size || iv_size))
        return damaged("7zAES", "properties");
    // Powers above 24 are refused before any work, except 0x3F, which KeyCache::key treats as
    // taking the key straight from salt and password.
    if (power > 24 && power != 0x3F) {
        Error e = fail(ErrorCode::KeyDerivationLimit);
        e.message += ": 7zAES cycles power " + std::to_string(power);
        return e;
    }
    std::string salt(reinterpret_cast<const char*>(p.data()) + 2,
                     reinterpret_cast<const char*>(p.data()) + 2 + salt_size);
    AesKey out;
    // IV bytes past iv_size stay zero, so a short IV is zero-padded to 16 bytes; the largest size,
    // 1 + 15, fills it exactly.
    std::memcpy(out.iv, p.data() + 2 + salt_size, iv_size);
    // Going through KeyCache means folders that share salt, power and password derive the key
    // once.
    auto key = context.keys->key(**context.password, salt, power);
    if (!key) return std::move(key).error();
    out.key = *key;
    return out;
}

Result<InStreamPtr> make_aes(const CoderSpec& spec, InStreamPtr in, const CoderContext& context) {
    auto key = aes_key(spec, context);
    if (!key) return std::move(key).error();
    auto dec = std::make_unique<AesDecoder>(std::move(in), spec.out_size);
    auto ok = dec->init(key->key, key->iv);
    if (!ok) return std::move(ok).error();
    return InStreamPtr(std::move(dec));
}

}  // namespace

// Keys are cached per (power, salt, password), while the round budget is charged per (power, salt)
// pair.
Result<std::array<unsigned char, 32>> KeyCache::key(const std::string& password,
                                                    const std::string& salt,
                                                    unsigned cycles_power) {
    // The '\0' separators keep different splits apart, for example power 1 with salt "9" versus
    // power 19 with an empty salt.
    std::string pair = std::to_string(cycles_power) + '\0' + salt;
    std::string id = pair + '\0' + password;
    // Held while deriving: two folders decoding at once need the key once.
    std::lock_guard lock(mutex_);
    auto it = keys_.find(id);
    if (it != keys_.end()) return it->second;
    // A pair is paid for once, whatever the password: another password tried
    // on the same archive derives the same pairs again at no new cost.
    if (cycles_power != 0x3F && !pairs_.count(pair)) {
        // Example: power 19 charges 524,288 rounds the first time its pair is seen. The min with
        // 63 keeps the shift defined for any power.
        const std::uint64_t rounds = std::uint64_t{1} << std::min(cycles_power, 63u);
        // Powers over 30 are refused outright. Otherwise the charge must fit what is left of
        // rounds_budget_; writing it as a subtraction keeps the comparison from overflowing.
        if (cycles_power > 30 || rounds > rounds_budget_ - rounds_spent_) {
            return fail(ErrorCode::KeyDerivationLimit).with_path(archive_name_);
        }
        rounds_spent_ += rounds;
        pairs_.insert(std::move(pair));
    }
    const std::string pw = utf16le(password);
    std::array<unsigned char, 32> key{};
    // Power 0x3F skips hashing: the key is the first 32 bytes of the salt followed by the UTF-16LE
    // password, zero-filled if shorter.
    if (cycles_power == 0x3F) {
        std::string raw = salt + pw;
        std::memcpy(key.data(), raw.data(), std::min<std::size_t>(raw.size(), 32));
    } else {
        // SHA-256 over (salt, password, 64-bit counter) repeated 2^power
        // times, fed in large runs of such units.
        const std::size_t unit = salt.size() + pw.size() + 8;
        const std::uint64_t rounds = std::uint64_t{1} << cycles_power;
        // Example: no salt and the password "ab" (4 bytes in UTF-16LE) give unit 12 and 5461 units
        // per run, so 2^19 rounds take 97 updates, the last holding 32 units.
        const std::size_t per_run = std::max<std::size_t>(1, 65536 / unit);
        std::vector<unsigned char> run(unit * per_run);
        // Salt and password are laid out once; only each unit's last 8 bytes change from round to
        // round.
        for (std::size_t u = 0; u < per_run; ++u) {
            std::memcpy(run.data() + u * unit, salt.data(), salt.size());
            std::memcpy(run.data() + u * unit + salt.size(), pw.data(), pw.size());
        }
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        std::uint64_t counter = 0;
        while (counter < rounds) {
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(per_run, rounds - counter));
            for (std::size_t u = 0; u < n; ++u, ++counter) {
                unsigned char* c = run.data() + u * unit + unit - 8;
                // The counter is written little-endian and keeps rising across runs, so each unit
                // holds its round number, not its place in the run.
                for (int b = 0; b < 8; ++b) c[b] = static_cast<unsigned char>(counter >> (8 * b));
            }
            // Only the n units filled this time are hashed, so the final run may be short.
            EVP_DigestUpdate(md, run.data(), n * unit);
        }
        unsigned int len = 0;
        EVP_DigestFinal_ex(md, key.data(), &len);
        EVP_MD_CTX_free(md);
    }
    keys_.emplace(std::move(id), key);
    return key;
}

// The slice keeps a reference to `file`, which must outlive it.
InStreamPtr make_file_slice(File& file, std::uint64_t offset, std::uint64_t size) {
    return std::make_unique<FileSlice>(file, offset, size);
}

// Opens any byte range of an encrypted pack stream without decrypting the data before it.
Result<RangeOpener> make_aes_ranges(const CoderSpec& spec, File& file, std::uint64_t offset,
                                    std::uint64_t size, const CoderContext& context) {
    auto key = aes_key(spec, context);
    if (!key) return std::move(key).error();
    // Trailing bytes that do not fill a block are ignored, and the plain size is clipped to what
    // the whole blocks hold.
    const std::uint64_t packed = size - size % 16;
    // The opener captures `file` by reference, so it must not be used after the file is gone.
    const std::uint64_t out_size = std::min(spec.out_size, packed);
    return RangeOpener([&file, offset, packed, out_size, key = *key](
                           std::uint64_t from, std::uint64_t count) -> Result<InStreamPtr> {
        // Ranges reaching past the plain size are refused as truncated; the subtraction form keeps
        // from + count from overflowing.
        if (from > out_size || count > out_size - from) return truncated();
        // Example: from 40 and count 10 decrypt the blocks from 32 to 64, using the ciphertext at
        // 16..32 as the IV, then skip 8 bytes.
        const std::uint64_t start = from - from % 16;
        // The end rounds up to a block boundary but never past the last whole block.
        const std::uint64_t end = std::min(packed, (from + count + 15) / 16 * 16);
        unsigned char iv[16];
        // The first block is decrypted with the coder's own IV.
        if (start == 0) {
            std::memcpy(iv, key.iv, 16);
        } else {
            // In CBC the block before is the IV of the next.
            auto n = file.read_full_at(iv, 16, offset + start - 16);
            if (!n) return std::move(n).error();
            if (*n != 16) return truncated();
        }
        auto dec = std::make_unique<AesDecoder>(make_file_slice(file, offset + start, end - start),
                                                end - start);
        auto ok = dec->init(key.key, iv);
        if (!ok) return std::move(ok).error();
        // Decrypting starts at the block holding the range's first byte.
        unsigned char scrap[16];
        // At most 15 bytes are skipped, all inside the first decrypted block.
        for (std::size_t skip = static_cast<std::size_t>(from - start); skip > 0;) {
            auto n = dec->read(scrap, skip);
            if (!n) return std::move(n).error();
            if (*n == 0) return truncated();
            skip -= *n;
        }
        // CopyDecoder caps the output at `count` and reports truncation if the data ends early.
        return InStreamPtr(std::make_unique<CopyDecoder>(std::move(dec), count));
    });
}

// Known ids get their names; any other is printed in uppercase hex, so 0x1234 becomes "1234".
std::string method_name(std::uint64_t id) {
    switch (id) {
        case method::kCopy:
            return "Copy";
        case method::kLzma:
            return "LZMA";
        case method::kLzma2:
            return "LZMA2";
        case method::kPpmd:
            return "PPMd";
        case method::kBcj2:
            return "BCJ2";
        case method::kDeflate:
            return "Deflate";
        case method::kDeflate64:
            return "Deflate64";
        case method::kBzip2:
            return "BZip2";
        case method::kZstd:
            return "Zstandard";
        case method::kAes:
            return "7zAES";
        case method::kDelta:
            return "Delta";
        case method::kArm64:
            return "ARM64";
        default:
            break;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(id));
    return buf;
}

// BCJ2 takes exactly four inputs and every other method exactly one; any other count is reported
// as unsupported under the method's name.
Result<InStreamPtr> make_decoder(const CoderSpec& spec, std::vector<InStreamPtr> inputs,
                                 const CoderContext& context) {
    if (spec.method == method::kBcj2) {
#if SORVIK_HAVE_BCJ2
        if (inputs.size() != 4) return damaged("BCJ2");
        auto dec = std::make_unique<Bcj2Stream>(std::move(inputs));
        auto ok = dec->init(spec.out_size);
        if (!ok) return std::move(ok).error();
        return InStreamPtr(std::move(dec));
#else
        return unsupported("BCJ2");
#endif
    }
    if (inputs.size() != 1) return unsupported(method_name(spec.method));
    InStreamPtr in = std::move(inputs[0]);
    switch (spec.method) {
        case method::kCopy:
            // Copy only bounds its single input to out_size.
            return InStreamPtr(std::make_unique<CopyDecoder>(std::move(in), spec.out_size));
        case method::kLzma:
        case method::kLzma2:
            return make_lzma(spec, std::move(in));
        case method::kDeflate: {
            auto dec = std::make_unique<InflateDecoder>(std::move(in), spec.out_size);
            auto ok = dec->init();
            if (!ok) return std::move(ok).error();
            return InStreamPtr(std::move(dec));
        }
        case method::kDeflate64:
            return InStreamPtr(std::make_unique<Deflate64Stream>(std::move(in), spec.out_size));
        case method::kBzip2: {
            auto dec = std::make_unique<Bzip2Decoder>(std::move(in), spec.out_size);
            auto ok = dec->init();
            if (!ok) return std::move(ok).error();
            return InStreamPtr(std::move(dec));
        }
        case method::kZstd: {
            auto dec = std::make_unique<ZstdDecoder>(std::move(in), spec.out_size);
            auto ok = dec->init();
            if (!ok) return std::move(ok).error();
            return InStreamPtr(std::move(dec));
        }
        case method::kAes:
            return make_aes(spec, std::move(in), context);
        case method::kPpmd: {
#if SORVIK_HAVE_PPMD7
            auto dec = std::make_unique<PpmdStream>(std::move(in));
            auto ok = dec->init(spec);
            if (!ok) return std::move(ok).error();
            return InStreamPtr(std::move(dec));
#else
            return unsupported("PPMd");
#endif
        }
        default:
            // Remaining ids go to the branch and delta filters; make_filter reports any id it does
            // not know as unsupported.
            return make_filter(spec, std::move(in));
    }
}

}  // namespace sorvik::sevenz
