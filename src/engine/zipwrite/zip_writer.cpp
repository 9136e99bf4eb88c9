/*
 * Writes a ZIP archive entry by entry. ZipWriter::Impl owns the output, the list of entry records,
 * the set of names in use and one DeflateEntryEncoder that every streamed entry reuses. Each entry
 * gets a local header with placeholder sizes and a ZIP64 extra. Its data follows, either
 * compressed here or handed over already compressed, and when a password is set it passes through
 * a ZipAesEncryptor. patch_local then writes the real CRC and sizes into the header. good_end
 * marks the end of the last complete entry: after a failed write the output is cut back to it, so
 * close_archive can still end the file with a central directory. Each new entry first closes the
 * one before it, through ready_for.
 */
#include "engine/zipwrite/zip_writer.h"

#include <libdeflate.h>
#include <openssl/crypto.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "engine/common/archive_output.h"
#include "engine/common/fs.h"
#include "engine/zipwrite/zip_aes_writer.h"

namespace sorvik {

namespace {

// The ZIP64 extra of a local header: id, length, uncompressed and compressed size.
constexpr std::uint16_t kZip64ExtraSize = 4 + 16;
// The WinZip AES extra: id, length, vendor version, "AE", strength, method.
constexpr std::uint16_t kAesExtraSize = 4 + 7;
// Version 5.1 is the one that announces AES encryption.
constexpr std::uint16_t kVersionAes = 51;

// Any code not listed keeps its number, so Z_DATA_ERROR (-3) becomes "Deflate error -3".
std::string zlib_error_text(int ret) {
    switch (ret) {
        case Z_MEM_ERROR:
            return "cannot allocate memory";
        case Z_STREAM_ERROR:
            return "invalid compression settings";
        default:
            return "Deflate error " + std::to_string(ret);
    }
}

// Any byte of 0x80 or above sets the UTF-8 flag on the entry.
bool is_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

using Output = ArchiveOutput;

// What the central directory needs about one entry. local_offset is where its local header begins,
// and the sizes are 0 until they are known.
struct EntryRecord {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = zip::kMethodStored;
    std::uint32_t mode = kZipFileMode;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_offset = 0;
    bool aes = false;

