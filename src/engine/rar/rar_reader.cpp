// The RAR reader: lists from the headers of all volumes and yields the
// entries with their data to the extraction driver. The data is read
// segment by segment across volumes, decrypted (RAR 5 AES-256, RAR 3/4
// AES-128), decoded (stored; RAR 5 LZ here; the RAR 2.x/2.9 formats by the
// codec library's RarLzDecoder) and checked (CRC-32 or BLAKE2sp, keyed when
// the archive says so). A decoder pushes its output; it runs on a worker
// thread that hands the driver one block at a time.
#include "engine/rar/rar_reader.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/common/fs.h"
#include "engine/names/entry_names.h"
#include "engine/rar/rar5_decoder.h"
#include "engine/rar/rar_archive.h"
#include "engine/rar/rar_crypto.h"
#include "engine/zip/zip_entry_reader.h"
#if SORVIK_HAVE_RAR_LZ
#include "engine/codec/rar_lz_decoder.h"
#endif

namespace sorvik {

namespace {

// The RAR version an entry's data needs, as RAR names it: 15 is "RAR 1.5".
std::string rar_version_name(unsigned version) {
    // Version 29 gives "RAR 2.9", 20 gives "RAR 2.0".
    return "RAR " + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

using rar::Archive;
using rar::Cipher;
using rar::Item;

// Size of each block handed to the driver, from the pipe or from stored reads: 1 MiB.
constexpr std::size_t kBlock = 1 << 20;
// Entries up to this size are decoded in one go into memory.
constexpr std::uint64_t kInline = 4 << 20;
// A RAR 3/4 symlink's target is its data; longer than this is not a path.
constexpr std::uint64_t kMaxLinkTarget = 64 * 1024;

// Only files report a size; directories and links report 0. Names are copied raw, and list()
// normalises them afterwards.
ArchiveEntry entry_of(const Item& it) {
    ArchiveEntry e;
    e.name = it.name;
    e.kind = it.kind;
    e.is_dir = it.kind == EntryKind::Dir;
    e.size = it.kind == EntryKind::File ? it.size : 0;
    e.compressed_size = it.packed;
    e.modified = it.mtime;
    e.modified_nsec = it.mtime_nsec;
    e.mode = it.mode;
    e.target = it.target;
    e.encrypted = it.cipher != Cipher::None;
    return e;
}

// Internal words for the log and for callers that still show `message`;
// the user's words come from the catalogue by the code.
Error worded(Error e) {
    // An error that already has a message is kept as it is, and its detail is not appended again.
    if (!e.message.empty()) return e;
    switch (e.code) {
        case ErrorCode::NeedsPassword:
        case ErrorCode::WrongPassword:
            // The hosts still show `message`: the sentence ZIP and 7z give,
            // so that every format asks for the password alike.
            e.message = zip::kWrongPasswordMessage;
            break;
        case ErrorCode::MissingVolume:
            e.message = "missing volume " + e.volume;
            break;
        case ErrorCode::Truncated:
            e.message = "data cut short";
            break;
        case ErrorCode::ChecksumMismatch:
            e.message = "checksum mismatch";
            break;
        case ErrorCode::CorruptData:
            e.message = "corrupt data";
            break;
        case ErrorCode::BadHeader:
            e.message = "damaged headers";
            break;
        case ErrorCode::UnsupportedMethod:
            e.message = "unsupported method " + e.method;
            break;
        case ErrorCode::LimitExceeded:
            e.message = "beyond limits";
            break;
        case ErrorCode::OutOfMemory:
            e.message = "out of memory";
            break;
        case ErrorCode::Cancelled:
            e.message = kCancelledMessage;
            break;
        default:
            e.message = "RAR error";
            break;
    }
    // LimitExceeded with detail "KDF 2^30" becomes "beyond limits (KDF 2^30)".
    if (!e.detail.empty()) e.message += " (" + e.detail + ")";
    return e;
}

Error unsupported(std::string method) {
    Error e = fail(ErrorCode::UnsupportedMethod);
    // worded puts this name into the message.
    e.method = std::move(method);
    return e;
}

// The packed bytes of one entry, across its volumes, decrypted when needed.
class PackedReader {
public:
    // Makes the decrypter from the entry's first header. The packed data is
    // one cipher stream across volumes: RAR splits it where a volume is
    // full, so a block may start in one volume and end in the next.
    using CipherMaker =
        std::function<Result<std::unique_ptr<rar::AesCbcDecrypter>>(const rar::Segment&)>;

    // Holds references: the archive, the item and the per-volume file slots must all outlive the
    // reader. Volumes opened here stay open in the shared slots for later entries.
    PackedReader(const Archive& ar, std::vector<std::optional<File>>& files, const Item& it)
        : ar_(ar), files_(files), it_(it) {}

    // Without a maker, read passes the raw packed bytes through unchanged.
    void set_cipher(CipherMaker maker) { maker_ = std::move(maker); }

    // The decrypter is made on the first read, from the first segment. Decrypted bytes are served
    // from plain_; when it empties, up to 64 KiB of packed bytes are gathered, cut to a multiple
    // of 16 and decrypted. Fewer than n bytes come back only at the end of the data.
    Result<std::size_t> read(unsigned char* buf, std::size_t n) {
        if (!maker_) return raw(buf, n);
        if (!aes_) {
            auto made = maker_(it_.segments.front());
            if (!made) return std::move(made).error();
            aes_ = std::move(*made);
        }
        // Whole blocks only: what is decrypted but not asked for waits.
        std::size_t done = 0;
        while (done < n) {
            if (plain_at_ < plain_.size()) {
                const std::size_t take = std::min(n - done, plain_.size() - plain_at_);
                std::memcpy(buf + done, plain_.data() + plain_at_, take);
                plain_at_ += take;
                done += take;
                continue;
            }
            plain_.resize(64 * 1024);
            std::size_t got = 0;
            while (got < plain_.size()) {
                auto r = raw(plain_.data() + got, plain_.size() - got);
                if (!r) return std::move(r).error();
                if (*r == 0) break;
                got += *r;
            }
            // 100 packed bytes left at the end become 96 decrypted bytes; the trailing 4 are
            // dropped.
            got &= ~std::size_t{15};
            plain_.resize(got);
            plain_at_ = 0;
            if (got == 0) break;
            // decrypt fails only on a missing context or a length mismatch; this is reported as
            // out of memory.
            if (!aes_->decrypt(plain_.data(), got)) return fail(ErrorCode::OutOfMemory);
        }
        return done;
    }

private:
    // The packed bytes of all segments in turn; 0 at the end.
    Result<std::size_t> raw(unsigned char* buf, std::size_t n) {
        // Returns at most the rest of the current segment per call, so callers loop. Segments
        // already read to their end are skipped.
        while (seg_ < it_.segments.size()) {
            const rar::Segment& s = it_.segments[seg_];
            if (at_ >= s.size) {
                ++seg_;
                at_ = 0;
                continue;
            }
            auto& f = files_[s.volume];
            // A volume that fails to open is reported as missing, by its path.
            if (!f) {
                auto opened = File::open_read(ar_.volumes[s.volume]);
                if (!opened) {
                    Error e = fail(ErrorCode::MissingVolume);
                    e.volume = ar_.volumes[s.volume];
                    return e;
                }
                f = std::move(*opened);
            }
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, s.size - at_));
            auto got = f->read_at(buf, want, s.offset + at_);
            if (!got) return std::move(got).error();
            // A zero-byte read before the segment's recorded size means the volume is shorter than
            // its headers say.
            if (*got == 0) return fail(ErrorCode::Truncated);
            at_ += *got;
            return *got;
        }
        // Every segment has been read, but the item goes on in a volume not in the set; the error
        // names the volume expected next.
        if (it_.split_after) {
            Error e = fail(ErrorCode::MissingVolume);
            e.volume = rar::next_volume_name(ar_.volumes[it_.segments.back().volume], true);
            return e;
        }
        // A truncated item ends in an error rather than a clean 0.
        if (it_.truncated) return fail(ErrorCode::Truncated);
        return std::size_t{0};
    }

