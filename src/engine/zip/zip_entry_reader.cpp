/*
 * Opens one ZIP entry's stored bytes and turns them into its content, running the bytes through
 * decryption, one decoder chosen by compression method, and the final checks. open_entry checks
 * the method and cipher, validates the local header and the password, and then builds a Reader
 * over a Source that spans only the ciphertext or compressed bytes. Each decoder pulls from that
 * Source, which decrypts in place as it reads. The Reader keeps a running CRC, and when the
 * decoder reports the end it checks the AES authentication code and the CRC. The cipher is
 * attached after the Reader is built, which works because no decoder reads in its constructor.
 */
#include "engine/zip/zip_entry_reader.h"

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/codec/deflate64.h"
#include "engine/codec/inflate.h"
#include "engine/codec/ppmd8_decoder.h"
#include "engine/zip/zip_crypto.h"

namespace sorvik::zip {

namespace {

// Largest single read from the archive into a buffered decoder's input. Smaller entries get a
// buffer of exactly their stored size.
constexpr std::size_t kInputBuffer = 256 * 1024;
// Deflate entries up to this size (packed and plain) are decoded in one call.
constexpr std::uint64_t kWholeInflateMax = 1u << 20;
constexpr std::size_t kLzmaPropsSize = 5;  // LZMA1 properties: lc/lp/pb byte and dictionary size

// Puts the same words in both message and detail, so callers that show either one see the reason.
Error coded(ErrorCode code, std::string words) {
    Error e = fail(code);
    e.message = words;
    e.detail = std::move(words);
    return e;
}
Error truncated() {
    return coded(ErrorCode::Truncated, "unexpected end of compressed data");
}
Error corrupt(std::string words) {
    return coded(ErrorCode::CorruptData, std::move(words));
}

// The entry's stored bytes, decrypted when the entry is encrypted.
class Source {
public:
    // pos and len cover only the bytes the decoder consumes, with any cipher header and trailing
    // authentication code already cut off by open_entry.
    Source(File& file, std::uint64_t pos, std::uint64_t len) : file_(file), pos_(pos), left_(len) {}

    void set_zipcrypto(std::unique_ptr<ZipCrypto> c) { zipcrypto_ = std::move(c); }
    void set_aes(std::unique_ptr<WinZipAes> a) { aes_ = std::move(a); }
    WinZipAes* aes() { return aes_.get(); }
    std::uint64_t left() const { return left_; }

    // Up to cap bytes; 0 at the end of the entry's data.
    Result<std::size_t> read(unsigned char* buf, std::size_t cap) {
        // Taking the minimum with cap first keeps the cast in range even when left_ is far beyond
        // size_t.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left_));
        if (n == 0) return std::size_t{0};
        auto got = file_.read_full_at(buf, n, pos_);
        if (!got) return std::move(got).error();
        // The entry's range was checked against the file size at opening, so a short read here
        // means the file ended early.
        if (*got != n) return coded(ErrorCode::Truncated, "unexpected end of archive");
        pos_ += n;
        left_ -= n;
        // Decryption happens in place after pos_ and left_ advance. open_entry attaches at most
        // one cipher, so the two branches never both run.
        if (zipcrypto_) zipcrypto_->decrypt(buf, n);
        if (aes_) {
            if (auto st = aes_->decrypt(buf, n); !st) return std::move(st).error();
        }
        return n;
    }

private:
    File& file_;
    std::uint64_t pos_;
    std::uint64_t left_;
    std::unique_ptr<ZipCrypto> zipcrypto_;
    std::unique_ptr<WinZipAes> aes_;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Up to cap decoded bytes; 0 once the stream has ended.
    virtual Result<std::size_t> read(unsigned char* out, std::size_t cap) = 0;
};

class StoredDecoder : public Decoder {
public:
    explicit StoredDecoder(Source& src) : src_(src) {}
    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        return src_.read(out, cap);
    }

private:
    Source& src_;
};

// Shared input buffering for the library decoders.
class BufferedDecoder : public Decoder {
protected:
    // The buffer is min(kInputBuffer, stored size) but at least one byte, so in_.data() is never
    // empty. For example, a 10 000-byte entry gets a 10 000-byte buffer.
    explicit BufferedDecoder(Source& src)
        : src_(src),
          in_(static_cast<std::size_t>(
              std::max<std::uint64_t>(1, std::min<std::uint64_t>(kInputBuffer, src.left())))) {}