    // Encrypted entries declare version 5.1; all others declare the ZIP64 version.
    std::uint16_t version_needed() const { return aes ? kVersionAes : zip::kVersionZip64; }
    // Vendor version 2 marks AE-2 and strength 3 marks AES-256. Because the entry's own method
    // field becomes the AES method, Deflate is recorded here as the real method.
    void write_aes_extra(std::string& out) const {
        if (!aes) return;
        zip::AesExtra x;
        x.vendor_version = 2;
        x.strength = 3;
        x.method = zip::kMethodDeflate;
        x.write(out);
    }
};

}  // namespace

// ---- DeflateEntryEncoder ----

struct DeflateEntryEncoder::Stream {
    z_stream z{};
    // Set only when deflateInit2 succeeded. start reports a memory error otherwise, for a failed
    // libdeflate allocation too.
    bool initialised = false;
    // The strongest levels: libdeflate, on the whole entry or piece at once.
    libdeflate_compressor* whole = nullptr;
    // The whole entry, or piece, gathered for the single libdeflate call made at finish.
    std::vector<unsigned char> pending;
    ~Stream() {
        if (initialised) deflateEnd(&z);
        if (whole) libdeflate_free_compressor(whole);
    }
};

namespace {

// Makes a complete raw Deflate stream one that more data follows: the final
// block's BFINAL bit is cleared and an empty stored block brings the end to a
// byte boundary, as zlib's sync flush ends a piece. Where the final block
// starts and where the stream ends (to the bit) is found by running zlib's
// inflate over it block by block.
Status deflate_unfinish(std::vector<unsigned char>& d) {
    // Raw inflate (window bits -15), matching the raw Deflate that libdeflate_deflate_compress
    // produces.
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return fail(zlib_error_text(Z_MEM_ERROR));
    // The inflated output is thrown away; only the bit positions matter.
    std::vector<unsigned char> scratch(64 * 1024);
    z.next_in = d.data();
    z.avail_in = static_cast<uInt>(d.size());
    std::uint64_t last_block = 0;  // bit where the final block's header starts
    std::optional<std::uint64_t> end_bit;
    for (;;) {
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        // Z_BLOCK makes inflate return at each block boundary, so data_type describes where the
        // boundary lies.
        int ret = inflate(&z, Z_BLOCK);
        // The bits of the last byte taken that are not used yet.
        const std::uint64_t bit = std::uint64_t{z.total_in} * 8 - (z.data_type & 63);
        if (ret == Z_STREAM_END) {
            // Used if no boundary report gave the end first.
            if (!end_bit) end_bit = bit;
            break;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) {
            inflateEnd(&z);
            return fail(zlib_error_text(ret));
        }
        // At the end of a block: the next one starts here, or, after the
        // final block, the stream ends here.
        if (z.data_type & 128) {
            // Bit 128 reports a block boundary. With bit 64 also set it is the end of the final
            // block; otherwise it is where the next block's header starts. The report before the
            // first block gives last_block 0.
            if (z.data_type & 64)
                end_bit = bit;
            else
                last_block = bit;
        }
        // No more input and no progress means the stream is cut short, which is reported as a data
        // error.
        if (ret == Z_BUF_ERROR && z.avail_in == 0) {
            inflateEnd(&z);
            return fail(zlib_error_text(Z_DATA_ERROR));
        }
    }
    inflateEnd(&z);
    // Deflate packs bits from the lowest bit of each byte, and BFINAL is the first header bit, so
    // this makes the final block non-final. For example, bit 77 is bit 5 of byte 9.
    d[last_block / 8] &= static_cast<unsigned char>(~(1u << (last_block % 8)));
    // Three zero bits (not final, stored), zeros to the byte, LEN 0, NLEN ~0.
    const std::uint64_t end = *end_bit;
    // Makes room for the three header bits and the padding to a byte. For example, end 77 gives 80
    // bits, so 10 bytes.
    d.resize((end + 3 + 7) / 8);
    // Keeps the stream's own bits of the partial byte and zeroes the bits above them, which become
    // BFINAL 0 and block type 00 (stored).
    if (end % 8 != 0) d[end / 8] &= static_cast<unsigned char>((1u << (end % 8)) - 1);
    // When end % 8 is 6 or 7 the header spills into one more byte. For end 78 the size is 11 and
    // byte 10 is zeroed here.
    for (std::uint64_t i = (end + 7) / 8; i < d.size(); ++i) d[i] = 0;
    // LEN 0 and NLEN, its ones' complement, both little-endian.
    const unsigned char stored[4] = {0x00, 0x00, 0xFF, 0xFF};
    d.insert(d.end(), stored, stored + 4);
    return {};
}

}  // namespace

DeflateEntryEncoder::DeflateEntryEncoder(int level)
    : strm_(std::make_unique<Stream>()), out_(64 * 1024) {
    // Levels above 9 select libdeflate, capped at 12. initialised stays false, so the zlib calls
    // are never reached for this encoder.
    if (level > 9) {
        strm_->whole = libdeflate_alloc_compressor(std::min(level, 12));
        strm_->initialised = false;
        return;
    }
    // Raw Deflate (no zlib wrapper), 32 KiB window, zlib's default memory level.
    if (deflateInit2(&strm_->z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK)
        strm_->initialised = true;
}

DeflateEntryEncoder::~DeflateEntryEncoder() = default;

// Resets the CRC, both sizes and the compressor state for a new entry or piece. It must come
// before feed.
Status DeflateEntryEncoder::start() {
    crc_ = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
    in_size_ = 0;
    out_size_ = 0;
    if (strm_->whole) {
        strm_->pending.clear();
        return {};
    }
    if (!strm_->initialised) return fail(zlib_error_text(Z_MEM_ERROR));
    int ret = deflateReset(&strm_->z);
    if (ret != Z_OK) return fail(zlib_error_text(ret));
    return {};
}

// Primes zlib with the data before the piece. Only the last 32 KiB are passed: for n = 100000 the
// pointer moves 67232 bytes on and n becomes 32768.
Status DeflateEntryEncoder::start(const unsigned char* dictionary, std::size_t n) {
    auto st = start();
    if (!st) return st;
    // libdeflate takes no preset dictionary: its piece starts afresh.
    if (n == 0 || strm_->whole) return {};
    constexpr std::size_t kWindow = 32 * 1024;
    if (n > kWindow) {
        dictionary += n - kWindow;
        n = kWindow;
    }
    int ret = deflateSetDictionary(&strm_->z, dictionary, static_cast<uInt>(n));
    if (ret != Z_OK) return fail(zlib_error_text(ret));
    return {};
}

// Compresses all of pending in one call into a buffer of libdeflate's bound. A result of 0 means
// it did not fit and is reported as a buffer error. A piece that others follow is then made
// non-final by deflate_unfinish.
Status DeflateEntryEncoder::compress_whole(bool last, const Sink& sink) {
    std::vector<unsigned char>& in = strm_->pending;
    std::vector<unsigned char> out(libdeflate_deflate_compress_bound(strm_->whole, in.size()) + 8);
    std::size_t n =
        libdeflate_deflate_compress(strm_->whole, in.data(), in.size(), out.data(), out.size());
    if (n == 0) return fail(zlib_error_text(Z_BUF_ERROR));
    out.resize(n);
    // Swapping with an empty vector frees the buffer's memory, which clear alone would keep.
    std::vector<unsigned char>().swap(in);
    if (!last) {
        auto st = deflate_unfinish(out);
        if (!st) return st;
    }
    // Counts the bytes as they go out, after deflate_unfinish has added its stored block.
    out_size_ += out.size();
    return sink(out.data(), out.size());
}

// A sync flush with no new input; zlib's output ends on a byte boundary so the next piece can
// follow it directly.
Status DeflateEntryEncoder::finish_piece(const Sink& sink) {
    if (strm_->whole) return compress_whole(false, sink);
    z_stream& z = strm_->z;
    z.next_in = nullptr;
    z.avail_in = 0;
    // One sync flush; more calls only while it ran out of room.
    for (;;) {
        z.next_out = out_.data();
        z.avail_out = static_cast<uInt>(out_.size());
        int ret = deflate(&z, Z_SYNC_FLUSH);
        if (ret != Z_OK && ret != Z_BUF_ERROR) return fail(zlib_error_text(ret));
        std::size_t produced = out_.size() - z.avail_out;
        if (produced > 0) {
            out_size_ += produced;
            auto st = sink(out_.data(), produced);
            if (!st) return st;
        }
        // Space left in the buffer means the flush completed. A completely full buffer may mean
        // more output is waiting, so the loop runs again.
        if (z.avail_out != 0) return {};
    }
}

// Drives deflate and sends every output buffer to the sink. Z_BUF_ERROR (no progress) is
// tolerated. With Z_FINISH the loop runs until Z_STREAM_END.
Status DeflateEntryEncoder::run(int flush, const Sink& sink) {
    z_stream& z = strm_->z;
    for (;;) {
        z.next_out = out_.data();
        z.avail_out = static_cast<uInt>(out_.size());
        int ret = deflate(&z, flush);
        std::size_t produced = out_.size() - z.avail_out;
        if (produced > 0) {
            out_size_ += produced;
            auto st = sink(out_.data(), produced);
            if (!st) return st;
        }
        if (ret == Z_STREAM_END) return {};
        if (ret != Z_OK && ret != Z_BUF_ERROR) return fail(zlib_error_text(ret));
        // With Z_NO_FLUSH it stops once all input is taken and the last call had room left, so
        // deflate had nothing more to emit yet.
        if (flush == Z_NO_FLUSH && z.avail_in == 0 && z.avail_out != 0) return {};
    }
}

// The CRC and input size grow as data arrives on both paths. On the libdeflate path the bytes are
// only buffered until finish.
Status DeflateEntryEncoder::feed(const unsigned char* data, std::size_t n, const Sink& sink) {
    if (strm_->whole) {
        crc_ = static_cast<std::uint32_t>(crc32_z(crc_, data, n));
        in_size_ += n;
        strm_->pending.insert(strm_->pending.end(), data, data + n);
        return {};
    }
    z_stream& z = strm_->z;
    while (n > 0) {
        // avail_in is 32-bit.
        auto part = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        crc_ = static_cast<std::uint32_t>(crc32(crc_, data, part));
        in_size_ += part;
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = part;
        auto st = run(Z_NO_FLUSH, sink);
        if (!st) return st;
        data += part;
        n -= part;
    }
    return {};
}

// Ends the stream with a final block: Z_FINISH for zlib, or a final libdeflate stream.
Status DeflateEntryEncoder::finish(const Sink& sink) {
    if (strm_->whole) return compress_whole(true, sink);
    strm_->z.next_in = nullptr;
    strm_->z.avail_in = 0;
    return run(Z_FINISH, sink);
}

// ---- ZipWriter ----

struct ZipWriter::Impl {
    // One encoder, at the settings' level, serves every streamed entry in turn.
    Impl(File f, const ZipWriteSettings& s)
        : out(std::move(f)), settings(s), encoder(s.deflate_level) {}
    // Wipes this object's copy of the password when the writer goes away.
    ~Impl() { OPENSSL_cleanse(settings.password.data(), settings.password.size()); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Output out;
    ZipWriteSettings settings;
    DeflateEntryEncoder encoder;
    std::vector<EntryRecord> entries;  // complete entries (and the open one, last)
    // Holds every name in entries, the open entry's included, so a second entry with the same name
    // is refused.
    std::unordered_set<std::string> names;
    bool entry_open = false;
    bool encoded_open = false;             // the open entry comes from begin_encoded_file
    std::uint64_t encoded_size = 0;        // its Deflate bytes so far
    std::unique_ptr<ZipAesEncryptor> aes;  // of the open entry, when encrypted
    // End of the last complete entry: what the central directory may describe.
    std::uint64_t good_end = 0;
    // Set after a failed write to the archive; usable then refuses further work, and close_archive
    // cuts back to good_end.
    bool broken = false;
    bool closed = false;

    Status usable() const {
        if (broken || closed) return fail("the archive can no longer be written");
        return {};
    }

    // What every new entry needs first: a writable archive, the entry before
    // it completed, and a name that is new and fits.
    Status ready_for(const std::string& name) {
        // close_entry completes the previous streamed entry, or drops an encoded entry that was
        // never ended.
        if (auto ok = usable(); !ok) return ok;
        auto st = close_entry();
        if (!st) return st;
        return check_name(name);
    }

    Status check_name(const std::string& name) {
        // The name length must fit the 16-bit header field. The message shows only the first 64
        // characters.
        if (name.size() > 0xFFFF) return fail("file name too long: " + name.substr(0, 64) + "...");
        if (names.count(name)) return fail("invalid Zip archive: Duplicate filename: " + name);
        return {};
    }

    // Any failure passed through here marks the archive broken.
    Status fail_output(Status st) {
        broken = true;
        return st;
    }

    // Records where the header starts, writes the 32-bit size markers, and puts the entry's
    // current sizes in the ZIP64 extra. A streamed entry's CRC and sizes are still 0 at this
    // point, and patch_local replaces them later.
    Status write_local_header(EntryRecord& e) {
        e.local_offset = out.position();
        zip::LocalFileHeader h;
        h.version_needed = e.version_needed();
        h.flags = e.flags;
        h.method = e.method;
        h.mod_time = settings.time.time;
        h.mod_date = settings.time.date;
        h.crc32 = e.crc;
        h.compressed_size = zip::kZip64Marker32;
        h.uncompressed_size = zip::kZip64Marker32;
        h.name_length = static_cast<std::uint16_t>(e.name.size());
        // 20 bytes for the ZIP64 extra, or 31 with the AES extra as well.
        h.extra_length = static_cast<std::uint16_t>(kZip64ExtraSize + (e.aes ? kAesExtraSize : 0));
        std::string rec;
        rec.reserve(zip::LocalFileHeader::kSize + e.name.size() + h.extra_length);
        h.write(rec);
        rec += e.name;
        zip::Zip64Extra extra;
        extra.uncompressed_size = e.uncompressed_size;
        extra.compressed_size = e.compressed_size;
        extra.write(rec);
        e.write_aes_extra(rec);
        auto st = out.write(rec.data(), rec.size());
        if (!st) return fail_output(st);
        return {};
    }

    EntryRecord new_entry(const std::string& name, std::uint16_t method, std::uint32_t mode) {
        EntryRecord e;
        e.name = name;
        e.method = method;
        e.mode = mode;
        e.flags = is_ascii(name) ? 0 : zip::kFlagUtf8;
        // Only compressed entries are encrypted: directories, written as Stored, stay plain even
        // with a password.
        if (method != zip::kMethodStored && !settings.password.empty()) {
            e.aes = true;
            e.method = zip::kMethodAes;
            e.flags |= zip::kFlagEncrypted;
        }
        return e;
    }

    // Starts the encryption of the entry whose local header was just
    // written: its salt and verifier go out first.
    Status start_encryption() {
        unsigned char prefix[ZipAesEncryptor::kSaltSize + ZipAesEncryptor::kVerifierSize];
        auto enc = ZipAesEncryptor::create(settings.password, prefix);
        // A failed key derivation does not mark the archive broken here. Each caller decides,
        // since its local header is already written.
        if (!enc) return std::move(enc).error();
        aes = std::move(*enc);
        auto st = out.write(prefix, sizeof prefix);
        if (!st) return fail_output(st);
        return {};
    }

    // Appends the authentication code after the ciphertext. The encryptor is released whether or
    // not finish succeeds.
    Status finish_encryption() {
        unsigned char mac[ZipAesEncryptor::kMacSize];
        auto st = aes->finish(mac);
        aes.reset();
        if (!st) return fail_output(st);
        st = out.write(mac, sizeof mac);
        if (!st) return fail_output(st);
        return {};
    }

    // Writes the CRC and sizes of an entry into its local header.
    Status patch_local(const EntryRecord& e) {
        // The CRC field sits 14 bytes into the local header: signature 4, then version, flags,
        // method, time and date at 2 bytes each.
        unsigned char crc[4];
        zip::store_u32(crc, e.crc);
        auto st = out.patch(e.local_offset + 14, crc, sizeof crc);
        if (!st) return fail_output(st);
        unsigned char sizes[16];
        zip::store_u64(sizes, e.uncompressed_size);
        zip::store_u64(sizes + 8, e.compressed_size);
        // The ZIP64 extra comes right after the name, and its sizes start after its 4-byte id and
        // length, uncompressed first.
        st = out.patch(e.local_offset + zip::LocalFileHeader::kSize + e.name.size() + 4, sizes,
                       sizeof sizes);
        if (!st) return fail_output(st);
        return {};
    }

    // Leaves out an encoded entry that was never ended: what it wrote is cut off.
    Status drop_encoded_entry() {
        // Both flags are cleared and the record removed before cutting the output, so the archive
        // no longer lists the entry even if the cut fails.
        entry_open = false;
        encoded_open = false;
        aes.reset();
        names.erase(entries.back().name);
        entries.pop_back();
        auto st = out.cut_back(good_end);
        if (!st) return fail_output(st);
        return {};
    }

    // Completes a streamed entry: the encoder is flushed through the sink, then the authentication
    // code is written. After a failure the record is removed and the archive marked broken, so
    // close_archive cuts its bytes off.
    Status close_entry() {
        if (!entry_open) return {};
        if (encoded_open) return drop_encoded_entry();
        entry_open = false;
        auto st = encoder.finish(sink());
        if (st && aes) st = finish_encryption();
        if (!st) {
            aes.reset();
            entries.pop_back();
            return fail_output(st);
        }
        EntryRecord& e = entries.back();
        e.crc = e.aes ? 0 : encoder.crc();  // AE-2: the authentication code checks the data
        e.uncompressed_size = encoder.uncompressed_size();
        // Adds the 28 bytes of salt, verifier and authentication code; for example, 1000 Deflate
        // bytes give 1028.
        e.compressed_size = encoder.compressed_size() + (e.aes ? ZipAesEncryptor::kOverhead : 0);
        st = patch_local(e);
        // patch_local has already marked the archive broken.
        if (!st) {
            entries.pop_back();
            return st;
        }
        // Advanced only after the header is patched, so good_end always follows a complete entry.
        good_end = out.position();
        return {};
    }

    // Chosen when called: with an encryptor, the encoder's output is encrypted before it reaches
    // the file. The lambdas capture this, so they hold only while the Impl lives.
    DeflateEntryEncoder::Sink sink() {
        if (aes) {
            return [this](const unsigned char* d, std::size_t n) {
                return aes->encrypt(d, n, [this](const unsigned char* c, std::size_t m) {
                    return out.write(c, m);
                });
            };
        }
        return [this](const unsigned char* d, std::size_t n) { return out.write(d, n); };
    }

    Status write_central_directory() {
        const std::uint64_t cd_offset = out.position();
        std::string rec;
        for (const auto& e : entries) {
            rec.clear();
            zip::CentralDirHeader h;
            h.version_made_by =
                static_cast<std::uint16_t>((zip::kHostUnix << 8) | zip::kVersionZip64);
            h.version_needed = e.version_needed();
            h.flags = e.flags;
            h.method = e.method;
            h.mod_time = settings.time.time;
            h.mod_date = settings.time.date;
            h.crc32 = e.crc;
            // Values that do not fit 32 bits move to a ZIP64 extra field.
            zip::Zip64Extra extra;
            // Any value of 0xFFFFFFFF or more is written as the 32-bit marker and carried in the
            // ZIP64 extra. A 5 GiB compressed size, for example, goes there.
            auto field = [](std::uint64_t v, std::optional<std::uint64_t>& big) {
                if (v >= zip::kZip64Marker32) {
                    big = v;
                    return zip::kZip64Marker32;
                }
                return static_cast<std::uint32_t>(v);
            };
            h.uncompressed_size = field(e.uncompressed_size, extra.uncompressed_size);
            h.compressed_size = field(e.compressed_size, extra.compressed_size);
            h.local_header_offset = field(e.local_offset, extra.local_header_offset);
            std::string extra_bytes;
            // Unlike the local header, the central record carries a ZIP64 extra only when some
            // field needed it.
            if (extra.uncompressed_size || extra.compressed_size || extra.local_header_offset)
                extra.write(extra_bytes);
            e.write_aes_extra(extra_bytes);
            h.name_length = static_cast<std::uint16_t>(e.name.size());
            h.extra_length = static_cast<std::uint16_t>(extra_bytes.size());
            // The Unix mode goes in the high 16 bits, for example 0100644 << 16.
            h.external_attributes = e.mode << 16;
            h.write(rec);
            rec += e.name;
            rec += extra_bytes;
            auto st = out.write(rec.data(), rec.size());
            if (!st) return st;
        }
        const std::uint64_t cd_end = out.position();
        const std::uint64_t cd_size = cd_end - cd_offset;
        const std::uint64_t count = entries.size();
        rec.clear();
        // The ZIP64 end records are written only when the count, the directory size or its offset
        // reaches its marker.
        const bool need64 = count >= zip::kZip64Marker16 || cd_size >= zip::kZip64Marker32 ||
                            cd_offset >= zip::kZip64Marker32;
        if (need64) {
            zip::Zip64EndOfCentralDir end64;
            end64.version_made_by =
                static_cast<std::uint16_t>((zip::kHostUnix << 8) | zip::kVersionZip64);
            end64.entries_on_disk = count;
            end64.entries_total = count;
            end64.cd_size = cd_size;
            end64.cd_offset = cd_offset;
            end64.write(rec);
            zip::Zip64Locator loc;
            // The ZIP64 end record begins right where the central directory ends.
            loc.eocd64_offset = cd_end;
            loc.write(rec);
        }
        zip::EndOfCentralDir end;
        // Clamped values equal the markers, which send readers to the ZIP64 record.
        end.entries_on_disk =
            static_cast<std::uint16_t>(std::min<std::uint64_t>(count, zip::kZip64Marker16));
        end.entries_total = end.entries_on_disk;
        end.cd_size =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, zip::kZip64Marker32));
        end.cd_offset =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_offset, zip::kZip64Marker32));
        end.write(rec);
        auto st = out.write(rec.data(), rec.size());
        if (!st) return st;
        return out.flush();
    }

    // Completes the last entry and writes the central directory. After a
    // failed write to the archive, whatever follows the last complete entry
    // is cut off first, the entry being written included.
    Status close_archive() {
        // Set first so that the destructor does not close again and usable refuses further calls.
        closed = true;
        Status st;
        if (broken) {
            // The open entry is always the last record, since it was pushed when the entry opened.
            if (entry_open) entries.pop_back();
            entry_open = false;
            encoded_open = false;
            aes.reset();
        } else {
            st = close_entry();
        }
        // Checked again because close_entry may itself have marked the archive broken.
        if (broken) {
            auto cut = out.cut_back(good_end);
            if (!cut) {
                out.close();
                // Reports the first failure: close_entry's if it failed, otherwise the cut's.
                return st ? cut : st;
            }
        }
        // The central directory is written even when close_entry failed. Its error is reported
        // only if nothing failed before.
        auto cd = write_central_directory();
        out.close();
        if (!st) return st;
        return cd;
    }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ZipWriter>> ZipWriter::create(const std::string& path,
                                                     const ZipWriteSettings& settings) {
    auto file = File::create(path);
    if (!file) return std::move(file).error();
    return std::unique_ptr<ZipWriter>(
        new ZipWriter(std::make_unique<Impl>(std::move(*file), settings)));
}