    const Archive& ar_;
    std::vector<std::optional<File>>& files_;
    const Item& it_;
    // seg_ indexes the current segment, and at_ is the offset within it.
    std::size_t seg_ = 0;
    std::uint64_t at_ = 0;
    CipherMaker maker_;
    std::unique_ptr<rar::AesCbcDecrypter> aes_;
    // Decrypted bytes not yet returned, starting at plain_at_.
    std::vector<unsigned char> plain_;
    std::size_t plain_at_ = 0;
};

// A decoder's output handed over one block at a time.
struct Pipe {
    std::mutex m;
    std::condition_variable cv;
    std::vector<unsigned char> buf = std::vector<unsigned char>(kBlock);
    std::size_t len = 0;
    bool full = false;
    bool handed = false;
    bool done = false;
    bool discard = false;  // the rest is decoded but not wanted
    bool abort = false;    // stop decoding
    Status result;

    // Splits the data into buffer-sized blocks, waiting for the reader to release each one before
    // overwriting it. Once discard is set, put returns success at once, so the decoder runs
    // through the entry without waiting. abort makes it return Cancelled so the decoder stops.
    Status put(const unsigned char* data, std::size_t n) {
        while (n > 0) {
            std::unique_lock lk(m);
            cv.wait(lk, [&] { return !full || discard || abort; });
            if (abort) return fail(ErrorCode::Cancelled);
            if (discard) return {};
            const std::size_t take = std::min(n, buf.size());
            std::memcpy(buf.data(), data, take);
            len = take;
            full = true;
            cv.notify_all();
            data += take;
            n -= take;
        }
        return {};
    }
};

// Streams the archive's items in order. state_ is Fresh after next() until read_block starts the
// data, Reading while data flows, and Done after finish or for non-file entries. Data takes one of
// three paths: stored entries read straight from PackedReader, entries up to kInline decoded whole
// into inline_buf_, and larger ones decoded by a worker thread through a Pipe.
class RarEntries : public EntryStream {
public:
    // files_ starts with one empty slot per volume. keys is a copy of the reader's KeyStore and
    // shares its cache and budget.
    RarEntries(Archive ar, Password password, rar::KeyStore keys, const CancelFlag& cancel)
        : ar_(std::move(ar)),
          password_(std::move(password)),
          keys_(std::move(keys)),
          cancel_(cancel),
          files_(ar_.volumes.size()) {}

