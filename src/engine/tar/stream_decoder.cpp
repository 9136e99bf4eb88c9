// gzip through the fast inflate (ISA-L where the CPU allows, zlib
// otherwise), bzip2 through libbzip2, xz through liblzma and Zstandard
// through libzstd, each driven here so that every member/stream of a file is
// decoded and the failure texts are the decoders' own.
//
// Compressed streams are decoded on a thread of their own, a few chunks
// ahead of the reader: the tar reader and the file writes behind it run on
// the other core meanwhile, as `tar -xJf` runs xz in a process beside it.
#include "engine/tar/stream_decoder.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/codec/inflate.h"
#include "engine/common/fs.h"

namespace sorvik {

Result<std::span<const unsigned char>> DecodedStream::next() {
    if (pending_.empty() && deferred_) return *deferred_;
    if (!pending_.empty()) {
        held_ = std::move(pending_);
        pending_.clear();
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(held_.data()),
                                              held_.size());
    }
    return decode();
}

Result<std::string> DecodedStream::peek(std::size_t n) {
    while (pending_.size() < n && !deferred_) {
        auto chunk = decode();
        if (!chunk) {
            // A stream cut or damaged early still shows what came before;
            // next() gives the failure after those bytes.
            deferred_ = std::move(chunk).error();
            break;
        }
        if (chunk->empty()) break;
        pending_.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    }
    return pending_.substr(0, n);
}

namespace {

constexpr std::size_t kInputSize = 64 * 1024;
constexpr std::size_t kOutputSize = 256 * 1024;
constexpr const char* kUnexpectedEnd = "unexpected end of file";

// A decoder's failure: the code, with the library's own words as detail.
Error coded(ErrorCode code, std::string words) {
    Error e = fail(code);
    e.message = words;
    e.detail = std::move(words);
    return e;
}
Error cut_short() {
    return coded(ErrorCode::Truncated, kUnexpectedEnd);
}
Error corrupt(std::string words) {
    return coded(ErrorCode::CorruptData, std::move(words));
}
Error no_memory() {
    return fail(ErrorCode::OutOfMemory);
}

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

// Every member of the file is decoded; bytes after a complete member that do
// not start another member are ignored, as gzip -d does.
class GzipStream : public DecodedStream {
public:
    explicit GzipStream(File file)
        : file_(std::move(file)),
          out_(kOutputSize),
          inflater_([this](unsigned char* buf, std::size_t cap) { return file_.read(buf, cap); },
                    codec::DeflateWrapper::Gzip) {}
    bool init() { return true; }

protected:
    Chunk decode() override {
        auto got = inflater_.read(out_.data(), out_.size());
        if (!got) return std::move(got).error();
        return std::span<const unsigned char>(out_.data(), *got);
    }

private:
    File file_;
    std::vector<unsigned char> out_;
    codec::Inflater inflater_;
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
                if (!(ready_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK)) return no_memory();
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
                if (in_.size() == 0 && in_.at_eof()) return cut_short();
                continue;
            }
            switch (rc) {
                case BZ_DATA_ERROR:
                    return corrupt("bzip2 data integrity error");
                case BZ_DATA_ERROR_MAGIC:
                    return corrupt("not bzip2 data");
                case BZ_MEM_ERROR:
                    return no_memory();
                default:
                    return corrupt("bzip2 decoder error");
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
    // liblzma's threaded decoder decodes the blocks of a multi-block file
    // (xz -T0 output) on several threads, within a memory budget beyond
    // which it goes on with one thread; a single-block file is decoded on
    // one thread as by the plain decoder.
    bool init() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        if (cores > 1) {
            lzma_mt mt{};
            mt.flags = LZMA_CONCATENATED;
            mt.threads = std::min(cores, 8u);
            mt.timeout = 0;
            const std::uint64_t mem = lzma_physmem();
            mt.memlimit_threading = mem ? std::min<std::uint64_t>(mem / 4, 1ull << 30) : 256u << 20;
            mt.memlimit_stop = UINT64_MAX;
            if (lzma_stream_decoder_mt(&lz_, &mt) == LZMA_OK) return true;
        }
        return lzma_stream_decoder(&lz_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
    }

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
                    return cut_short();
                case LZMA_DATA_ERROR:
                    return corrupt("compressed data is corrupt");
                case LZMA_FORMAT_ERROR:
                    return corrupt("file format not recognized");
                case LZMA_OPTIONS_ERROR:
                    return corrupt("unsupported compression options");
                case LZMA_MEM_ERROR:
                    return no_memory();
                default:
                    return corrupt("xz decoder error");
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
                if (!frame_done_) return cut_short();
                finished_ = true;
                break;
            }
            ZSTD_inBuffer input{in_.data(), in_.size(), 0};
            ZSTD_outBuffer output{out_.data(), out_.size(), 0};
            const std::size_t rc = ZSTD_decompressStream(z_, &output, &input);
            in_.consume(input.pos);
            if (ZSTD_isError(rc)) return corrupt(ZSTD_getErrorName(rc));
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

// The compressors no other library here reads (.Z, LZ4, lzip), through
// libarchive's filters over its "raw" format: the one entry's data is the
// decoded stream.
class LibarchiveStream : public DecodedStream {
public:
    LibarchiveStream(std::string path, ArchiveFormat format)
        : path_(std::move(path)), format_(format) {}
    ~LibarchiveStream() override {
        if (a_) archive_read_free(a_);
    }
    bool init() {
        a_ = archive_read_new();
        if (!a_) return false;
        switch (format_) {
            case ArchiveFormat::Compress:
                archive_read_support_filter_compress(a_);
                break;
            case ArchiveFormat::Lz4:
                archive_read_support_filter_lz4(a_);
                break;
            default:
                archive_read_support_filter_lzip(a_);
                break;
        }
        archive_read_support_format_raw(a_);
        return true;
    }

protected:
    Chunk decode() override {
        if (finished_) return std::span<const unsigned char>();
        if (!opened_) {
            opened_ = true;
            archive_entry* entry = nullptr;
            if (archive_read_open_filename(a_, path_.c_str(), kInputSize) != ARCHIVE_OK ||
                archive_read_next_header(a_, &entry) != ARCHIVE_OK)
                return failure();
        }
        const void* block = nullptr;
        std::size_t len = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int rc = archive_read_data_block(a_, &block, &len, &offset);
            if (rc == ARCHIVE_EOF) {
                finished_ = true;
                return std::span<const unsigned char>();
            }
            if (rc < ARCHIVE_WARN) return failure();
            if (len > 0)
                return std::span<const unsigned char>(static_cast<const unsigned char*>(block),
                                                      len);
        }
    }

private:
    Error failure() {
        const char* words = archive_error_string(a_);
        return coded(ErrorCode::CorruptData, words && *words ? words : "damaged stream");
    }

