/*
 * Decodes Deflate, raw or gzip-wrapped, through either zlib or ISA-L behind one streaming
 * Inflater, plus a one-call decoder for known sizes and a CRC-32 helper. Inflater::Impl owns the
 * input buffer, the pull from the Source, the gzip multi-member loop and failure latching; its
 * virtual step hands the buffered bytes to one library call, and ZlibImpl and IsalImpl implement
 * step and start_member. The backend for Auto is probed once per process and cached, and resolve
 * turns every requested backend into one this build has. inflate_known_size uses ISA-L's stateless
 * call when it can and otherwise a raw Inflater over the memory.
 */
#include "engine/codec/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifdef SORVIK_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

namespace sorvik::codec {

namespace {

// Size of Impl::in; read treats a full buffer the library cannot progress on as damaged data, so
// this bounds any single header the library needs to see at once.
constexpr std::size_t kInputBuffer = 256u << 10;

// All damaged-data errors share this prefix and the CorruptData code; truncated() below uses
// Truncated instead.
Error damaged(const std::string& what) {
    return fail(ErrorCode::CorruptData, "Deflate", "invalid Deflate data: " + what);
}

Error truncated() {
    return fail(ErrorCode::Truncated, "Deflate", "invalid Deflate data: unexpected end of data");
}

// Answers whether ISA-L should decode here: never in a build without ISA-L, on x86-64 only with
// both named CPU features, on 64-bit ARM always, on anything else never.
bool cpu_suits_isal() {
#if !defined(SORVIK_HAVE_ISAL)
    return false;
#elif defined(__x86_64__)
    // igzip's fast paths and its CRC folding need SSE4.2 and carry-less
    // multiplication; without them its plain C paths are slower than zlib.
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
    return true;
#else
    return false;
#endif
}

// Turns a requested backend into one this build has: Auto becomes the machine's cached choice, and
// without ISA-L every request becomes Zlib.
InflateBackend resolve(InflateBackend b) {
#ifdef SORVIK_HAVE_ISAL
    if (b == InflateBackend::Auto) return inflate_backend();
    return b;
#else
    (void)b;
    return InflateBackend::Zlib;
#endif
}

#ifdef SORVIK_HAVE_ISAL
// Maps ISA-L's negative status codes to short messages in the style zlib uses; any other code is
// shown as its number.
std::string isal_text(int ret) {
    switch (ret) {
        case ISAL_INVALID_BLOCK:
            return "invalid block";
        case ISAL_INVALID_SYMBOL:
            return "invalid code";
        case ISAL_INVALID_LOOKBACK:
            return "invalid distance too far back";
        case ISAL_INVALID_WRAPPER:
            return "invalid gzip header";
        case ISAL_UNSUPPORTED_METHOD:
            return "unknown compression method";
        case ISAL_INCORRECT_CHECKSUM:
            return "incorrect data check";
        case ISAL_NEED_DICT:
            return "a preset dictionary is needed";
        default:
            return "error " + std::to_string(ret);
    }
}
#endif

}  // namespace

// A function-local static is initialised once even with concurrent callers, so the CPU probe runs
// at most once per process.
InflateBackend inflate_backend() {
    static const InflateBackend chosen =
        cpu_suits_isal() ? InflateBackend::Isal : InflateBackend::Zlib;
    return chosen;
}

const char* inflate_backend_name(InflateBackend backend) {
    switch (resolve(backend)) {
        case InflateBackend::Isal:
            return "ISA-L";
        case InflateBackend::Zlib:
            return "zlib";
        // resolve never answers Auto; the return after the switch covers it anyway.
        case InflateBackend::Auto:
            break;
    }
    return "zlib";
}

// Input buffering and the gzip member logic are shared; `step` runs the
// library on the buffered input.
struct Inflater::Impl {
    // The backend is resolved here, so an Impl never holds Auto; in is allocated at its full size
    // up front.
    Impl(Source src, DeflateWrapper w, InflateBackend b)
        : source(std::move(src)), wrapper(w), backend(resolve(b)), in(kInputBuffer) {}
    virtual ~Impl() = default;

    // Result of one library call: consumed and produced count bytes of this call only.
    struct Step {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        bool member_end = false;
        // Bytes the library read ahead past the end of the stream, to hand
        // back to the input.
        std::size_t read_ahead = 0;
    };
    virtual Result<Step> step(const unsigned char* next, std::size_t avail, unsigned char* out,
                              std::size_t cap) = 0;
    // Resets the library for the next gzip member; false if it could not.
    virtual bool start_member() = 0;