    // Aborts and joins any running worker before the members it uses are destroyed.
    ~RarEntries() override { stop_worker(true); }

    // Leaves the current entry first, which may decode it to keep a solid stream in step. A
    // symlink whose target is stored as data is decoded here in full, capped at kMaxLinkTarget,
    // and its backslashes become slashes. Non-file entries are marked Done, so read_block yields
    // an empty block for them.
    Result<bool> next(ArchiveEntry& e) override {
        if (auto r = leave_current(); !r) return r.error();
        while (next_ < ar_.items.size()) {
            cur_ = next_++;
            const Item& it = ar_.items[cur_];
            state_ = State::Fresh;
            e = entry_of(it);
            if (it.kind == EntryKind::Symlink && it.target_in_data) {
                std::string target;
                Status got = decode_all(it, [&](const unsigned char* d, std::size_t n) -> Status {
                    if (target.size() + n > kMaxLinkTarget) return fail(ErrorCode::CorruptData);
                    target.append(reinterpret_cast<const char*>(d), n);
                    return {};
                });
                state_ = State::Done;
                if (!got) {
                    return worded(std::move(got).error().with_entry(it.name));
                }
                e.target = target;
                std::replace(e.target.begin(), e.target.end(), '\\', '/');
            }
            if (it.kind != EntryKind::File) state_ = State::Done;
            return true;
        }
        // After the last item, a stop the header reader met is reported once; later calls return
        // false.
        if (ar_.stopped && !stopped_reported_) {
            stopped_reported_ = true;
            return worded(*ar_.stopped);
        }
        return false;
    }