ZipWriter::~ZipWriter() {
    // Closes the archive unless finish already did; the result is discarded.
    if (impl_ && !impl_->closed) (void)impl_->close_archive();
}

int ZipWriter::fd() const {
    return impl_->out.fd();
}

// A directory has no data, so its header is complete as written and good_end moves past it at
// once.
Status ZipWriter::add_directory(const std::string& name, std::uint32_t mode) {
    Impl& w = *impl_;
    auto st = w.ready_for(name);
    if (!st) return st;
    EntryRecord e = w.new_entry(name, zip::kMethodStored, mode);
    st = w.write_local_header(e);
    if (!st) return st;
    w.names.insert(name);
    w.entries.push_back(std::move(e));
    w.good_end = w.out.position();
    return {};
}

// The encoder is reset before anything is written. The entry is recorded and marked open only
// after its header and any encryption prefix are out.
Status ZipWriter::start_file(const std::string& name, std::uint32_t mode) {
    Impl& w = *impl_;
    auto st = w.ready_for(name);
    if (!st) return st;
    st = w.encoder.start();
    if (!st) return st;
    EntryRecord e = w.new_entry(name, zip::kMethodDeflate, mode);
    st = w.write_local_header(e);
    if (!st) return st;
    if (e.aes) {
        st = w.start_encryption();
        if (!st) {
            // The local header is already in the file, so the archive is marked broken and
            // close_archive cuts it off.
            w.broken = true;
            return st;
        }
    }
    w.names.insert(name);
    w.entries.push_back(std::move(e));
    w.entry_open = true;
    return {};
}

