/*
 * Writes a pax-format tar archive to a newly created file, either plain or compressed with gzip,
 * bzip2, xz or zstd. libarchive builds the tar stream with no filter of its own, and its write
 * callback passes each block to an Encoder, which compresses it through a 256 KiB buffer into
 * ArchiveOutput. Callers add directories, symlinks and files. A file's data goes through
 * begin_file, write_file_data and end_file (add_file drives all three) and is cut or padded to the
 * size in its header. finish closes libarchive, then the encoder, then the file; a writer
 * destroyed without a successful finish is abandoned, which unlinks the partial file.
 */
#include "engine/tarwrite/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "engine/common/archive_output.h"
#include "engine/common/fs.h"
#include "engine/libarchive_util/libarchive_util.h"

namespace sorvik {

namespace {

// Size of each encoder's output buffer, so each compression step writes at most this many bytes to
// the file at once.
constexpr std::size_t kEncodeOut = 256 * 1024;
// Largest piece add_file asks the caller's ReadFn for; it asks for less when less of the announced
// size remains.
constexpr std::size_t kCopyPiece = 256 * 1024;

// Compresses the tar bytes into the archive file.
class Encoder {
public:
    explicit Encoder(ArchiveOutput& out) : out_(out) {}
    virtual ~Encoder() = default;
    virtual Status write(const unsigned char* data, std::size_t n) = 0;
    // Ends the compressed stream (the tar has been written completely).
    virtual Status finish() = 0;

protected:
    // Shared by every encoder: the output to write to and the scratch buffer that each compression
    // step fills before handing it to out_.
    ArchiveOutput& out_;
    std::vector<unsigned char> buf_ = std::vector<unsigned char>(kEncodeOut);
};

// Uncompressed tar: the bytes go straight to the file, and there is no trailer to end.
class PlainEncoder : public Encoder {
public:
    using Encoder::Encoder;
    Status write(const unsigned char* data, std::size_t n) override { return out_.write(data, n); }
    Status finish() override { return {}; }
};

class GzipEncoder : public Encoder {
public:
    using Encoder::Encoder;
    ~GzipEncoder() override {
        if (ready_) deflateEnd(&z_);
    }
    // Called once by make_encoder before any write. ready_ lets the destructor release the deflate
    // state only if it was set up.
    Status init(int level) {
        // 16 + window bits: a gzip wrapper around the Deflate stream.
        if (deflateInit2(&z_, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return fail("gzip: out of memory");
        ready_ = true;
        return {};
    }
    Status write(const unsigned char* data, std::size_t n) override {
        return run(data, n, Z_NO_FLUSH);
    }
    Status finish() override { return run(nullptr, 0, Z_FINISH); }

private:
    // Deflates the input and writes each output buffer. A normal write stops once all input is
    // consumed and deflate left room in the buffer, because a full buffer may mean more output is
    // waiting. Z_FINISH loops until Z_STREAM_END; for example, a 600 KiB tail takes three passes
    // of the 256 KiB buffer.
    Status run(const unsigned char* data, std::size_t n, int flush) {
        z_.next_in = const_cast<unsigned char*>(data);
        z_.avail_in = static_cast<uInt>(n);
        for (;;) {
            z_.next_out = buf_.data();
            z_.avail_out = static_cast<uInt>(buf_.size());
            int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR) return fail("gzip: encoder error");
            auto st = out_.write(buf_.data(), buf_.size() - z_.avail_out);
            if (!st) return st;
            if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0)
                return {};
        }
    }