    // Refills the input when it is used up. False at the end of the input.
    Result<bool> fill(const unsigned char*& next, std::size_t& avail) {
        // Leftover input the library has not consumed is passed through unchanged, so no bytes are
        // skipped.
        if (avail > 0) return true;
        if (eof_) return false;
        auto got = src_.read(in_.data(), in_.size());
        if (!got) return std::move(got).error();
        if (*got == 0) {
            eof_ = true;
            return false;
        }
        next = in_.data();
        avail = *got;
        return true;
    }

    Source& src_;
    std::vector<unsigned char> in_;
    // eof_ latches once the Source returns 0, so the Source is never asked again. done_ is set by
    // subclasses when the library reports the stream's end.
    bool eof_ = false;
    bool done_ = false;
};

// Deflate through the fast decoder (ISA-L where the CPU suits it, zlib
// otherwise, chosen at run time), which keeps its own input buffer.
class InflateDecoder : public Decoder {
public:
    // The Source is owned by the Reader and declared before dec_, so it outlives the lambda that
    // captures it by reference.
    explicit InflateDecoder(Source& src)
        : dec_([&src](unsigned char* buf, std::size_t cap) { return src.read(buf, cap); }) {}
    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        return dec_.read(out, cap);
    }

private:
    codec::Inflater dec_;
};

// A small Deflate entry whose sizes are known: read whole and decoded in
// one call (ISA-L's stateless decoder needs no per-entry state), then
// handed out. When that fails (damaged data, a size the directory states
// wrongly) the same bytes go through the streaming decoder, so the entry
// fails, or keeps its broken part, exactly as a large one does.
class WholeInflateDecoder : public Decoder {
public:
    WholeInflateDecoder(Source& src, std::uint64_t packed_size, std::uint64_t plain_size,
                        InflateScratch& scratch)
        : src_(src),
          packed_size_(static_cast<std::size_t>(packed_size)),
          plain_size_(static_cast<std::size_t>(plain_size)),
          scratch_(scratch) {}

    // The whole decode runs on the first call. Later calls copy slices of plain_, or pass through
    // to the fallback, and return 0 once given_ reaches plain_size_.
    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        if (!started_) {
            started_ = true;
            if (auto st = decode(); !st) return std::move(st).error();
        }
        if (fallback_) return fallback_->read(out, cap);
        const std::size_t n = std::min(cap, plain_size_ - given_);
        std::memcpy(out, plain_ + given_, n);
        given_ += n;
        return n;
    }

private:
    Status decode() {
        // Scratch buffers are reused from entry to entry, so packed_ and plain_ stay valid only
        // until the scratch is handed to another entry.
        packed_ = scratch_.packed(packed_size_);
        std::size_t have = 0;
        while (have < packed_size_) {
            auto got = src_.read(packed_ + have, packed_size_ - have);
            if (!got) return std::move(got).error();
            // If the Source ends early, have stays below packed_size_. That skips the one-call
            // decode and leaves the streaming decoder to report the damage.
            if (*got == 0) break;
            have += *got;
        }
        plain_ = scratch_.plain(plain_size_);
        if (have == packed_size_ &&
            codec::inflate_known_size(packed_, packed_size_, plain_, plain_size_).ok()) {
            return {};
        }
        // The fallback replays exactly the have bytes already read, then yields 0, because the
        // Source itself is already drained.
        fallback_ = std::make_unique<codec::Inflater>(
            [this, have](unsigned char* buf, std::size_t cap) -> Result<std::size_t> {
                const std::size_t n = std::min(cap, have - replayed_);
                std::memcpy(buf, packed_ + replayed_, n);
                replayed_ += n;
                return n;
            });
        return {};
    }

    Source& src_;
    std::size_t packed_size_;
    std::size_t plain_size_;
    InflateScratch& scratch_;
    unsigned char* packed_ = nullptr;
    unsigned char* plain_ = nullptr;
    std::size_t given_ = 0;
    std::size_t replayed_ = 0;
    bool started_ = false;
    std::unique_ptr<codec::Inflater> fallback_;
};