// Compressed output reaches the file (encrypted if a password is set) as the encoder produces it.
// A failure in either marks the archive broken.
Status ZipWriter::write(const unsigned char* data, std::size_t n) {
    Impl& w = *impl_;
    if (auto ok = w.usable(); !ok) return ok;
    if (!w.entry_open) return fail("no file entry is open");
    auto st = w.encoder.feed(data, n, w.sink());
    if (!st) return w.fail_output(st);
    return {};
}

// The CRC and sizes are known in advance, so the local header is written complete and never
// patched.
Status ZipWriter::add_encoded_file(const std::string& name,
                                   const std::vector<unsigned char>& deflated, std::uint32_t crc,
                                   std::uint64_t uncompressed_size, std::uint32_t mode) {
    Impl& w = *impl_;
    auto st = w.ready_for(name);
    if (!st) return st;
    EntryRecord e = w.new_entry(name, zip::kMethodDeflate, mode);
    e.crc = e.aes ? 0 : crc;
    e.uncompressed_size = uncompressed_size;
    e.compressed_size = deflated.size() + (e.aes ? ZipAesEncryptor::kOverhead : 0);
    st = w.write_local_header(e);
    if (!st) return st;
    if (e.aes) {
        st = w.start_encryption();
        if (st)
            st = w.aes->encrypt(
                deflated.data(), deflated.size(),
                [&w](const unsigned char* c, std::size_t m) { return w.out.write(c, m); });
        if (st) st = w.finish_encryption();
        if (!st) {
            w.aes.reset();
            return w.fail_output(st);
        }
    } else {
        st = w.out.write(deflated.data(), deflated.size());
        if (!st) return w.fail_output(st);
    }
    w.names.insert(name);
    w.entries.push_back(std::move(e));
    w.good_end = w.out.position();
    return {};
}