    z_stream z_{};
    bool ready_ = false;
};

class Bzip2Encoder : public Encoder {
public:
    using Encoder::Encoder;
    ~Bzip2Encoder() override {
        if (ready_) BZ2_bzCompressEnd(&bz_);
    }
    // The block size is the level clamped to 1..9, with zero verbosity and work factor 0.
    Status init(int level) {
        if (BZ2_bzCompressInit(&bz_, std::clamp(level, 1, 9), 0, 0) != BZ_OK)
            return fail("bzip2: out of memory");
        ready_ = true;
        return {};
    }
    // Repeats BZ_RUN steps until bzip2 has taken all the input. Output it still holds back is
    // written by later steps or by finish.
    Status write(const unsigned char* data, std::size_t n) override {
        bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
        bz_.avail_in = static_cast<unsigned>(n);
        while (bz_.avail_in > 0) {
            auto st = step(BZ_RUN);
            if (!st) return std::move(st).error();
        }
        return {};
    }
    // Repeats BZ_FINISH with no input until BZ_STREAM_END, writing each buffer of output along the
    // way.
    Status finish() override {
        bz_.avail_in = 0;
        for (;;) {
            auto st = step(BZ_FINISH);
            if (!st) return std::move(st).error();
            if (*st == BZ_STREAM_END) return {};
        }
    }

private:
    // Makes one compression call into buf_ and writes the bytes it produced at once. It returns
    // bzip2's code so that finish can see BZ_STREAM_END.
    Result<int> step(int action) {
        bz_.next_out = reinterpret_cast<char*>(buf_.data());
        bz_.avail_out = static_cast<unsigned>(buf_.size());
        int rc = BZ2_bzCompress(&bz_, action);
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END)
            return fail("bzip2: encoder error");
        auto st = out_.write(buf_.data(), buf_.size() - bz_.avail_out);
        if (!st) return std::move(st).error();
        return rc;
    }

    bz_stream bz_{};
    bool ready_ = false;
};

class XzEncoder : public Encoder {
public:
    using Encoder::Encoder;
    ~XzEncoder() override { lzma_end(&lz_); }
    // Sets up liblzma's multithreaded encoder with the preset clamped to 0..9, at least one thread
    // (0 becomes 1) and a CRC64 check in the stream.
    Status init(int preset, unsigned threads) {
        lzma_mt mt{};
        mt.flags = 0;
        mt.threads = std::max(1u, threads);
        mt.block_size = 0;  // liblzma's default: three times the dictionary
        mt.timeout = 0;
        mt.preset = static_cast<std::uint32_t>(std::clamp(preset, 0, 9));
        mt.check = LZMA_CHECK_CRC64;
        lzma_ret rc = lzma_stream_encoder_mt(&lz_, &mt);
        if (rc == LZMA_MEM_ERROR) return fail("xz: cannot allocate memory");
        if (rc != LZMA_OK) return fail("xz: unsupported compression options");
        return {};
    }
    Status write(const unsigned char* data, std::size_t n) override {
        return run(data, n, LZMA_RUN);
    }
    Status finish() override { return run(nullptr, 0, LZMA_FINISH); }

private:
    // Same loop shape as the gzip encoder. A run step ends when the input is consumed with room
    // left in the buffer; LZMA_FINISH ends only at LZMA_STREAM_END.
    Status run(const unsigned char* data, std::size_t n, lzma_action action) {
        lz_.next_in = data;
        lz_.avail_in = n;
        for (;;) {
            lz_.next_out = buf_.data();
            lz_.avail_out = buf_.size();
            lzma_ret rc = lzma_code(&lz_, action);
            if (rc != LZMA_OK && rc != LZMA_STREAM_END)
                return fail(rc == LZMA_MEM_ERROR ? "xz: cannot allocate memory"
                                                 : "xz: encoder error");
            auto st = out_.write(buf_.data(), buf_.size() - lz_.avail_out);
            if (!st) return st;
            if (action == LZMA_FINISH ? rc == LZMA_STREAM_END
                                      : lz_.avail_in == 0 && lz_.avail_out != 0)
                return {};
        }
    }

