// gzip through zlib, bzip2 through libbzip2, xz through liblzma and
// Zstandard through libzstd, each driven here so that every member/stream of a file is decoded and
// the failure texts are the decoders' own.
#include "engine/tar/stream_decoder.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <vector>

#include "engine/common/fs.h"

namespace sorvik {

Result<std::span<const unsigned char>> DecodedStream::next() {
    if (!pending_.empty()) {
        held_ = std::move(pending_);
        pending_.clear();
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(held_.data()),
                                              held_.size());
    }
    return decode();
}

Result<std::string> DecodedStream::peek(std::size_t n) {
    while (pending_.size() < n) {
        auto chunk = decode();
        if (!chunk) return std::move(chunk).error();
        if (chunk->empty()) break;
        pending_.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    }
    return pending_.substr(0, n);
}

namespace {

constexpr std::size_t kInputSize = 64 * 1024;
constexpr std::size_t kOutputSize = 256 * 1024;
constexpr const char* kUnexpectedEnd = "unexpected end of file";

using Chunk = Result<std::span<const unsigned char>>;

// The compressed input: a buffer refilled from the file, keeping the bytes
// the decoder has not consumed yet.
class Input {
public:
    explicit Input(File file) : file_(std::move(file)), buf_(kInputSize) {}

    const unsigned char* data() const { return buf_.data() + pos_; }
    std::size_t size() const { return end_ - pos_; }
    bool at_eof() const { return eof_; }
    void consume(std::size_t n) { pos_ += n; }

    // Reads more bytes after those still held; false at the end of the file.
    Result<bool> fill() {
        if (eof_) return false;
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        if (end_ == buf_.size()) return true;
        auto got = file_.read(buf_.data() + end_, buf_.size() - end_);
        if (!got) return std::move(got).error();
        if (*got == 0) {
            eof_ = true;
            return false;
        }
        end_ += *got;
        return true;
    }