// A prepared encryptor is used only if both it and its prefix are given; otherwise keys are
// derived here. Without a password, e.aes is false and a given encryptor is discarded.
Status ZipWriter::begin_encoded_file(const std::string& name, std::uint32_t mode,
                                     std::unique_ptr<ZipAesEncryptor> aes,
                                     const unsigned char* aes_prefix) {
    Impl& w = *impl_;
    auto st = w.ready_for(name);
    if (!st) return st;
    EntryRecord e = w.new_entry(name, zip::kMethodDeflate, mode);
    st = w.write_local_header(e);
    if (!st) return st;
    if (e.aes) {
        if (aes && aes_prefix) {
            w.aes = std::move(aes);
            st = w.out.write(aes_prefix,
                             ZipAesEncryptor::kSaltSize + ZipAesEncryptor::kVerifierSize);
        } else {
            st = w.start_encryption();
        }
        if (!st) return w.fail_output(st);
    }
    w.names.insert(name);
    w.entries.push_back(std::move(e));
    w.entry_open = true;
    w.encoded_open = true;
    w.encoded_size = 0;
    return {};
}

// Counts the bytes handed over, since they become the compressed size, and sends them through the
// sink, which encrypts them when an encryptor is set.
Status ZipWriter::write_encoded(const unsigned char* data, std::size_t n) {
    Impl& w = *impl_;
    if (auto ok = w.usable(); !ok) return ok;
    if (!w.encoded_open) return fail("no encoded entry is open");
    w.encoded_size += n;
    auto st = w.sink()(data, n);
    if (!st) return w.fail_output(st);
    return {};
}

// The caller supplies the CRC and size of the whole input, such as a CRC joined from the pieces'
// CRCs.
Status ZipWriter::end_encoded_file(std::uint32_t crc, std::uint64_t uncompressed_size) {
    Impl& w = *impl_;
    if (auto ok = w.usable(); !ok) return ok;
    if (!w.encoded_open) return fail("no encoded entry is open");
    w.entry_open = false;
    w.encoded_open = false;
    if (w.aes) {
        auto st = w.finish_encryption();
        if (!st) {
            // finish_encryption has already marked the archive broken.
            w.entries.pop_back();
            return st;
        }
    }
    EntryRecord& e = w.entries.back();
    e.crc = e.aes ? 0 : crc;
    e.uncompressed_size = uncompressed_size;
    e.compressed_size = w.encoded_size + (e.aes ? ZipAesEncryptor::kOverhead : 0);
    auto st = w.patch_local(e);
    if (!st) {
        w.entries.pop_back();
        return st;
    }
    w.good_end = w.out.position();
    return {};
}

// A second call reports an error instead of writing the end records again.
Status ZipWriter::finish() {
    if (impl_->closed) return fail("the archive is already closed");
    return impl_->close_archive();
}

}  // namespace sorvik