    lzma_stream lz_ = LZMA_STREAM_INIT;
};

class ZstdEncoder : public Encoder {
public:
    using Encoder::Encoder;
    ~ZstdEncoder() override { ZSTD_freeCCtx(z_); }
    // The level goes to zstd without clamping, and a value it rejects fails here. The frame also
    // carries a content checksum.
    Status init(int level, unsigned threads) {
        z_ = ZSTD_createCCtx();
        if (!z_) return fail("zstd: out of memory");
        auto set = [&](ZSTD_cParameter p, int v) { return ZSTD_CCtx_setParameter(z_, p, v); };
        if (ZSTD_isError(set(ZSTD_c_compressionLevel, level)) ||
            ZSTD_isError(set(ZSTD_c_checksumFlag, 1)))
            return fail("zstd: unsupported compression options");
        // Worker threads are optional in libzstd builds; without them it
        // encodes on this thread.
        if (threads > 1) (void)set(ZSTD_c_nbWorkers, static_cast<int>(threads));
        return {};
    }
    // Steps with ZSTD_e_continue until zstd has consumed all the input. zstd may keep some output
    // buffered until finish.
    Status write(const unsigned char* data, std::size_t n) override {
        ZSTD_inBuffer in{data, n, 0};
        while (in.pos < in.size) {
            auto st = step(in, ZSTD_e_continue);
            if (!st) return std::move(st).error();
        }
        return {};
    }
    // Each ZSTD_e_end step returns the bytes still to flush. Repeating until that is 0 writes out
    // the rest of the frame through buf_.
    Status finish() override {
        ZSTD_inBuffer in{nullptr, 0, 0};
        for (;;) {
            auto left = step(in, ZSTD_e_end);
            if (!left) return std::move(left).error();
            if (*left == 0) return {};
        }
    }

private:
    // Makes one compressStream2 call, writes the out.pos bytes placed in buf_, and returns zstd's
    // remaining-to-flush count.
    Result<std::size_t> step(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
        ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
        std::size_t rc = ZSTD_compressStream2(z_, &out, &in, mode);
        if (ZSTD_isError(rc)) return fail(std::string("zstd: ") + ZSTD_getErrorName(rc));
        auto st = out_.write(buf_.data(), out.pos);
        if (!st) return std::move(st).error();
        return rc;
    }

    ZSTD_CCtx* z_ = nullptr;
};

// Builds and initializes the encoder for the chosen compression. Levels are bounded per format:
// gzip and bzip2 clamp to 1..9 (so level 0 becomes 1), xz clamps to 0..9, and zstd takes the level
// as given. Threads are used only by xz and zstd.
Result<std::unique_ptr<Encoder>> make_encoder(ArchiveOutput& out, const TarWriteSettings& s) {
    switch (s.compression) {
        case TarCompression::None:
            return std::unique_ptr<Encoder>(std::make_unique<PlainEncoder>(out));
        case TarCompression::Gzip: {
            auto e = std::make_unique<GzipEncoder>(out);
            if (auto st = e->init(std::clamp(s.level, 1, 9)); !st) return std::move(st).error();
            return std::unique_ptr<Encoder>(std::move(e));
        }
        case TarCompression::Xz: {
            auto e = std::make_unique<XzEncoder>(out);
            if (auto st = e->init(s.level, s.threads); !st) return std::move(st).error();
            return std::unique_ptr<Encoder>(std::move(e));
        }
        case TarCompression::Zstd: {
            auto e = std::make_unique<ZstdEncoder>(out);
            if (auto st = e->init(s.level, s.threads); !st) return std::move(st).error();
            return std::unique_ptr<Encoder>(std::move(e));
        }
        case TarCompression::Bzip2: {
            auto e = std::make_unique<Bzip2Encoder>(out);
            if (auto st = e->init(s.level); !st) return std::move(st).error();
            return std::unique_ptr<Encoder>(std::move(e));
        }
    }
    return fail("unknown compression");
}

// Deleters that free the libarchive write handle and entries when their unique_ptr goes out of
// scope; a null pointer is skipped.
struct WriteHandleFree {
    void operator()(archive* a) const {
        if (a) archive_write_free(a);
    }
};
struct EntryFree {
    void operator()(archive_entry* e) const {
        if (e) archive_entry_free(e);
    }
};
using EntryHandle = std::unique_ptr<archive_entry, EntryFree>;

}  // namespace

// State behind TarWriter. The libarchive handle writes through on_write into encoder, and encoder
// writes into out.
struct TarWriter::Impl {
    std::string path;
    ArchiveOutput out;
    std::unique_ptr<Encoder> encoder;
    std::unique_ptr<archive, WriteHandleFree> a;
    Status write_error;  // the encoder's or the file's failure, for libarchive's caller
    std::map<std::pair<dev_t, ino_t>, std::string> stored;  // files with several links
    std::uint64_t file_left = 0;  // data bytes the current file's header announced, not yet written
    // True between a begin_file that wants data and its end_file; outside that span
    // write_file_data and end_file do nothing.
    bool in_file = false;
    // Set once finish succeeds or abandon runs, so the destructor and a second abandon do nothing.
    bool done = false;
    bool abandoning = false;  // no more output: libarchive's own close writes nothing