    // Makes at least `want` bytes available unless the input ends first.
    Status ensure(std::size_t want) {
        while (in_len - in_pos < want && !eof) {
            if (in_pos > 0) {
                std::memmove(in.data(), in.data() + in_pos, in_len - in_pos);
                in_len -= in_pos;
                in_pos = 0;
            }
            auto got = source(in.data() + in_len, in.size() - in_len);
            if (!got) return std::move(got).error();
            if (*got == 0) {
                eof = true;
            } else {
                // Clamps a source answer larger than the room offered, keeping in_len within
                // in.size().
                in_len += std::min(*got, in.size() - in_len);
            }
        }
        return {};
    }

    // Calls step until cap bytes are produced or the stream is done, refilling the buffer when it
    // is empty or the library stalls. Any error goes through fail_with, so every later call fails
    // too.
    Result<std::size_t> read(unsigned char* out, std::size_t cap) {
        if (failed) return damaged("the stream failed before");
        std::size_t produced = 0;
        while (produced < cap && !done) {
            if (member_done) {
                // Raw Deflate ends with its stream; gzip goes on while the
                // next bytes start another member.
                if (wrapper == DeflateWrapper::Raw) {
                    done = true;
                    break;
                }
                if (auto st = ensure(2); !st) return fail_with(std::move(st).error());
                // 0x1F 0x8B are the gzip magic bytes; anything else, or fewer than two bytes left,
                // ends a gzip stream without error.
                if (in_len - in_pos < 2 || in[in_pos] != 0x1F || in[in_pos + 1] != 0x8B) {
                    done = true;
                    break;
                }
                if (!start_member()) return fail_with(damaged("cannot restart the decoder"));
                member_done = false;
            }
            // At the end of input this leaves avail at 0; step is still called so the library can
            // report the stream end, or the no-progress check below reports truncation.
            if (in_pos == in_len) {
                if (auto st = ensure(1); !st) return fail_with(std::move(st).error());
            }
            auto s = step(in.data() + in_pos, in_len - in_pos, out + produced, cap - produced);
            if (!s) return fail_with(std::move(s).error());
            in_pos += s->consumed;
            // Bytes the library buffered past the member end are returned by moving in_pos back;
            // the min keeps in_pos from going below zero.
            in_pos -= std::min(s->read_ahead, in_pos);
            produced += s->produced;
            // The loop goes back to the member check before calling step again, even while output
            // room is left.
            if (s->member_end) {
                member_done = true;
                any_member = true;
                continue;
            }
            // No progress: either the input is exhausted (truncated), or the buffer is full and
            // still not enough, or the library needs more than is buffered, in which case one byte
            // more than the unread count is requested; 10 unread bytes ask ensure for 11.
            if (s->consumed == 0 && s->produced == 0) {
                if (in_pos == in_len && eof) return fail_with(truncated());
                if (in_pos < in_len && in_len == in.size()) {
                    // The library wants more than a full buffer at once:
                    // cannot happen with Deflate, whose headers are small.
                    return fail_with(damaged("stuck on its input"));
                }
                if (auto st = ensure(in_len - in_pos + 1); !st)
                    return fail_with(std::move(st).error());
            }
        }
        return produced;
    }

    // Latches the failure so read keeps refusing, and files errors of the Other kind as Damaged.
    Error fail_with(Error e) {
        failed = true;
        if (e.kind == ErrorKind::Other) e.kind = ErrorKind::Damaged;
        return e;
    }