class Deflate64Decoder : public Decoder {
public:
    explicit Deflate64Decoder(Source& src)
        : dec_([&src](unsigned char* buf, std::size_t cap) { return src.read(buf, cap); }) {}
    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        return dec_.read(out, cap);
    }

private:
    codec::Deflate64Decoder dec_;
};

// PPMd variant I (method 98): the codec reads the 2-byte header that starts
// the data, and the entry ends once its size came out (an end mark the
// writer may have added after that is not read).
class PpmdDecoder : public Decoder {
public:
    // size_ is the entry's uncompressed size from the directory. It tells the codec when the
    // content is complete.
    PpmdDecoder(Source& src, std::uint64_t size) : src_(src), size_(size) {}
    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        // Creation is deferred to the first read because create_zip consumes the 2-byte header
        // from the Source, after the cipher has been attached.
        if (!dec_) {
            auto made = codec::Ppmd8Decoder::create_zip(
                size_, [this](unsigned char* buf, std::size_t n) { return src_.read(buf, n); });
            if (!made) return std::move(made).error();
            dec_ = std::move(*made);
        }
        return dec_->read(out, cap);
    }

private:
    Source& src_;
    std::uint64_t size_;
    std::unique_ptr<codec::Ppmd8Decoder> dec_;
};

class Bzip2Decoder : public BufferedDecoder {
public:
    explicit Bzip2Decoder(Source& src) : BufferedDecoder(src) {
        // A failed init is remembered rather than thrown. Every read then fails with OutOfMemory,
        // and the destructor skips BZ2_bzDecompressEnd.
        ok_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
    }
    ~Bzip2Decoder() override {
        if (ok_) BZ2_bzDecompressEnd(&bz_);
    }
    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        if (!ok_) return fail(ErrorCode::OutOfMemory);
        bz_.next_out = reinterpret_cast<char*>(out);
        // bz_stream counts are unsigned int, so a larger cap is clamped to 2^30. The call then
        // returns fewer bytes, which the caller simply asks for again.
        bz_.avail_out = static_cast<unsigned>(std::min<std::size_t>(cap, 1u << 30));
        const unsigned want = bz_.avail_out;
        while (bz_.avail_out > 0 && !done_) {
            const unsigned char* next = reinterpret_cast<const unsigned char*>(bz_.next_in);
            std::size_t avail = bz_.avail_in;
            auto more = fill(next, avail);
            if (!more) return std::move(more).error();
            bz_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(next));
            bz_.avail_in = static_cast<unsigned>(avail);
            const unsigned out_before = bz_.avail_out;
            const int ret = BZ2_bzDecompress(&bz_);
            if (ret == BZ_STREAM_END) {
                done_ = true;
            } else if (ret != BZ_OK) {
                return corrupt("invalid bzip2 data (error " + std::to_string(ret) + ")");
            } else if (!*more && bz_.avail_out == out_before) {
                return truncated();
            }
        }
        return static_cast<std::size_t>(want - bz_.avail_out);
    }

private:
    bz_stream bz_{};
    bool ok_ = false;
};

// liblzma for XZ streams (method 95) and for raw LZMA (method 14), whose
// data starts with a 4-byte version/size header and the 5 property bytes.
class LzmaDecoder : public BufferedDecoder {
public:
    LzmaDecoder(Source& src, bool xz, std::uint64_t size)
        : BufferedDecoder(src), xz_(xz), limit_(size) {}
    ~LzmaDecoder() override { lzma_end(&s_); }

    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        if (!started_) {
            if (auto st = start(); !st) return std::move(st).error();
            started_ = true;
        }
        // Raw LZMA output is bounded by the directory's uncompressed size. For example, with
        // limit_ 100 and cap 4096 one call yields at most 100 bytes, after which limit_ is 0 and
        // the next call returns 0 as the end, even if the decoder never reported a stream end.
        if (!xz_) cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap, limit_));
        if (cap == 0) return std::size_t{0};
        s_.next_out = out;
        s_.avail_out = cap;
        while (s_.avail_out > 0 && !done_) {
            const unsigned char* next = s_.next_in;
            std::size_t avail = s_.avail_in;
            auto more = fill(next, avail);
            if (!more) return std::move(more).error();
            s_.next_in = next;
            s_.avail_in = avail;
            const std::size_t out_before = s_.avail_out;
            const lzma_ret ret = lzma_code(&s_, LZMA_RUN);
            if (ret == LZMA_STREAM_END) {
                done_ = true;
            } else if (ret != LZMA_OK) {
                return corrupt(std::string(xz_ ? "invalid XZ data" : "invalid LZMA data") +
                               " (error " + std::to_string(static_cast<int>(ret)) + ")");
            } else if (!*more && s_.avail_out == out_before) {
                return truncated();
            }
        }
        const std::size_t n = cap - s_.avail_out;
        if (!xz_) limit_ -= n;
        return n;
    }