    Impl(std::string p, File file) : path(std::move(p)), out(std::move(file)) {}

    // libarchive's write callback, with this Impl as its client data. It reports all n bytes as
    // written, or -1 with an error set on the handle. An encoder failure is also kept in
    // write_error so that failure() returns it instead of libarchive's text.
    static la_ssize_t on_write(archive* a, void* self, const void* data, std::size_t n) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->abandoning) {
            archive_set_error(a, ECANCELED, "abandoned");
            return -1;
        }
        auto st = impl->encoder->write(static_cast<const unsigned char*>(data), n);
        if (!st) {
            impl->write_error = st;
            archive_set_error(a, EIO, "%s", st.message().c_str());
            return -1;
        }
        return static_cast<la_ssize_t>(n);
    }

    // The failure of the last libarchive call: our own write failure first.
    Error failure(const char* fallback) {
        if (!write_error) return write_error.error();
        return Error(la::error_text(a.get(), fallback));
    }

    // Fills the fields every entry shares. Permissions keep the low twelve mode bits, mtime keeps
    // nanoseconds, and size starts at 0 so that only begin_file announces data. Returns an empty
    // handle when allocation fails.
    EntryHandle entry(const std::string& name, const struct stat& st, mode_t type) {
        EntryHandle e(archive_entry_new());
        if (!e) return e;
        archive_entry_set_pathname_utf8(e.get(), name.c_str());
        archive_entry_set_filetype(e.get(), type);
        archive_entry_set_perm(e.get(), st.st_mode & 07777);
        archive_entry_set_uid(e.get(), st.st_uid);
        archive_entry_set_gid(e.get(), st.st_gid);
        archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        archive_entry_set_size(e.get(), 0);
        return e;
    }

    // Warnings from archive_write_header are accepted; only a result below ARCHIVE_WARN is an
    // error.
    Status header(archive_entry* e) {
        la::Utf8LocaleScope utf8;
        int rc = archive_write_header(a.get(), e);
        if (rc < ARCHIVE_WARN) return failure("cannot write a tar header");
        return {};
    }
};

TarWriter::TarWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A writer dropped before a successful finish is abandoned, which unlinks its partial file.
TarWriter::~TarWriter() {
    if (impl_ && !impl_->done) abandon();
}

int TarWriter::fd() const {
    return impl_->out.fd();
}

// The file is created first and the writer is built right away, so any later early return destroys
// the writer and abandon unlinks the file. libarchive gets no filter because compression happens
// in the encoder, called from on_write.
Result<std::unique_ptr<TarWriter>> TarWriter::create(const std::string& path,
                                                     const TarWriteSettings& settings) {
    auto file = File::create(path);
    if (!file) return std::move(file).error();
    auto impl = std::make_unique<Impl>(path, std::move(*file));
    std::unique_ptr<TarWriter> writer(new TarWriter(std::move(impl)));
    Impl& w = *writer->impl_;
    auto encoder = make_encoder(w.out, settings);
    if (!encoder) return std::move(encoder).error();
    w.encoder = std::move(*encoder);
    w.a.reset(archive_write_new());
    if (!w.a) return fail("out of memory");
    la::Utf8LocaleScope utf8;
    if (archive_write_set_format_pax(w.a.get()) != ARCHIVE_OK ||
        archive_write_add_filter_none(w.a.get()) != ARCHIVE_OK ||
        archive_write_open(w.a.get(), &w, nullptr, &Impl::on_write, nullptr) != ARCHIVE_OK)
        return w.failure("cannot start the tar archive");
    return writer;
}

// A directory entry has no data, since entry() sets its size to 0.
Status TarWriter::add_directory(const std::string& name, const struct stat& st) {
    EntryHandle e = impl_->entry(name, st, AE_IFDIR);
    if (!e) return fail("out of memory");
    return impl_->header(e.get());
}

Status TarWriter::add_symlink(const std::string& name, const std::string& target,
                              const struct stat& st) {
    EntryHandle e = impl_->entry(name, st, AE_IFLNK);
    if (!e) return fail("out of memory");
    // The target is bytes from readlink, not always UTF-8. Given as text in
    // the (UTF-8) locale, libarchive stores one it cannot convert raw under
    // hdrcharset=BINARY; given as UTF-8 it dropped it and wrote an empty one.
    archive_entry_set_symlink(e.get(), target.c_str());
    return impl_->header(e.get());
}