    Source source;
    DeflateWrapper wrapper;
    InflateBackend backend;
    std::vector<unsigned char> in;
    std::size_t in_pos = 0;
    std::size_t in_len = 0;
    // Set once the source has answered 0; ensure then stops calling it.
    bool eof = false;
    bool member_done = false;
    bool any_member = false;
    bool done = false;
    bool failed = false;
};

namespace {

// zlib backend; a negative window size selects raw Deflate and 16 + MAX_WBITS selects gzip-only
// decoding, as zlib documents for inflateInit2.
class ZlibImpl final : public Inflater::Impl {
public:
    ZlibImpl(Inflater::Source src, DeflateWrapper w)
        : Impl(std::move(src), w, InflateBackend::Zlib) {
        // If initialisation fails, ok_ stays false, the destructor skips inflateEnd and every step
        // reports the decoder as not started.
        ok_ = inflateInit2(&z_, w == DeflateWrapper::Raw ? -MAX_WBITS : 16 + MAX_WBITS) == Z_OK;
    }
    ~ZlibImpl() override {
        if (ok_) inflateEnd(&z_);
    }
    Result<Step> step(const unsigned char* next, std::size_t avail, unsigned char* out,
                      std::size_t cap) override {
        if (!ok_)
            return fail(ErrorCode::OutOfMemory, "Deflate", "cannot start the Deflate decoder");
        z_.next_in = const_cast<unsigned char*>(next);
        // zlib counts in uInt, so each call sees at most 1 GiB of input and output; read simply
        // loops for more.
        z_.avail_in = static_cast<uInt>(std::min<std::size_t>(avail, 1u << 30));
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(cap, 1u << 30));
        const uInt in0 = z_.avail_in;
        const uInt out0 = z_.avail_out;
        const int ret = inflate(&z_, Z_NO_FLUSH);
        Step s;
        s.consumed = in0 - z_.avail_in;
        s.produced = out0 - z_.avail_out;
        // Z_BUF_ERROR only means no progress was possible; it falls through to the Step result,
        // and read's no-progress check decides whether that is truncation.
        if (ret == Z_STREAM_END) {
            s.member_end = true;
        } else if (ret == Z_MEM_ERROR) {
            return fail(ErrorCode::OutOfMemory, "Deflate", "out of memory");
        } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
            return damaged(z_.msg != nullptr ? z_.msg : "error " + std::to_string(ret));
        }
        return s;
    }
    // inflateReset keeps the window setting given at init, so the next member is decoded as gzip
    // again.
    bool start_member() override { return inflateReset(&z_) == Z_OK; }

private:
    z_stream z_{};
    bool ok_ = false;
};

#ifdef SORVIK_HAVE_ISAL
// ISA-L backend; inflate_state is kept on the heap through st_.
class IsalImpl final : public Inflater::Impl {
public:
    IsalImpl(Inflater::Source src, DeflateWrapper w)
        : Impl(std::move(src), w, InflateBackend::Isal), st_(std::make_unique<inflate_state>()) {
        isal_inflate_init(st_.get());
        // crc_flag chooses raw Deflate or gzip framing for this stream.
        st_->crc_flag = w == DeflateWrapper::Raw ? ISAL_DEFLATE : ISAL_GZIP;
    }
    Result<Step> step(const unsigned char* next, std::size_t avail, unsigned char* out,
                      std::size_t cap) override {
        st_->next_in = const_cast<unsigned char*>(next);
        st_->avail_in = static_cast<std::uint32_t>(std::min<std::size_t>(avail, 1u << 30));
        st_->next_out = out;
        st_->avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(cap, 1u << 30));
        const std::uint32_t in0 = st_->avail_in;
        const std::uint32_t out0 = st_->avail_out;
        const int ret = isal_inflate(st_.get());
        // Only negative results are treated as errors here; other results are reported through the
        // Step.
        if (ret < 0) return damaged(isal_text(ret));
        Step s;
        s.consumed = in0 - st_->avail_in;
        s.produced = out0 - st_->avail_out;
        // The member ends when ISA-L reports its block state as finished, not from the return
        // code.
        s.member_end = st_->block_state == ISAL_BLOCK_FINISH;
        // igzip refills its bit buffer 8 bytes at a time; whole bytes still
        // in it at the end belong to whatever follows the stream.
        if (s.member_end && st_->read_in_length > 0)
            s.read_ahead = static_cast<std::size_t>(st_->read_in_length) / 8;
        return s;
    }
    bool start_member() override {
        isal_inflate_reset(st_.get());
        // Only gzip streams start further members, so the gzip flag is set after each reset.
        st_->crc_flag = ISAL_GZIP;
        return true;
    }

private:
    std::unique_ptr<inflate_state> st_;
};
#endif

}  // namespace

// Builds the backend resolve picks; the Isal branch exists only in builds with ISA-L, everywhere
// else the zlib implementation is used.
Inflater::Inflater(Source source, DeflateWrapper wrapper, InflateBackend backend) {
#ifdef SORVIK_HAVE_ISAL
    if (resolve(backend) == InflateBackend::Isal) {
        impl_ = std::make_unique<IsalImpl>(std::move(source), wrapper);
        return;
    }
#endif
    (void)backend;
    impl_ = std::make_unique<ZlibImpl>(std::move(source), wrapper);
}