private:
    Status start() {
        if (xz_) {
            // UINT64_MAX sets no memory limit, and the flags are 0.
            if (lzma_stream_decoder(&s_, UINT64_MAX, 0) != LZMA_OK) {
                return fail(ErrorCode::OutOfMemory);
            }
            return {};
        }
        // The raw LZMA header: two bytes at offset 0 that are not inspected, then a little-endian
        // 16-bit properties length at offset 2, then the properties themselves.
        unsigned char head[4 + kLzmaPropsSize];
        std::size_t have = 0;
        while (have < sizeof head) {
            auto got = src_.read(head + have, sizeof head - have);
            if (!got) return std::move(got).error();
            if (*got == 0) return truncated();
            have += *got;
        }
        // Only a properties length equal to kLzmaPropsSize is accepted, since exactly that many
        // bytes were read.
        if (get16(head + 2) != kLzmaPropsSize) return corrupt("invalid LZMA properties");
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_properties_decode(&filters[0], nullptr, head + 4, kLzmaPropsSize) != LZMA_OK) {
            return corrupt("invalid LZMA properties");
        }
        const lzma_ret ret = lzma_raw_decoder(&s_, filters);
        // The options that lzma_properties_decode allocated are freed as soon as the decoder has
        // been set up or has failed, on both paths.
        std::free(filters[0].options);
        if (ret != LZMA_OK) return corrupt("cannot start the LZMA decoder");
        return {};
    }
    // Little-endian: the first byte is the low half.
    static unsigned get16(const unsigned char* p) { return p[0] | (p[1] << 8u); }

    lzma_stream s_ = LZMA_STREAM_INIT;
    bool xz_;
    bool started_ = false;
    std::uint64_t limit_;  // LZMA: output still expected
};

class ZstdDecoder : public BufferedDecoder {
public:
    explicit ZstdDecoder(Source& src) : BufferedDecoder(src), ds_(ZSTD_createDStream()) {}
    ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }

    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        if (ds_ == nullptr) return fail(ErrorCode::OutOfMemory);
        ZSTD_outBuffer ob{out, cap, 0};
        while (ob.pos < ob.size && !done_) {
            // The input position is rebuilt from ib_, so bytes that ZSTD_decompressStream left
            // unconsumed are handed back to it first.
            const unsigned char* next = static_cast<const unsigned char*>(ib_.src) + ib_.pos;
            std::size_t avail = ib_.size - ib_.pos;
            auto more = fill(next, avail);
            if (!more) return std::move(more).error();
            if (!*more) {
                // Input used up: the stream must sit at a frame boundary.
                if (last_ != 0) return truncated();
                done_ = true;
                break;
            }
            ib_ = ZSTD_inBuffer{next, avail, 0};
            // last_ is 0 only when a frame is fully decoded and flushed. Any other value means
            // more input is still expected.
            last_ = ZSTD_decompressStream(ds_, &ob, &ib_);
            if (ZSTD_isError(last_)) {
                return corrupt(std::string("invalid Zstandard data: ") + ZSTD_getErrorName(last_));
            }
        }
        return ob.pos;
    }

private:
    ZSTD_DStream* ds_;
    ZSTD_inBuffer ib_{nullptr, 0, 0};
    // Starts nonzero, so if the input ends before any decompress call, that counts as truncation
    // rather than empty content.
    std::size_t last_ = 1;
};