// Copies the file's data from read in pieces until the announced size is written. A file that grew
// is cut at the header's size. One that shrank (read returns 0) ends early, and end_file pads the
// rest. For example, st_size 300 KiB is read as 256 KiB, then 44 KiB.
Status TarWriter::add_file(const std::string& name, const struct stat& st, const ReadFn& read) {
    auto wanted = begin_file(name, st);
    if (!wanted) return std::move(wanted).error();
    if (!*wanted) return {};
    std::vector<unsigned char> buf(kCopyPiece);
    while (impl_->file_left > 0) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), impl_->file_left));
        auto got = read(buf.data(), want);
        if (!got) return std::move(got).error();
        if (*got == 0) break;  // shrank: padded with zeros
        if (auto put = write_file_data(buf.data(), *got); !put) return put;
    }
    return end_file();
}

// Writes the header and returns whether data should follow. For a regular file with more than one
// link, the first name seen for its (device, inode) is remembered. Later names become hardlink
// entries with no data, and the call returns false. A non-regular st is written as a regular entry
// of size 0.
Result<bool> TarWriter::begin_file(const std::string& name, const struct stat& st) {
    Impl& w = *impl_;
    EntryHandle e = w.entry(name, st, AE_IFREG);
    if (!e) return fail("out of memory");
    const bool regular = S_ISREG(st.st_mode);
    if (regular && st.st_nlink > 1) {
        auto key = std::make_pair(st.st_dev, st.st_ino);
        auto found = w.stored.find(key);
        if (found != w.stored.end()) {
            archive_entry_set_hardlink_utf8(e.get(), found->second.c_str());
            if (auto h = w.header(e.get()); !h) return std::move(h).error();
            return false;
        }
        w.stored.emplace(key, name);
    }
    const std::uint64_t size = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    if (auto h = w.header(e.get()); !h) return std::move(h).error();
    // file_left is set only after the header succeeds, so a failed header leaves no data expected.
    w.file_left = size;
    w.in_file = true;
    return true;
}

// Limits the data to what the header still allows. Bytes beyond that, and calls made outside a
// file, are dropped without an error.
Status TarWriter::write_file_data(const unsigned char* data, std::size_t n) {
    Impl& w = *impl_;
    if (!w.in_file) return {};
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, w.file_left));
    if (take == 0) return {};
    la_ssize_t put = archive_write_data(w.a.get(), data, take);
    if (put < 0) return w.failure("cannot write tar data");
    w.file_left -= take;
    return {};
}

// Does nothing outside a file. Otherwise it clears the file state before finishing the entry, so
// even a failure here leaves the writer outside a file.
Status TarWriter::end_file() {
    Impl& w = *impl_;
    if (!w.in_file) return {};
    w.in_file = false;
    w.file_left = 0;
    // A file that shrank: libarchive pads the rest of the entry with zeros.
    if (archive_write_finish_entry(w.a.get()) < ARCHIVE_WARN)
        return w.failure("cannot write tar data");
    return {};
}

// The order matters. Closing libarchive writes the tar end records through on_write into the
// encoder; then the encoder's trailer is written, and then the file is flushed and closed. Any
// failure leaves done false, so the destructor later abandons the archive and unlinks the file.
Status TarWriter::finish() {
    Impl& w = *impl_;
    if (archive_write_close(w.a.get()) != ARCHIVE_OK)
        return w.failure("cannot end the tar archive");
    if (auto st = w.encoder->finish(); !st) return st;
    if (auto st = w.out.flush(); !st) return st;
    w.out.close();
    w.done = true;
    return {};
}

// Gives up the archive: marks it done, refuses the writes that libarchive's close would make,
// closes the output and unlinks the file at path, ignoring the unlink result.
void TarWriter::abandon() {
    Impl& w = *impl_;
    if (w.done) return;
    w.done = true;
    // Freeing the handle closes it, which would pad the current entry and
    // write the end records; the writes are refused instead.
    w.abandoning = true;
    w.a.reset();
    w.out.close();
    (void)::unlink(w.path.c_str());
}

}  // namespace sorvik