// Defined here, where Impl is a complete type, as std::unique_ptr needs to destroy it.
Inflater::~Inflater() = default;

Result<std::size_t> Inflater::read(unsigned char* out, std::size_t cap) {
    return impl_->read(out, cap);
}

bool Inflater::finished() const {
    // done is set only by read: at the end of a raw stream, or when the bytes after a gzip member
    // do not start another one.
    return impl_->done;
}

// For a finished raw stream, the buffered bytes the decoder did not use, including any ISA-L
// read-ahead handed back; 0 in every other case.
std::size_t Inflater::unused_input() const {
    if (!impl_->done || impl_->wrapper != DeflateWrapper::Raw) return 0;
    return impl_->in_len - impl_->in_pos;
}

Status inflate_known_size(const unsigned char* in, std::size_t in_len, unsigned char* out,
                          std::size_t out_len, InflateBackend backend) {
#ifdef SORVIK_HAVE_ISAL
    // ISA-L's counters are 32-bit, so larger buffers go through the zlib path.
    if (resolve(backend) == InflateBackend::Isal && in_len <= 0xFFFFFFFFu &&
        out_len <= 0xFFFFFFFFu) {
        // The decoder state is large (tens of KiB of tables): one per thread.
        thread_local std::unique_ptr<inflate_state> st = std::make_unique<inflate_state>();
        isal_inflate_init(st.get());
        st->crc_flag = ISAL_DEFLATE;
        st->next_in = const_cast<unsigned char*>(in);
        st->avail_in = static_cast<std::uint32_t>(in_len);
        st->next_out = out;
        st->avail_out = static_cast<std::uint32_t>(out_len);
        const int ret = isal_inflate_stateless(st.get());
        if (ret < 0) return damaged(isal_text(ret));
        if (ret == ISAL_OUT_OVERFLOW) return damaged("more data than the stated size");
        // A short result counts as truncation only when ISA-L also reports the input used up; any
        // other mismatch in size is damage.
        if (ret != ISAL_DECOMP_OK || st->total_out != out_len) {
            if (st->total_out < out_len && ret == ISAL_END_INPUT) return truncated();
            return damaged("the data does not match the stated size");
        }
        return {};
    }
#endif
    (void)backend;
    std::size_t in_pos = 0;
    std::size_t out_pos = 0;
    // The zlib path: a raw Inflater whose source lambda serves in from memory in slices of the
    // size asked.
    Inflater inflater(
        [&](unsigned char* buf, std::size_t cap) -> Result<std::size_t> {
            // Once in_pos reaches in_len this answers 0, which the Inflater takes as end of input.
            const std::size_t n = std::min(cap, in_len - in_pos);
            std::memcpy(buf, in + in_pos, n);
            in_pos += n;
            return n;
        },
        DeflateWrapper::Raw, InflateBackend::Zlib);
    while (out_pos < out_len) {
        auto got = inflater.read(out + out_pos, out_len - out_pos);
        if (!got) return std::move(got).error();
        // read answers 0 only after the stream ended, so ending here means fewer than out_len
        // bytes were encoded.
        if (*got == 0) return truncated();
        out_pos += *got;
    }
    // A one-byte read proves the stream ends exactly at out_len: it answers 0 at the end and 1 if
    // more data follows.
    unsigned char extra;
    auto more = inflater.read(&extra, 1);
    if (!more) return std::move(more).error();
    if (*more != 0) return damaged("more data than the stated size");
    return {};
}

// Uses ISA-L's CRC when the machine's chosen backend is ISA-L, otherwise zlib's crc32; both
// continue from crc.
std::uint32_t crc32_fast(std::uint32_t crc, const unsigned char* data, std::size_t n) {
#ifdef SORVIK_HAVE_ISAL
    if (inflate_backend() == InflateBackend::Isal) return crc32_gzip_refl(crc, data, n);
#endif
    while (n > 0) {
        // zlib takes the length as uInt, so data is fed in pieces of at most 1 GiB; 3 GiB takes
        // three calls.
        const auto chunk = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        crc = static_cast<std::uint32_t>(crc32(crc, data, chunk));
        data += chunk;
        n -= chunk;
    }
    return crc;
}

}  // namespace sorvik::codec