    Result<DataBlock> read_block() override {
        if (state_ == State::Done || cur_ >= ar_.items.size()) return DataBlock{};
        const Item& it = ar_.items[cur_];
        if (state_ == State::Fresh) {
            if (auto r = start(it); !r) return finish_with(std::move(r).error());
        }
        if (stored_) return read_stored(it);
        if (inline_) {
            // Inline data goes out as a single block at offset 0; the next call finds offset_ at
            // the end and runs finish.
            if (offset_ >= inline_buf_.size()) return finish();
            DataBlock b{inline_buf_.data(), inline_buf_.size(), 0};
            offset_ = inline_buf_.size();
            check(inline_buf_.data(), inline_buf_.size());
            return b;
        }
        Pipe& p = *pipe_;
        std::unique_lock lk(p.m);
        // Releasing the previous block only now keeps its bytes valid until the caller asks for
        // the next one; the worker may then refill the buffer.
        if (p.handed) {
            p.full = false;
            p.handed = false;
            p.cv.notify_all();
        }
        // If a block and the end are both pending, the block is handed out first.
        p.cv.wait(lk, [&] { return p.full || p.done; });
        if (p.full) {
            p.handed = true;
            DataBlock b{p.buf.data(), p.len, offset_};
            offset_ += p.len;
            check(p.buf.data(), p.len);
            return b;
        }
        // The decoder has finished: join the worker, then report its error or check the sizes and
        // checksums.
        Status result = std::move(p.result);
        lk.unlock();
        stop_worker(false);
        if (!result) return finish_with(std::move(result).error());
        return finish();
    }

    std::optional<std::uint64_t> position() const override { return std::nullopt; }

private:
    enum class State { Fresh, Reading, Done };

    // Moves past the current entry. A solid entry after it needs its data
    // decoded, so it is decoded and dropped; otherwise decoding stops.
    Status leave_current() {
        // Before the first next(), cur_ is the largest size_t, so there is nothing to leave.
        if (cur_ >= ar_.items.size()) return {};
        // Only a solid file that follows needs this entry's data to pass through the decoder.
        const bool next_solid = next_ < ar_.items.size() && ar_.items[next_].solid &&
                                ar_.items[next_].kind == EntryKind::File;
        // discard lets the worker finish the entry without handing over blocks, so the decoder's
        // history stays complete for the next solid entry; abort cancels it instead.
        if (state_ == State::Reading && pipe_) {
            {
                std::lock_guard lk(pipe_->m);
                if (next_solid)
                    pipe_->discard = true;
                else
                    pipe_->abort = true;
                pipe_->cv.notify_all();
            }
            stop_worker(false);
        } else if (state_ == State::Fresh && next_solid) {
            const Item& it = ar_.items[cur_];
            if (it.kind == EntryKind::File && it.method != 0)
                (void)decode_all(it, [](const unsigned char*, std::size_t) { return Status{}; });
        }
        // Reset whether or not any data was read; pipe_ is freed only after the worker has been
        // joined.
        state_ = State::Done;
        stored_ = false;
        inline_ = false;
        pipe_.reset();
        return {};
    }

    // With abort false, the worker must already be able to finish, through discard, abort or done,
    // or the join would wait indefinitely.
    void stop_worker(bool abort) {
        if (abort && pipe_) {
            std::lock_guard lk(pipe_->m);
            pipe_->abort = true;
            pipe_->cv.notify_all();
        }
        if (worker_.joinable()) worker_.join();
    }