class Reader : public EntryReader {
public:
    Reader(File& file, std::uint64_t data_pos, std::uint64_t data_len, const ZipEntry& entry,
           std::uint16_t method, InflateScratch* scratch)
        : src_(file, data_pos, data_len), file_(file), expected_crc_(entry.crc32) {
        // AE-2 entries carry no CRC; their authentication code protects them.
        check_crc_ = !(entry.aes && entry.aes->vendor_version == 2);
        // An empty payload is empty content for every method except LZMA. LZMA still needs its
        // header, so its start() fails with Truncated.
        if (data_len == 0 && method != kMethodLzma) {
            dec_ = std::make_unique<StoredDecoder>(src_);  // no data: empty content
            return;
        }
        switch (method) {
            case kMethodStored:
                dec_ = std::make_unique<StoredDecoder>(src_);
                break;
            case kMethodDeflate:
                // The one-call path needs scratch buffers and both sizes within kWholeInflateMax.
                // For example, a 2 MiB file that deflates to 500 KiB streams instead.
                if (scratch != nullptr && data_len <= kWholeInflateMax &&
                    entry.uncompressed_size <= kWholeInflateMax) {
                    dec_ = std::make_unique<WholeInflateDecoder>(src_, data_len,
                                                                 entry.uncompressed_size, *scratch);
                } else {
                    dec_ = std::make_unique<InflateDecoder>(src_);
                }
                break;
            case kMethodDeflate64:
                dec_ = std::make_unique<Deflate64Decoder>(src_);
                break;
            case kMethodBzip2:
                dec_ = std::make_unique<Bzip2Decoder>(src_);
                break;
            case kMethodLzma:
                dec_ = std::make_unique<LzmaDecoder>(src_, false, entry.uncompressed_size);
                break;
            case kMethodXz:
                dec_ = std::make_unique<LzmaDecoder>(src_, true, entry.uncompressed_size);
                break;
            case kMethodPpmd:
                dec_ = std::make_unique<PpmdDecoder>(src_, entry.uncompressed_size);
                break;
            // Reader is built only by open_entry, after unsupported_method has accepted the
            // method. That leaves kMethodZstd as the only value reaching this branch.
            default:
                dec_ = std::make_unique<ZstdDecoder>(src_);
                break;
        }
    }

    Source& source() { return src_; }
    void set_mac_pos(std::uint64_t pos) { mac_pos_ = pos; }

    Result<std::size_t> read(unsigned char* out, std::size_t cap) override {
        // done_ latches after the checks pass, so further calls return 0 without touching the
        // decoder or repeating the checks.
        if (done_ || cap == 0) return std::size_t{0};
        auto n = dec_->read(out, cap);
        if (!n) return n;
        if (*n > 0) {
            // The CRC runs over each block as it is handed out, so a mismatch is found only after
            // all the data has been delivered.
            crc_ = codec::crc32_fast(crc_, out, *n);
            return n;
        }
        if (WinZipAes* aes = src_.aes()) {
            // The code covers all the encrypted data, read or not.
            unsigned char scratch[4096];
            while (src_.left() > 0) {
                auto got = src_.read(scratch, sizeof scratch);
                if (!got) return std::move(got).error();
            }
            unsigned char mac[WinZipAes::kMacSize];
            // mac_pos_ was set by open_entry to the byte right after the ciphertext.
            auto got = file_.read_full_at(mac, sizeof mac, mac_pos_);
            if (!got) return std::move(got).error();
            if (*got != sizeof mac) return coded(ErrorCode::Truncated, "unexpected end of archive");
            auto ok = aes->verify(mac);
            if (!ok) return std::move(ok).error();
            if (!*ok) return coded(ErrorCode::ChecksumMismatch, "authentication code mismatch");
        }
        // Reached only after the decoder reports the end. A decoder error returns earlier and
        // leaves done_ unset.
        if (check_crc_ && crc_ != expected_crc_)
            return coded(ErrorCode::ChecksumMismatch, "CRC mismatch");
        done_ = true;
        return std::size_t{0};
    }

private:
    Source src_;
    File& file_;
    std::unique_ptr<Decoder> dec_;
    std::uint32_t crc_ = 0;
    std::uint32_t expected_crc_;
    bool check_crc_ = true;
    bool done_ = false;
    std::uint64_t mac_pos_ = 0;
};

// WinZip AES entries record the AES marker as their method. The real compression method is carried
// in the AES extra field.
std::uint16_t effective_method(const ZipEntry& e) {
    return e.method == kMethodAes && e.aes ? e.aes->method : e.method;
}

}  // namespace