    // Makes at least n bytes available unless the file ends first.
    Status want(std::size_t n) {
        while (size() < n) {
            auto more = fill();
            if (!more) return std::move(more).error();
            if (!*more) break;
        }
        return {};
    }

private:
    File file_;
    std::vector<unsigned char> buf_;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
};

class RawStream : public DecodedStream {
public:
    explicit RawStream(File file) : file_(std::move(file)), out_(kOutputSize) {}

protected:
    Chunk decode() override {
        auto got = file_.read(out_.data(), out_.size());
        if (!got) return std::move(got).error();
        return std::span<const unsigned char>(out_.data(), *got);
    }

private:
    File file_;
    std::vector<unsigned char> out_;
};

class GzipStream : public DecodedStream {
public:
    explicit GzipStream(File file) : in_(std::move(file)), out_(kOutputSize) {}
    ~GzipStream() override {
        if (ready_) inflateEnd(&z_);
    }
    bool init() { return ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }

protected:
    Chunk decode() override {
        while (!finished_) {
            if (member_done_) {
                // Another member follows only when its magic does; anything
                // else after a complete member is ignored, as gzip -d does.
                auto w = in_.want(2);
                if (!w) return std::move(w).error();
                if (in_.size() < 2 || in_.data()[0] != 0x1F || in_.data()[1] != 0x8B) {
                    finished_ = true;
                    break;
                }
                inflateReset(&z_);
                member_done_ = false;
            }
            if (in_.size() == 0 && !in_.at_eof()) {
                auto more = in_.fill();
                if (!more) return std::move(more).error();
            }
            z_.next_in = const_cast<unsigned char*>(in_.data());
            z_.avail_in = static_cast<uInt>(in_.size());
            z_.next_out = out_.data();
            z_.avail_out = static_cast<uInt>(out_.size());
            int rc = inflate(&z_, Z_NO_FLUSH);
            in_.consume(in_.size() - z_.avail_in);
            const std::size_t produced = out_.size() - z_.avail_out;
            if (rc == Z_STREAM_END) {
                member_done_ = true;
                if (produced > 0) return std::span<const unsigned char>(out_.data(), produced);
                continue;
            }
            if (rc == Z_OK || rc == Z_BUF_ERROR) {
                if (produced > 0) return std::span<const unsigned char>(out_.data(), produced);
                if (in_.size() == 0 && in_.at_eof()) return fail(kUnexpectedEnd);
                continue;
            }
            if (rc == Z_MEM_ERROR) return fail("out of memory");
            return fail(z_.msg ? z_.msg : "invalid compressed data");
        }
        return std::span<const unsigned char>();
    }

private:
    Input in_;
    std::vector<unsigned char> out_;
    z_stream z_{};
    bool ready_ = false;
    bool member_done_ = false;
    bool finished_ = false;
};

class Bzip2Stream : public DecodedStream {
public:
    explicit Bzip2Stream(File file) : in_(std::move(file)), out_(kOutputSize) {}
    ~Bzip2Stream() override {
        if (ready_) BZ2_bzDecompressEnd(&bz_);
    }
    bool init() { return ready_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK; }

protected:
    Chunk decode() override {
        while (!finished_) {
            if (stream_done_) {
                // pbzip2 and concatenated files hold several streams; bytes
                // after the last one are ignored, as bzip2 -d does.
                auto w = in_.want(4);
                if (!w) return std::move(w).error();
                const unsigned char* p = in_.data();
                if (in_.size() < 4 || std::memcmp(p, "BZh", 3) != 0 || p[3] < '1' || p[3] > '9') {
                    finished_ = true;
                    break;
                }
                BZ2_bzDecompressEnd(&bz_);
                bz_ = bz_stream{};
                if (!(ready_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK))
                    return fail("out of memory");
                stream_done_ = false;
            }
            if (in_.size() == 0 && !in_.at_eof()) {
                auto more = in_.fill();
                if (!more) return std::move(more).error();
            }
            bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data()));
            bz_.avail_in = static_cast<unsigned>(in_.size());
            bz_.next_out = reinterpret_cast<char*>(out_.data());
            bz_.avail_out = static_cast<unsigned>(out_.size());
            int rc = BZ2_bzDecompress(&bz_);
            in_.consume(in_.size() - bz_.avail_in);
            const std::size_t produced = out_.size() - bz_.avail_out;
            if (rc == BZ_STREAM_END) {
                stream_done_ = true;
                if (produced > 0) return std::span<const unsigned char>(out_.data(), produced);
                continue;
            }
            if (rc == BZ_OK) {
                if (produced > 0) return std::span<const unsigned char>(out_.data(), produced);
                if (in_.size() == 0 && in_.at_eof()) return fail(kUnexpectedEnd);
                continue;
            }
            switch (rc) {
                case BZ_DATA_ERROR:
                    return fail("bzip2 data integrity error");
                case BZ_DATA_ERROR_MAGIC:
                    return fail("not bzip2 data");
                case BZ_MEM_ERROR:
                    return fail("out of memory");
                default:
                    return fail("bzip2 decoder error");
            }
        }
        return std::span<const unsigned char>();
    }

private:
    Input in_;
    std::vector<unsigned char> out_;
    bz_stream bz_{};
    bool ready_ = false;
    bool stream_done_ = false;
    bool finished_ = false;
};