    // An AES entry without a check value whose CRC fails is reported as a wrong password, since a
    // wrong key yields garbage that decodes or checksums badly.
    Error entry_error(Error e) {
        const Item& it = ar_.items[cur_];
        // Without a check value a wrong password shows only as bad data.
        if (it.cipher != Cipher::None && !it.has_check &&
            (e.code == ErrorCode::ChecksumMismatch || e.code == ErrorCode::CorruptData))
            e = fail(ErrorCode::WrongPassword);
        if (e.entry.empty()) e.entry = it.name;
        return worded(std::move(e));
    }

    Result<DataBlock> finish_with(Error e) {
        state_ = State::Done;
        return entry_error(std::move(e));
    }

    // Checks the entry's values once all its data went out.
    Result<DataBlock> finish() {
        state_ = State::Done;
        const Item& it = ar_.items[cur_];
        // A size mismatch is reported before any checksum.
        if (it.size_known && offset_ != it.size) return finish_with(fail(ErrorCode::Truncated));
        // A CRC counts only when no BLAKE2sp value is stored; check feeds one or the other in the
        // same way.
        if (it.has_crc && !it.has_blake) {
            const std::uint32_t want =
                it.keyed_checksums ? rar::rar5_keyed_crc(keys5_, crc_) : crc_;
            if (want != it.crc) return finish_with(fail(ErrorCode::ChecksumMismatch));
        }
        if (it.has_blake) {
            auto h = blake_->final();
            // Keyed checksums use keys5_, which cipher() set for this entry.
            if (it.keyed_checksums) h = rar::rar5_keyed_hash(keys5_, h);
            if (h != it.blake) return finish_with(fail(ErrorCode::ChecksumMismatch));
        }
        return DataBlock{};
    }

    // Feeds BLAKE2sp when the item has it, otherwise CRC-32 in chunks of at most 2^30 because
    // zlib's length is uInt; crc_ starts at 0 in start().
    void check(const unsigned char* d, std::size_t n) {
        const Item& it = ar_.items[cur_];
        if (it.has_blake) {
            blake_->update(d, n);
        } else {
            while (n > 0) {
                const auto take = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
                crc_ = static_cast<std::uint32_t>(crc32(crc_, d, take));
                d += take;
                n -= take;
            }
        }
    }

    // The decrypter maker for the entry, after the password is checked
    // (with the first volume's check value where there is one).
    Result<PackedReader::CipherMaker> cipher(const Item& it) {
        if (it.cipher == Cipher::None) return PackedReader::CipherMaker();
        if (it.cipher == Cipher::Old)
            return unsupported(it.rar5 ? "RAR5 cipher" : "RAR 2.0 cipher");
        if (!password_) return fail(ErrorCode::NeedsPassword);
        // Copied so the makers below own the password beyond this call.
        const std::string password = *password_;
        if (it.cipher == Cipher::Rar5) {
            // Derived from the item's salt and cost; the result is cached, so the maker finds it
            // again when the segment's salt matches.
            auto k = keys_.rar5(password, it.salt.data(), it.kdf_log2);
            if (!k) return std::move(k).error();
            keys5_ = *k;
            // A check value counts only when it is self-consistent; an unsound one is ignored, and
            // the password is accepted for the checksums to judge.
            if (it.has_check && rar::rar5_check_is_sound(it.check.data()) &&
                std::memcmp(it.check.data(), k->check.data(), 8) != 0)
                return fail(ErrorCode::WrongPassword);
            // The copy shares its cache and budget with keys_, so derivations inside the maker
            // count against the same bound.
            rar::KeyStore keys = keys_;
            return PackedReader::CipherMaker([keys, password](const rar::Segment& s) mutable
                                             -> Result<std::unique_ptr<rar::AesCbcDecrypter>> {
                auto made = keys.rar5(password, s.salt.data(), s.kdf_log2);
                if (!made) return std::move(made).error();
                // The first segment's own salt and cost give the AES-256 key, and the segment
                // supplies the IV.
                return std::make_unique<rar::AesCbcDecrypter>(made->key.data(), 32, s.iv.data());
            });
        }
        rar::KeyStore keys = keys_;
        return PackedReader::CipherMaker([keys, password](const rar::Segment& s) mutable
                                         -> Result<std::unique_ptr<rar::AesCbcDecrypter>> {
            // RAR 3/4 takes its IV from the derivation, not from the segment.
            auto k = keys.rar3(password, s.has_salt ? s.salt.data() : nullptr);
            if (!k) return std::move(k).error();
            return std::make_unique<rar::AesCbcDecrypter>(k->key.data(), 16, k->iv.data());
        });
    }