// Names a method for messages. Number 20 gets the Zstandard name here, but unsupported_method does
// not accept 20, so such an entry is refused under that name.
std::string method_name(std::uint16_t method) {
    switch (method) {
        case kMethodStored:
            return "Store";
        case kMethodDeflate:
            return "Deflate";
        case kMethodDeflate64:
            return "Deflate64";
        case kMethodBzip2:
            return "BZip2";
        case kMethodLzma:
            return "LZMA";
        case kMethodZstd:
        case 20:  // the number early Zstandard writers used
            return "Zstandard";
        case kMethodXz:
            return "XZ";
        case kMethodPpmd:
            return "PPMd";
        case 1:
            return "Shrink";
        case 2:
        case 3:
        case 4:
        case 5:
            return "Reduce";
        case 6:
            return "Implode";
        case 10:
            return "PKWARE Imploding";
        case 18:
            return "IBM TERSE";
        case 19:
            return "IBM LZ77";
        case 96:
            return "JPEG";
        case 97:
            return "WavPack";
        default:
            return "method " + std::to_string(method);
    }
}

// The checks run in a set order: a missing AES field (corrupt data), an AES strength outside 1 to
// 3, PKWARE strong encryption, and then the decoded method. Only the eight methods in the switch
// pass.
std::optional<Error> unsupported_method(const ZipEntry& e) {
    if (e.method == kMethodAes && !e.aes) return corrupt("invalid WinZip AES extra field");
    if (e.aes && (e.aes->strength < 1 || e.aes->strength > 3)) {
        Error err = fail(ErrorCode::UnsupportedMethod);
        err.method = "AES (strength " + std::to_string(e.aes->strength) + ")";
        err.message = "unsupported AES key strength";
        return err;
    }
    if ((e.flags & kFlagStrongEncryption) != 0 && (e.flags & kFlagEncrypted) != 0) {
        Error err = fail(ErrorCode::UnsupportedMethod);
        err.method = "PKWARE strong encryption";
        err.message = "unsupported encryption method (PKWARE strong encryption)";
        return err;
    }
    switch (effective_method(e)) {
        case kMethodStored:
        case kMethodDeflate:
        case kMethodDeflate64:
        case kMethodBzip2:
        case kMethodLzma:
        case kMethodZstd:
        case kMethodXz:
        case kMethodPpmd:
            return std::nullopt;
        default: {
            Error err = fail(ErrorCode::UnsupportedMethod);
            err.method = method_name(effective_method(e));
            err.message = "unsupported compression method " + std::to_string(effective_method(e));
            return err;
        }
    }
}