class XzStream : public DecodedStream {
public:
    explicit XzStream(File file) : in_(std::move(file)), out_(kOutputSize) {}
    ~XzStream() override { lzma_end(&lz_); }
    // No memory limit; concatenated streams and stream padding are read too.
    bool init() { return lzma_stream_decoder(&lz_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK; }

protected:
    Chunk decode() override {
        while (!finished_) {
            if (in_.size() == 0 && !in_.at_eof()) {
                auto more = in_.fill();
                if (!more) return std::move(more).error();
            }
            lz_.next_in = in_.data();
            lz_.avail_in = in_.size();
            lz_.next_out = out_.data();
            lz_.avail_out = out_.size();
            lzma_ret rc = lzma_code(&lz_, in_.at_eof() ? LZMA_FINISH : LZMA_RUN);
            in_.consume(in_.size() - lz_.avail_in);
            const std::size_t produced = out_.size() - lz_.avail_out;
            if (rc == LZMA_STREAM_END) finished_ = true;
            if (rc == LZMA_OK || rc == LZMA_STREAM_END) {
                if (produced > 0) return std::span<const unsigned char>(out_.data(), produced);
                continue;
            }
            switch (rc) {
                case LZMA_BUF_ERROR:
                    return fail(kUnexpectedEnd);
                case LZMA_DATA_ERROR:
                    return fail("compressed data is corrupt");
                case LZMA_FORMAT_ERROR:
                    return fail("file format not recognized");
                case LZMA_OPTIONS_ERROR:
                    return fail("unsupported compression options");
                case LZMA_MEM_ERROR:
                    return fail("cannot allocate memory");
                default:
                    return fail("xz decoder error");
            }
        }
        return std::span<const unsigned char>();
    }

private:
    Input in_;
    std::vector<unsigned char> out_;
    lzma_stream lz_ = LZMA_STREAM_INIT;
    bool finished_ = false;
};

class ZstdStream : public DecodedStream {
public:
    explicit ZstdStream(File file) : in_(std::move(file)), out_(kOutputSize) {}
    ~ZstdStream() override { ZSTD_freeDStream(z_); }
    bool init() {
        z_ = ZSTD_createDStream();
        return z_ != nullptr && !ZSTD_isError(ZSTD_initDStream(z_));
    }

protected:
    // One frame after another to the end of the file, as zstd -d does;
    // skippable frames are passed over by libzstd itself. The file must end
    // on a frame boundary.
    Chunk decode() override {
        while (!finished_) {
            if (in_.size() == 0 && !in_.at_eof()) {
                auto more = in_.fill();
                if (!more) return std::move(more).error();
            }
            // A full output buffer may leave decoded bytes inside libzstd:
            // it is called again even when the input is used up.
            if (in_.size() == 0 && in_.at_eof() && !output_full_) {
                if (!frame_done_) return fail(kUnexpectedEnd);
                finished_ = true;
                break;
            }
            ZSTD_inBuffer input{in_.data(), in_.size(), 0};
            ZSTD_outBuffer output{out_.data(), out_.size(), 0};
            const std::size_t rc = ZSTD_decompressStream(z_, &output, &input);
            in_.consume(input.pos);
            if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
            // 0: a frame has just ended and was flushed completely.
            frame_done_ = rc == 0;
            output_full_ = output.pos == output.size;
            if (output.pos > 0) return std::span<const unsigned char>(out_.data(), output.pos);
        }
        return std::span<const unsigned char>();
    }

private:
    Input in_;
    std::vector<unsigned char> out_;
    ZSTD_DStream* z_ = nullptr;
    bool frame_done_ = true;
    bool output_full_ = false;
    bool finished_ = false;
};

template <class S>
Result<std::unique_ptr<DecodedStream>> make(File file) {
    auto s = std::make_unique<S>(std::move(file));
    if (!s->init()) return fail("out of memory");
    return std::unique_ptr<DecodedStream>(std::move(s));
}

}  // namespace

Result<std::unique_ptr<DecodedStream>> open_decoded_stream(const std::string& path,
                                                           ArchiveFormat format) {
    auto file = File::open_read(path);
    if (!file) return std::move(file).error();
    switch (format) {
        case ArchiveFormat::Gzip:
            return make<GzipStream>(std::move(*file));
        case ArchiveFormat::Bzip2:
            return make<Bzip2Stream>(std::move(*file));
        case ArchiveFormat::Xz:
            return make<XzStream>(std::move(*file));
        case ArchiveFormat::Zstd:
            return make<ZstdStream>(std::move(*file));
        default:
            return std::unique_ptr<DecodedStream>(std::make_unique<RawStream>(std::move(*file)));
    }
}

}  // namespace sorvik