    // Makes the reader of the entry's packed data.
    Result<std::unique_ptr<PackedReader>> packed(const Item& it) {
        // A cipher error, such as no password, a wrong password or an exhausted budget, stops
        // before any reader exists.
        auto aes = cipher(it);
        if (!aes) return std::move(aes).error();
        auto reader = std::make_unique<PackedReader>(ar_, files_, it);
        // An empty maker, meaning no cipher, leaves the reader in raw mode.
        if (*aes) reader->set_cipher(std::move(*aes));
        return reader;
    }

    // The number of bytes the decoder makes from this entry until the next
    // entry that starts afresh.
    std::uint64_t chain_size(std::size_t index) const {
        std::uint64_t total = 0;
        for (std::size_t i = index; i < ar_.items.size(); ++i) {
            const Item& it = ar_.items[i];
            if (i > index && !it.solid) break;
            if (!it.size_known) return rar::kUnknownSize;
            // A sum that would pass kUnknownSize is reported as unknown instead of overflowing.
            if (it.size > rar::kUnknownSize - total) return rar::kUnknownSize;
            total += it.size;
        }
        return total;
    }

    // Runs the entry's decoder to the end, its output to `sink`.
    Status decode_all(const Item& it, const rar::UnpackedSink& sink) {
        auto src = packed(it);
        if (!src) return std::move(src).error();
        // Stored entries are copied straight to the sink in 64 KiB pieces up to their recorded
        // size; a source that runs short is Truncated.
        if (it.method == 0) {
            std::vector<unsigned char> buf(64 * 1024);
            std::uint64_t left = it.size;
            while (left > 0) {
                auto got = (*src)->read(buf.data(), static_cast<std::size_t>(
                                                        std::min<std::uint64_t>(left, buf.size())));
                if (!got) return std::move(got).error();
                if (*got == 0) return fail(ErrorCode::Truncated);
                if (auto r = sink(buf.data(), *got); !r) return r;
                left -= *got;
            }
            return {};
        }
        return run_decoder(it, **src, sink);
    }

    Status run_decoder(const Item& it, PackedReader& src, const rar::UnpackedSink& sink) {
        // The lambda holds src by reference, so src must outlive the decode.
        const rar::PackedSource in = [&src](unsigned char* b, std::size_t n) {
            return src.read(b, n);
        };
        if (it.rar5) {
            // Only RAR 5 compression version 0 is decoded.
            if (it.version != 0) return unsupported("RAR5 v" + std::to_string(it.version));
            const std::uint64_t size = it.size_known ? it.size : rar::kUnknownSize;
            return rar5_.decode(in, size, it.dictionary, it.solid, chain_size(cur_), sink, cancel_);
        }
#if SORVIK_HAVE_RAR_LZ
        // Maps the stored version to the decoder's: 20 and 26 stay as they are, 29 through 36 all
        // decode as 29, and anything else is unsupported.
        int version = 0;
        if (it.version == 20 || it.version == 26)
            version = static_cast<int>(it.version);
        else if (it.version >= 29 && it.version <= 36)
            version = 29;
        if (version == 0) return unsupported(rar_version_name(it.version));
        if (!it.size_known) return unsupported("RAR size");
        // The LZ decoder is kept across a solid chain so its history carries over. It is replaced
        // for a non-solid entry or a new version; a solid entry that changes version cannot
        // continue and is treated as corrupt.
        if (!it.solid || !lz_ || lz_version_ != version) {
            if (it.solid && lz_ && lz_version_ != version) return fail(ErrorCode::CorruptData);
            auto made = RarLzDecoder::create(version, static_cast<std::size_t>(it.dictionary));
            if (!made) return std::move(made).error();
            lz_ = std::move(*made);
            lz_version_ = version;
        }
        const bool solid = it.solid;
        return lz_->decode(in, it.size, solid, sink, cancel_);
#else
        return unsupported(rar_version_name(it.version));
#endif
    }