// On failure it returns null and fills failure. Nothing read at this point stays in the returned
// reader except the cipher state.
std::unique_ptr<EntryReader> open_entry(File& file, std::uint64_t file_size,
                                        std::uint64_t base_offset, const ZipEntry& entry,
                                        const std::string* password, OpenFailure& failure,
                                        InflateScratch* scratch) {
    // Unspecified codes are narrowed the same way ZipEntries does for read errors. I/O errors
    // become SystemError and everything else becomes CorruptData.
    auto fail_error = [&](Error err) {
        failure.wrong_password = false;
        if (err.code == ErrorCode::Unspecified) {
            err.code = err.kind == ErrorKind::Io ? ErrorCode::SystemError : ErrorCode::CorruptData;
            err.kind = error_code_kind(err.code);
            if (err.detail.empty()) err.detail = err.message;
        }
        failure.reason = err.message;
        failure.error = std::move(err);
        return std::unique_ptr<EntryReader>();
    };
    auto fail_with = [&](std::string reason) { return fail_error(corrupt(std::move(reason))); };
    // A missing password gives NeedsPassword and a given one gives WrongPassword. Both use the
    // fixed wrong-password text as the reason.
    auto wrong_password = [&] {
        failure.wrong_password = true;
        failure.reason = kWrongPasswordMessage;
        failure.error = fail(password ? ErrorCode::WrongPassword : ErrorCode::NeedsPassword);
        return std::unique_ptr<EntryReader>();
    };
    if (auto why = unsupported_method(entry)) return fail_error(std::move(*why));

    // header_pos < base_offset catches a sum that wrapped past 2^64. Comparing against file_size
    // minus header_pos avoids a second overflow. For example, with file_size 1000 and header_pos
    // 980, only 20 bytes remain, fewer than a local header needs.
    const std::uint64_t header_pos = base_offset + entry.local_header_offset;
    if (header_pos < base_offset || header_pos > file_size ||
        file_size - header_pos < LocalFileHeader::kSize) {
        return fail_with("local header lies outside the archive");
    }
    unsigned char raw[LocalFileHeader::kSize];
    auto got = file.read_full_at(raw, sizeof raw, header_pos);
    if (!got) return fail_error(std::move(got).error());
    auto local = *got == sizeof raw ? LocalFileHeader::parse(raw) : std::nullopt;
    if (!local) return fail_with("bad local file header");
    const std::uint64_t data_pos =
        header_pos + LocalFileHeader::kSize + local->name_length + local->extra_length;
    if (data_pos > file_size || entry.compressed_size > file_size - data_pos) {
        return fail_error(
            coded(ErrorCode::Truncated, "entry data runs past the end of the archive"));
    }
    std::uint64_t pos = data_pos;
    std::uint64_t len = entry.compressed_size;
    const bool encrypted = (entry.flags & kFlagEncrypted) != 0;

    std::unique_ptr<ZipCrypto> zipcrypto;
    std::unique_ptr<WinZipAes> aes;
    std::uint64_t mac_pos = 0;
    if (encrypted && entry.method == kMethodAes) {
        const std::size_t salt = WinZipAes::salt_size(entry.aes->strength);
        const std::size_t overhead = salt + WinZipAes::kVerifierSize + WinZipAes::kMacSize;
        // The length is checked before the password, so damaged data reports as corrupt even when
        // no password was given.
        if (len < overhead) return fail_with("encrypted data is too short");
        if (password == nullptr) return wrong_password();
        // Sized for a salt of up to 16 bytes plus the verifier. Only salt + kVerifierSize bytes
        // are read.
        unsigned char head[16 + WinZipAes::kVerifierSize];
        auto n = file.read_full_at(head, salt + WinZipAes::kVerifierSize, pos);
        if (!n) return fail_error(std::move(n).error());
        if (*n != salt + WinZipAes::kVerifierSize) return fail_error(truncated());
        bool wrong = false;
        auto made = WinZipAes::create(*password, entry.aes->strength, head, head + salt, wrong);
        if (!made) return fail_error(std::move(made).error());
        if (wrong) return wrong_password();
        aes = std::move(*made);
        // The stored layout is salt, verifier, ciphertext, authentication code. After these two
        // lines pos..pos+len is the ciphertext alone, and mac_pos works out to data_pos +
        // compressed_size − kMacSize.
        pos += salt + WinZipAes::kVerifierSize;
        len -= overhead;
        mac_pos = pos + len;
    } else if (encrypted) {
        if (len < ZipCrypto::kHeaderSize) return fail_with("encrypted data is too short");
        if (password == nullptr) return wrong_password();
        unsigned char head[ZipCrypto::kHeaderSize];
        auto n = file.read_full_at(head, sizeof head, pos);
        if (!n) return fail_error(std::move(n).error());
        if (*n != sizeof head) return fail_error(truncated());
        zipcrypto = std::make_unique<ZipCrypto>(*password);
        // The last decrypted header byte is the check value. For example, with crc32 0x1A2B3C4D
        // the expected check is 0x1A.
        const unsigned char check = zipcrypto->decrypt_header(head);
        // Writers that stream (data descriptor) check against the time
        // instead of the CRC; either high byte is accepted then.
        const bool ok = check == (entry.crc32 >> 24) || ((entry.flags & kFlagDataDescriptor) != 0 &&
                                                         check == (entry.dos.time >> 8));
        if (!ok) return wrong_password();
        pos += ZipCrypto::kHeaderSize;
        len -= ZipCrypto::kHeaderSize;
    } else if (entry.method == kMethodAes) {
        return fail_with("WinZip AES entry without the encryption flag");
    }

    // The Source gets the post-header position and the ciphertext length. The cipher is attached
    // below, before any read, because the decoders defer their first read.
    auto reader = std::make_unique<Reader>(file, pos, len, entry, effective_method(entry), scratch);
    if (zipcrypto) reader->source().set_zipcrypto(std::move(zipcrypto));
    if (aes) {
        reader->source().set_aes(std::move(aes));
        reader->set_mac_pos(mac_pos);
    }
    return reader;
}

}  // namespace sorvik::zip