    std::string path_;
    ArchiveFormat format_;
    archive* a_ = nullptr;
    bool opened_ = false;
    bool finished_ = false;
};

// Runs a decoder on its own thread, up to kAheadChunks chunks ahead of the
// reader. The chunks are copies, so the decoder may reuse its buffer; a
// failure is handed over in order, after the chunks decoded before it.
class ReadAheadStream : public DecodedStream {
public:
    explicit ReadAheadStream(std::unique_ptr<DecodedStream> inner) : inner_(std::move(inner)) {
        worker_ = std::thread([this] { work(); });
    }
    ~ReadAheadStream() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        space_.notify_all();
        worker_.join();
    }

protected:
    Chunk decode() override {
        std::unique_lock<std::mutex> lock(mu_);
        if (!given_.empty()) {
            spare_.push_back(std::move(given_));
            given_.clear();
            space_.notify_one();
        }
        ready_.wait(lock, [this] { return !queue_.empty(); });
        Item item = std::move(queue_.front());
        queue_.pop_front();
        if (item.error) {
            Error err = *item.error;
            queue_.push_front(std::move(item));  // a failure is final
            return err;
        }
        if (item.bytes.empty()) {
            queue_.push_front(Item{});  // the end stays the end
            return std::span<const unsigned char>();
        }
        given_ = std::move(item.bytes);
        return std::span<const unsigned char>(given_.data(), given_.size());
    }

private:
    static constexpr std::size_t kAheadChunks = 4;

    struct Item {
        std::vector<unsigned char> bytes;  // empty with an error, or at the end
        std::optional<Error> error;
    };

    void work() {
        for (;;) {
            std::vector<unsigned char> buf;
            {
                std::unique_lock<std::mutex> lock(mu_);
                space_.wait(lock, [this] { return stop_ || queue_.size() < kAheadChunks; });
                if (stop_) return;
                if (!spare_.empty()) {
                    buf = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            auto chunk = inner_->next();
            Item item;
            if (!chunk) {
                item.error = std::move(chunk).error();
            } else {
                buf.assign(chunk->begin(), chunk->end());
                item.bytes = std::move(buf);
            }
            const bool last = !chunk || item.bytes.empty();
            {
                std::lock_guard<std::mutex> lock(mu_);
                queue_.push_back(std::move(item));
            }
            ready_.notify_one();
            if (last) return;
        }
    }

    std::unique_ptr<DecodedStream> inner_;
    std::mutex mu_;
    std::condition_variable ready_;  // queue_ got an item
    std::condition_variable space_;  // queue_ has room, or stop_
    std::deque<Item> queue_;
    std::vector<std::vector<unsigned char>> spare_;
    std::vector<unsigned char> given_;  // the chunk the reader holds
    bool stop_ = false;
    std::thread worker_;
};

template <class S>
Result<std::unique_ptr<DecodedStream>> make(File file) {
    auto s = std::make_unique<S>(std::move(file));
    if (!s->init()) return no_memory();
    if (std::thread::hardware_concurrency() < 2)
        return std::unique_ptr<DecodedStream>(std::move(s));
    return std::unique_ptr<DecodedStream>(std::make_unique<ReadAheadStream>(std::move(s)));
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
        case ArchiveFormat::Compress:
        case ArchiveFormat::Lz4:
        case ArchiveFormat::Lzip: {
            auto s = std::make_unique<LibarchiveStream>(path, format);
            if (!s->init()) return no_memory();
            if (std::thread::hardware_concurrency() < 2)
                return std::unique_ptr<DecodedStream>(std::move(s));
            return std::unique_ptr<DecodedStream>(std::make_unique<ReadAheadStream>(std::move(s)));
        }
        default:
            return std::unique_ptr<DecodedStream>(std::make_unique<RawStream>(std::move(*file)));
    }
}

}  // namespace sorvik