    // Begins reading the current entry's data.
    Status start(const Item& it) {
        state_ = State::Reading;
        offset_ = 0;
        crc_ = 0;
        // Cleared so that a previous entry's hash state cannot carry into this one.
        blake_.reset();
        if (it.has_blake) blake_ = std::make_unique<rar::Blake2sp>();
        auto src = packed(it);
        if (!src) return std::move(src).error();
        src_ = std::move(*src);
        if (it.method == 0) {
            stored_ = true;
            stored_buf_.resize(kBlock);
            return {};
        }
        stored_ = false;
        if (it.size_known && it.size <= kInline) {
            // Small entries are decoded at once: no worker to start.
            inline_buf_.clear();
            inline_buf_.reserve(static_cast<std::size_t>(it.size));
            // The sink refuses output past the recorded size, so a decoder that produces more
            // fails as corrupt data instead of growing the buffer.
            const std::uint64_t cap = it.size;
            Status r = run_decoder(it, *src_, [this, cap](const unsigned char* d, std::size_t n) {
                if (inline_buf_.size() + n > cap) return Status(fail(ErrorCode::CorruptData));
                inline_buf_.insert(inline_buf_.end(), d, d + n);
                return Status{};
            });
            if (!r) return r;
            inline_ = true;
            return {};
        }
        pipe_ = std::make_unique<Pipe>();
        Pipe* p = pipe_.get();
        // The worker reaches src_ and the item through this and a pointer; both stay valid until
        // the worker is joined in leave_current, read_block or the destructor.
        const Item* item = &it;
        worker_ = std::thread([this, p, item] {
            // Every block goes through Pipe::put, so the decoder waits until the reader takes each
            // one.
            Status r = run_decoder(
                *item, *src_, [p](const unsigned char* d, std::size_t n) { return p->put(d, n); });
            std::lock_guard lk(p->m);
            p->result = std::move(r);
            p->done = true;
            p->cv.notify_all();
        });
        return {};
    }

    Result<DataBlock> read_stored(const Item& it) {
        // Reads up to 1 MiB, or what remains of the known size, looping over the short reads at
        // segment edges. Zero bytes with a known size left is Truncated; with an unknown size it
        // is the end.
        if (it.size_known && offset_ >= it.size) return finish();
        std::size_t want = stored_buf_.size();
        if (it.size_known)
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, it.size - offset_));
        std::size_t got = 0;
        while (got < want) {
            auto r = src_->read(stored_buf_.data() + got, want - got);
            if (!r) return finish_with(std::move(r).error());
            if (*r == 0) break;
            got += *r;
        }
        if (got == 0) {
            if (it.size_known) return finish_with(fail(ErrorCode::Truncated));
            return finish();
        }
        DataBlock b{stored_buf_.data(), got, offset_};
        offset_ += got;
        check(stored_buf_.data(), got);
        return b;
    }

    Archive ar_;
    Password password_;
    rar::KeyStore keys_;
    CancelFlag cancel_;
    std::vector<std::optional<File>> files_;
    std::size_t next_ = 0;
    // Starts past any index, so leave_current and read_block do nothing before the first next().
    std::size_t cur_ = static_cast<std::size_t>(-1);
    State state_ = State::Done;
    bool stopped_reported_ = false;
    bool stored_ = false;
    bool inline_ = false;
    std::vector<unsigned char> inline_buf_;
    std::unique_ptr<PackedReader> src_;
    std::vector<unsigned char> stored_buf_;
    std::unique_ptr<Pipe> pipe_;
    std::thread worker_;
    std::uint64_t offset_ = 0;
    std::uint32_t crc_ = 0;
    std::unique_ptr<rar::Blake2sp> blake_;
    // Set by cipher() for RAR 5 entries and used by finish for keyed checksums.
    rar::Rar5Keys keys5_{};
    // One RAR 5 decoder serves the whole stream and is told per entry whether that entry is solid.
    rar::Rar5Decoder rar5_;
#if SORVIK_HAVE_RAR_LZ
    std::unique_ptr<RarLzDecoder> lz_;
    int lz_version_ = 0;
#endif
};

// Each list() or entries() call rereads the headers of all volumes. keys_ persists, so derivations
// are cached across calls and share one budget.
class RarReader : public ArchiveReader {
public:
    RarReader(std::string path, Password password)
        : path_(std::move(path)), password_(std::move(password)) {}

    ArchiveFormat format() const override { return ArchiveFormat::Rar; }

    Result<std::vector<ArchiveEntry>> list() override {
        auto ar = load(password_);
        if (!ar) return std::move(ar).error();
        // A missing volume fails the listing outright; other stops still list what was read,
        // unless nothing was.
        if (ar->stopped && ar->stopped->kind == ErrorKind::MissingVolume)
            return worded(*ar->stopped);
        std::vector<ArchiveEntry> entries;
        entries.reserve(ar->items.size());
        for (const auto& it : ar->items) {
            ArchiveEntry e = entry_of(it);
            e.name = normalize_entry_name(e.name);
            if (e.name.empty() || is_junk_entry(e.name)) continue;
            entries.push_back(std::move(e));
        }
        if (entries.empty() && ar->stopped) return worded(*ar->stopped);
        return entries;
    }

    Result<std::unique_ptr<EntryStream>> entries(const Password& password, const EntryWanted&,
                                                 const CancelFlag& cancel) override {
        // A password given here overrides the one the reader was made with, for both header
        // reading and data.
        const Password& pw = password ? password : password_;
        auto ar = load(pw);
        if (!ar) return std::move(ar).error();
        return std::unique_ptr<EntryStream>(
            std::make_unique<RarEntries>(std::move(*ar), pw, keys_, cancel));
    }

    std::vector<std::string> source_files() const override { return rar::volume_set(path_); }
    bool lists_quickly() const override { return true; }

private:
    Result<Archive> load(const Password& pw) {
        auto ar = rar::read_archive(rar::volume_set(path_), pw, keys_);
        if (!ar) {
            Error e = std::move(ar).error();
            // An error that names no file is given the archive's path.
            if (e.path.empty() && e.volume.empty()) e.path = path_;
            return worded(std::move(e));
        }
        return ar;
    }

    std::string path_;
    Password password_;
    rar::KeyStore keys_;
};

}  // namespace

ReaderPtr make_rar_reader(const std::string& path) {
    return std::make_unique<RarReader>(path, std::nullopt);
}

ReaderPtr make_rar_reader(const std::string& path, const Password& password) {
    return std::make_unique<RarReader>(path, password);
}

bool is_rar_sfx(const std::string& path) {
    // A self-extracting archive has the RAR signature after some leading bytes, so a signature at
    // offset 0 is a plain archive.
    auto at = rar::find_signature(path);
    return at && *at > 0;
}

}  // namespace sorvik
