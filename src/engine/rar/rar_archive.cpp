/*
 * Reads the headers of a RAR 4 or RAR 5 archive, split over volumes or not, and possibly after a
 * self-extracting stub, into an Archive. The Archive lists entries with the volume segments that
 * hold their packed data. read_archive opens the paths in order, finds the signature in the first,
 * and has one Parser walk each volume's headers. Parser keeps header keys and the volume-set flag
 * between volumes, and its add joins an entry continued from the previous volume onto the last
 * item. volume_set and next_volume_name derive sibling volume names for the "name.partN.rar" and
 * "name.rar, .r00, ..." schemes. Errors after the first volume end the listing and are kept in
 * Archive::stopped, and what was read before them is kept.
 */
#include "engine/rar/rar_archive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"
#include "engine/zip/zip_reader.h"
#include "engine/zip/zip_records.h"

namespace sorvik::rar {

namespace {

// The two signatures share their first six bytes; find_signature matches those and then checks the
// tail.
constexpr unsigned char kSig4[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr unsigned char kSig5[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
// How far into a self-extracting archive the signature is looked for.
constexpr std::uint64_t kMaxStub = 16 << 20;
// RAR 5 headers are at most 2 MiB; RAR 4 headers at most 64 KiB.
constexpr std::uint64_t kMaxHeader5 = 2 << 20;
// The most entries one archive may list; each costs a little memory.
constexpr std::size_t kMaxItems = 10'000'000;

Error bad_header(const char* what) {
    Error e = fail(ErrorCode::BadHeader);
    e.detail = what;
    return e;
}

// Bounds-checked reading of one header's bytes.
struct Cursor {
    const unsigned char* p;
    std::size_t n;
    std::size_t at = 0;
    // ok is sticky: after one short read every later read returns 0 or null, so callers read a run
    // of fields and test ok once.
    bool ok = true;

    // n - at is unsigned; when at exceeds n (a start offset past a short header) it wraps to a
    // large value, and the second test catches that case.
    bool has(std::size_t k) {
        if (n - at < k || at > n) ok = false;
        return ok;
    }
    unsigned u8() { return has(1) ? p[at++] : 0; }
    // All fixed-size fields are little-endian.
    std::uint32_t u16() {
        if (!has(2)) return 0;
        const std::uint32_t v = p[at] | (p[at + 1] << 8);
        at += 2;
        return v;
    }
    std::uint32_t u32() {
        if (!has(4)) return 0;
        const std::uint32_t v = p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) |
                                (static_cast<std::uint32_t>(p[at + 3]) << 24);
        at += 4;
        return v;
    }
    std::uint64_t u64() {
        const std::uint64_t lo = u32();
        return lo | (static_cast<std::uint64_t>(u32()) << 32);
    }
    // Seven bits per byte, low group first; a set top bit means another byte follows. 0x96 0x01
    // gives 0x16 | 1 << 7 = 150. A tenth continuation byte, or a short buffer, fails and yields 0.
    std::uint64_t vint() {
        std::uint64_t v = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (!has(1)) return 0;
            const unsigned char b = p[at++];
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return v;
        }
        ok = false;
        return 0;
    }
    // Returns a pointer into the header buffer, so it is usable only while that buffer lives; null
    // when short.
    const unsigned char* bytes(std::size_t k) {
        if (!has(k)) return nullptr;
        const unsigned char* r = p + at;
        at += k;
        return r;
    }
};

// Standard CRC-32 through zlib, starting from 0.
std::uint32_t crc32_of(const unsigned char* p, std::size_t n) {
    return static_cast<std::uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Takes 100 ns ticks since 1601. Times before 1970 give nullopt and leave nsec untouched. kEpoch +
// 10000005 gives 1 second and 500 ns.
std::optional<std::uint64_t> filetime_to_unix(std::uint64_t ft, std::uint32_t& nsec) {
    constexpr std::uint64_t kEpoch = 116444736000000000ull;  // 1970 in 100 ns since 1601
    if (ft < kEpoch) return std::nullopt;
    ft -= kEpoch;
    nsec = static_cast<std::uint32_t>(ft % 10000000) * 100;
    return ft / 10000000;
}

// One open volume.
struct Volume {
    File file;
    std::uint64_t size = 0;
};

// The range is checked against the known volume size before allocating, so a header claiming bytes
// beyond the volume fails as Truncated without reserving memory. A short read also counts as
// Truncated.
Result<std::vector<unsigned char>> read_exact(Volume& v, std::uint64_t at, std::uint64_t n) {
    if (at > v.size || n > v.size - at) return fail(ErrorCode::Truncated);
    std::vector<unsigned char> buf(static_cast<std::size_t>(n));
    auto got = v.file.read_full_at(buf.data(), buf.size(), at);
    if (!got) return std::move(got).error();
    if (*got != n) return fail(ErrorCode::Truncated);
    return buf;
}

// Holds the state that spans volumes: the RAR 5 header key, and the RAR 4 volume flag used to
// guess a following volume.
class Parser {
public:
    Parser(const Password& password, KeyStore& keys, Archive& archive)
        : password_(password), keys_(keys), ar_(archive) {}

    // Reads one volume's headers; `more` tells whether another volume follows.
    Status volume(std::size_t index, Volume& v, std::uint64_t start, bool& more);

private:
    Status rar5(std::size_t index, Volume& v, std::uint64_t pos, bool& more);
    Status rar4(std::size_t index, Volume& v, std::uint64_t pos, bool& more);
    Result<std::vector<unsigned char>> header5(Volume& v, std::uint64_t pos, std::uint64_t& next);
    Status file5(Cursor c, std::uint64_t extra_size, bool service, std::uint64_t hflags,
                 const Segment& data, std::size_t volume_index);
    Status file4(const std::vector<unsigned char>& h, unsigned flags, const Segment& data);
    Status add(Item item, bool split_before);
    Status need_password();

    const Password& password_;
    KeyStore& keys_;
    Archive& ar_;
    // Set by a RAR 5 encryption header, after which header5 decrypts every header; cleared at the
    // start of each RAR 5 volume.
    bool enc_headers_ = false;
    Rar5Keys hkeys5_{};
    bool volume_set_ = false;
};

Status Parser::need_password() {
    if (!password_) return fail(ErrorCode::NeedsPassword);
    return {};
}

// The item's encryption parameters are copied onto its first segment, so each segment of a split
// entry carries its own salt and IV. A continuation joins the last item only if that item is
// marked continued and has the same name; otherwise it is dropped. The item limit applies only to
// new entries.
Status Parser::add(Item item, bool split_before) {
    rar::Segment& seg = item.segments.front();
    seg.salt = item.salt;
    seg.has_salt = item.has_salt;
    seg.iv = item.iv;
    seg.kdf_log2 = item.kdf_log2;
    if (split_before) {
        // The rest of the previous volume's last entry.
        if (ar_.items.empty() || !ar_.items.back().split_after ||
            ar_.items.back().name != item.name)
            return {};  // a continuation whose start is not in this set: nothing to join
        Item& prev = ar_.items.back();
        prev.segments.push_back(item.segments.front());
        prev.packed += item.packed;
        prev.split_after = item.split_after;
        prev.truncated = item.truncated;
        if (!item.split_after) {
            // The last part's header carries the whole entry's check values.
            prev.has_crc = item.has_crc;
            prev.crc = item.crc;
            prev.has_blake = item.has_blake;
            prev.blake = item.blake;
        }
        return {};
    }
    if (ar_.items.size() >= kMaxItems) {
        Error e = fail(ErrorCode::LimitExceeded);
        e.detail = "entries";
        return e;
    }
    ar_.items.push_back(std::move(item));
    return {};
}

// Unencrypted: up to 7 bytes are read, a 4-byte CRC followed by a size vint. The CRC covers
// everything after itself. Size 10 in one byte gives c.at 5, total 15 and next pos + 15. The
// result keeps the bytes after the size field.
Result<std::vector<unsigned char>> Parser::header5(Volume& v, std::uint64_t pos,
                                                   std::uint64_t& next) {
    if (!enc_headers_) {
        if (pos >= v.size) return fail(ErrorCode::Truncated);
        unsigned char head[7] = {};
        const std::uint64_t avail = std::min<std::uint64_t>(sizeof head, v.size - pos);
        auto got = v.file.read_full_at(head, static_cast<std::size_t>(avail), pos);
        if (!got) return std::move(got).error();
        Cursor c{head, static_cast<std::size_t>(*got), 4};
        const std::uint64_t size = c.vint();
        if (!c.ok) return fail(ErrorCode::Truncated);
        if (size == 0 || size > kMaxHeader5) return bad_header("header size");
        const std::uint64_t total = c.at + size;
        auto h = read_exact(v, pos, total);
        if (!h) return std::move(h).error();
        const std::uint32_t stored = (*h)[0] | ((*h)[1] << 8) | ((*h)[2] << 16) |
                                     (static_cast<std::uint32_t>((*h)[3]) << 24);
        if (crc32_of(h->data() + 4, h->size() - 4) != stored) return bad_header("header CRC");
        next = pos + total;
        h->erase(h->begin(), h->begin() + static_cast<std::ptrdiff_t>(c.at));
        return std::move(*h);
    }
    // Encrypted: a 16-byte IV, then the header padded to 16 bytes.
    auto first = read_exact(v, pos, 32);
    if (!first) return std::move(first).error();
    AesCbcDecrypter aes(hkeys5_.key.data(), 32, first->data());
    if (!aes.ok() || !aes.decrypt(first->data() + 16, 16)) return fail(ErrorCode::OutOfMemory);
    Cursor c{first->data() + 16, 16, 4};
    const std::uint64_t size = c.vint();
    if (!c.ok || size == 0 || size > kMaxHeader5) return fail(ErrorCode::WrongPassword);
    const std::uint64_t total = c.at + size;
    const std::uint64_t padded = (total + 15) & ~std::uint64_t{15};
    auto rest = read_exact(v, pos + 32, padded - 16);
    if (!rest) return fail(ErrorCode::WrongPassword);
    if (!rest->empty() && !aes.decrypt(rest->data(), rest->size()))
        return fail(ErrorCode::OutOfMemory);
    std::vector<unsigned char> h(first->begin() + 16, first->end());
    h.insert(h.end(), rest->begin(), rest->end());
    h.resize(static_cast<std::size_t>(total));
    const std::uint32_t stored =
        h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::uint32_t>(h[3]) << 24);
    if (crc32_of(h.data() + 4, h.size() - 4) != stored) return fail(ErrorCode::WrongPassword);
    next = pos + 16 + padded;
    h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(c.at));
    return h;
}

// Field order: flags, unpacked size, attributes, mtime if 0x02, CRC if 0x04, compression info,
// host, name. Service headers are read up to the name and then dropped. Compression info holds the
// version in bits 0–5, solid in 0x40, the method in bits 7–9 and the dictionary exponent in bits
// 10–13: 0x0C00 gives 128 KiB << 3 = 1 MiB.
Status Parser::file5(Cursor c, std::uint64_t extra_size, bool service, std::uint64_t hflags,
                     const Segment& data, std::size_t) {
    Item it;
    it.rar5 = true;
    const std::uint64_t fflags = c.vint();
    const std::uint64_t unp = c.vint();
    const std::uint64_t attr = c.vint();
    if (fflags & 0x02) it.mtime = c.u32();
    if (fflags & 0x04) {
        it.has_crc = true;
        it.crc = c.u32();
    }
    const std::uint64_t ci = c.vint();
    const std::uint64_t host = c.vint();
    const std::uint64_t name_len = c.vint();
    if (!c.ok || name_len > c.n - c.at) return bad_header("file header");
    const unsigned char* name = c.bytes(static_cast<std::size_t>(name_len));
    if (service) return {};  // comments, quick open, recovery, ACLs, streams: not entries
    it.name = to_valid_utf8(std::string_view(reinterpret_cast<const char*>(name), name_len));
    if (host == 0) it.name = slashes(std::move(it.name));
    it.size_known = (fflags & 0x08) == 0;
    it.size = unp;
    it.version = static_cast<unsigned>(ci & 0x3F);
    it.solid = (ci & 0x40) != 0;
    it.method = static_cast<unsigned>((ci >> 7) & 7);
    it.dictionary = std::uint64_t{128 * 1024} << ((ci >> 10) & 0xF);
    if (fflags & 0x01) it.kind = EntryKind::Dir;
    // For host 1, attributes are a mode word with the usual 0170000 file-type bits; other hosts
    // use bit 0x10 for directories.
    if (host == 1) {
        it.mode = static_cast<std::uint32_t>(attr & 07777);
        if ((attr & 0170000) == 0040000) it.kind = EntryKind::Dir;
    } else if (attr & 0x10) {
        it.kind = EntryKind::Dir;
    }
    it.packed = data.size;
    it.segments.push_back(data);
    it.split_after = (hflags & 0x10) != 0;

    // Extra records at the end of the header.
    if (extra_size > c.n) return bad_header("extra area");
    // The extra area is the header's last extra_size bytes. Each record is a size vint followed by
    // that many bytes, starting with a type vint, so unknown types are skipped by size.
    Cursor x{c.p, c.n, c.n - static_cast<std::size_t>(extra_size)};
    while (x.at < x.n && x.ok) {
        const std::uint64_t rsize = x.vint();
        if (!x.ok || rsize > x.n - x.at) return bad_header("extra record");
        Cursor r{x.p + x.at, static_cast<std::size_t>(rsize)};
        x.at += static_cast<std::size_t>(rsize);
        const std::uint64_t type = r.vint();
        // Version 0 selects Rar5 and anything else selects Old. Flag 0x01 adds a 12-byte check
        // value; 0x02 sets keyed_checksums.
        if (type == 1) {  // encryption
            const std::uint64_t version = r.vint();
            const std::uint64_t eflags = r.vint();
            it.kdf_log2 = r.u8();
            const unsigned char* salt = r.bytes(16);
            const unsigned char* iv = r.bytes(16);
            if (!r.ok) return bad_header("encryption record");
            it.cipher = version == 0 ? Cipher::Rar5 : Cipher::Old;
            std::memcpy(it.salt.data(), salt, 16);
            std::memcpy(it.iv.data(), iv, 16);
            it.has_salt = true;
            if (eflags & 0x01) {
                const unsigned char* check = r.bytes(12);
                if (!check) return bad_header("encryption record");
                std::memcpy(it.check.data(), check, 12);
                it.has_check = true;
            }
            it.keyed_checksums = (eflags & 0x02) != 0;
        } else if (type == 2) {  // hash
            const std::uint64_t htype = r.vint();
            const unsigned char* h = r.bytes(32);
            if (r.ok && htype == 0) {
                it.has_blake = true;
                std::memcpy(it.blake.data(), h, 32);
            }
        } else if (type == 3) {  // times
            // 0x02 means an mtime is present; 0x01 selects 32-bit seconds over a 64-bit tick count
            // since 1601. With 0x10, nanoseconds follow all the times, so the seconds of the times
            // flagged 0x04 and 0x08 are skipped first.
            const std::uint64_t tflags = r.vint();
            const bool unix_time = (tflags & 0x01) != 0;
            if (tflags & 0x02) {
                if (unix_time) {
                    it.mtime = r.u32();
                    it.mtime_nsec = 0;
                    // Nanoseconds follow all the times present.
                    if (tflags & 0x10) {
                        std::size_t skip = 0;
                        if (tflags & 0x04) skip += 4;
                        if (tflags & 0x08) skip += 4;
                        r.bytes(skip);
                        const std::uint32_t ns = r.u32();
                        if (r.ok && ns < 1000000000) it.mtime_nsec = ns;
                    }
                } else {
                    std::uint32_t ns = 0;
                    it.mtime = filetime_to_unix(r.u64(), ns);
                    it.mtime_nsec = it.mtime ? ns : 0;
                }
            }
        } else if (type == 5) {  // redirection: links
            // Types 1–3 become symlinks, with type 1's target kept as written and the others given
            // forward slashes. Types 4 and 5 become hard links; other types leave the kind
            // unchanged.
            const std::uint64_t rtype = r.vint();
            r.vint();  // flags: the target is a folder
            const std::uint64_t tlen = r.vint();
            if (!r.ok || tlen > r.n - r.at) return bad_header("link record");
            std::string target =
                to_valid_utf8(std::string_view(reinterpret_cast<const char*>(r.bytes(tlen)), tlen));
            if (rtype == 1 || rtype == 2 || rtype == 3) {
                it.kind = EntryKind::Symlink;
                it.target = rtype == 1 ? std::move(target) : slashes(std::move(target));
            } else if (rtype == 4 || rtype == 5) {
                it.kind = EntryKind::Hardlink;
                it.target = slashes(std::move(target));
            }
        }
    }
    // Directories always get size 0, whatever the header says.
    if (it.kind == EntryKind::Dir) it.size = 0;
    return add(std::move(it), (hflags & 0x08) != 0);
}

// Walks headers from just after the signature to the end header or the end of the volume. Each
// header holds a type, flags, an extra-area size if flag 0x01 and a data size if 0x02, and the
// data follows the header. Data that runs past the volume is clipped to what exists, the entry is
// listed as truncated, and only then is Truncated returned.
Status Parser::rar5(std::size_t index, Volume& v, std::uint64_t pos, bool& more) {
    more = false;
    enc_headers_ = false;
    while (pos < v.size) {
        std::uint64_t next = 0;
        auto h = header5(v, pos, next);
        if (!h) return std::move(h).error();
        Cursor c{h->data(), h->size()};
        const std::uint64_t type = c.vint();
        const std::uint64_t hflags = c.vint();
        const std::uint64_t extra = (hflags & 0x01) ? c.vint() : 0;
        const std::uint64_t data_size = (hflags & 0x02) ? c.vint() : 0;
        if (!c.ok) return bad_header("header");
        Segment seg{index, next, data_size};
        bool truncated = false;
        if (next > v.size || data_size > v.size - next) {
            truncated = true;
            seg.size = next > v.size ? 0 : v.size - next;
        }
        switch (type) {
            case 1: {  // main
                const std::uint64_t aflags = c.vint();
                if (index == 0) ar_.solid = (aflags & 0x04) != 0;
                break;
            }
            case 2:
            case 3: {
                const std::size_t before = ar_.items.size();
                const std::size_t segs = before ? ar_.items.back().segments.size() : 0;
                if (auto r = file5(c, extra, type == 3, hflags, seg, index); !r) return r;
                // An entry is marked truncated only when file5 added or extended an item; service
                // headers and dropped continuations add none.
                if (truncated && !ar_.items.empty() &&
                    (ar_.items.size() != before || ar_.items.back().segments.size() != segs))
                    ar_.items.back().truncated = true;
                break;
            }
            case 4: {  // archive encryption: every header after this is encrypted
                const std::uint64_t version = c.vint();
                const std::uint64_t eflags = c.vint();
                const unsigned kdf = c.u8();
                const unsigned char* salt = c.bytes(16);
                if (!c.ok) return bad_header("encryption header");
                if (version != 0) {
                    Error e = fail(ErrorCode::UnsupportedMethod);
                    e.method = "RAR5 encryption " + std::to_string(version);
                    return e;
                }
                ar_.encrypted_headers = true;
                if (auto r = need_password(); !r) return r;
                // The header key is derived from the password, this salt and the KDF count before
                // any later header is read.
                auto k = keys_.rar5(*password_, salt, kdf);
                if (!k) return std::move(k).error();
                hkeys5_ = *k;
                if (eflags & 0x01) {
                    const unsigned char* check = c.bytes(12);
                    // Only the first 8 of the 12 check bytes are compared, and only when
                    // rar5_check_is_sound accepts them, so a wrong password fails here before any
                    // decryption.
                    if (check && rar5_check_is_sound(check) &&
                        std::memcmp(check, hkeys5_.check.data(), 8) != 0)
                        return fail(ErrorCode::WrongPassword);
                }
                enc_headers_ = true;
                break;
            }
            case 5: {  // end of archive
                const std::uint64_t eflags = c.vint();
                // Flag 0x01 says another volume follows; anything after the end header is ignored.
                more = (eflags & 0x01) != 0;
                return {};
            }
            default:
                break;
        }
        if (truncated) return fail(ErrorCode::Truncated);
        pos = next + data_size;
    }
    return {};
}

// A RAR 4 name: OEM bytes, then (when flagged) a NUL and the Unicode name
// packed against them.
std::string rar4_name(const unsigned char* p, std::size_t n, bool unicode) {
    // After the NUL, the first byte is a high byte. Each flag byte then gives four 2-bit
    // operations, top first: 0 is one byte; 1 is one byte with the high byte; 2 is a two-byte
    // little-endian unit; 3 copies a run from the OEM name, where a length byte with 0x80 set adds
    // a correction byte and the high byte. High 0x04, flag 0x40 and byte 0x10 give U+0410.
    const std::string_view raw(reinterpret_cast<const char*>(p), n);
    const std::size_t zero = raw.find('\0');
    // Without the Unicode flag the bytes up to any NUL are decoded as a plain name; with the flag
    // but no NUL the whole field is taken as UTF-8.
    if (!unicode || zero == std::string_view::npos) {
        if (unicode) return to_valid_utf8(raw);
        return decode_zip_name(raw.substr(0, zero));
    }
    const std::string_view oem = raw.substr(0, zero);
    const unsigned char* enc = p + zero + 1;
    const std::size_t enc_len = n - zero - 1;
    std::u16string out;
    std::size_t pos = 0;
    if (enc_len == 0) return decode_zip_name(oem);
    const unsigned high = enc[pos++];
    unsigned flags = 0, flag_bits = 0;
    const std::size_t max = n;  // never more characters than the field has bytes
    while (pos < enc_len && out.size() < max) {
        if (flag_bits == 0) {
            flags = enc[pos++];
            flag_bits = 8;
            // A flag byte at the very end ends the name.
            if (pos >= enc_len) break;
        }
        switch (flags >> 6) {
            case 0:
                out.push_back(enc[pos++]);
                break;
            case 1:
                out.push_back(static_cast<char16_t>(enc[pos++] | (high << 8)));
                break;
            case 2:
                if (pos + 1 >= enc_len) {
                    pos = enc_len;
                    break;
                }
                out.push_back(static_cast<char16_t>(enc[pos] | (enc[pos + 1] << 8)));
                pos += 2;
                break;
            default: {
                unsigned len = enc[pos++];
                if (len & 0x80) {
                    if (pos >= enc_len) break;
                    const unsigned correction = enc[pos++];
                    // Runs take (len & 0x7F) + 2 or len + 2 units from the same positions of the
                    // OEM name and stop at its end.
                    for (len = (len & 0x7F) + 2; len > 0 && out.size() < oem.size(); --len)
                        out.push_back(static_cast<char16_t>(
                            ((static_cast<unsigned char>(oem[out.size()]) + correction) & 0xFF) |
                            (high << 8)));
                } else {
                    for (len += 2; len > 0 && out.size() < oem.size(); --len)
                        out.push_back(static_cast<unsigned char>(oem[out.size()]));
                }
                break;
            }
        }
        flags = (flags << 2) & 0xFF;
        flag_bits -= 2;
    }
    // Surrogate pairs are joined (D83D DE00 gives U+1F600), lone surrogates become U+FFFD, and a
    // NUL unit ends the name.
    std::string utf8;
    for (std::size_t i = 0; i < out.size(); ++i) {
        char32_t cp = out[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < out.size() && out[i + 1] >= 0xDC00 &&
            out[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (out[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp == 0) break;
        append_utf8(utf8, cp);
    }
    return utf8;
}

// Fixed fields start at offset 7. Flag 0x100 adds the high words of both sizes at offset 32, and
// all-ones in both unpacked words means the size is unknown. 0x200 marks a Unicode name, 0x400 an
// 8-byte salt and 0x1000 extended times. Hosts 0–2 get forward slashes; host 3 attributes are a
// mode word.
Status Parser::file4(const std::vector<unsigned char>& h, unsigned flags, const Segment& data) {
    Cursor c{h.data(), h.size(), 7};
    Item it;
    it.rar5 = false;
    std::uint64_t packed = c.u32();
    std::uint64_t unp = c.u32();
    const unsigned host = c.u8();
    it.crc = c.u32();
    it.has_crc = true;
    const std::uint32_t dos = c.u32();
    it.version = c.u8();
    const unsigned method = c.u8();
    const std::uint32_t name_size = c.u16();
    const std::uint32_t attr = c.u32();
    if (flags & 0x100) {
        packed |= static_cast<std::uint64_t>(c.u32()) << 32;
        const std::uint64_t high = c.u32();
        if (high == 0xFFFFFFFF && unp == 0xFFFFFFFF) it.size_known = false;
        unp |= high << 32;
    }
    const unsigned char* name = c.bytes(name_size);
    if (!c.ok) return bad_header("file header");
    it.name = rar4_name(name, name_size, (flags & 0x200) != 0);
    if (host == 0 || host == 2 || host == 1) it.name = slashes(std::move(it.name));
    if (flags & 0x400) {
        const unsigned char* salt = c.bytes(8);
        if (!salt) return bad_header("file header");
        std::memcpy(it.salt.data(), salt, 8);
        it.has_salt = true;
    }
    it.mtime = zip::dos_to_unix(zip::DosDateTime{static_cast<std::uint16_t>(dos >> 16),
                                                 static_cast<std::uint16_t>(dos & 0xFFFF)});
    // The top four bits of the time flags describe mtime. 8 means present, the low two bits count
    // extra bytes, which fill the high bytes of a 24-bit count of 100 ns units, and 4 adds a
    // second. One byte 0x12 gives 0x120000 units, that is 117964800 ns.
    if ((flags & 0x1000) && c.has(2)) {
        // Extended times: the modification time's extra precision.
        const unsigned tflags = c.u16();
        const unsigned rmode = tflags >> 12;
        if (rmode & 8) {
            const unsigned count = rmode & 3;
            std::uint32_t rem = 0;
            for (unsigned j = 0; j < count; ++j)
                rem |= static_cast<std::uint32_t>(c.u8()) << ((j + 3 - count) * 8);
            if (c.ok && it.mtime) {
                if (rmode & 4) *it.mtime += 1;
                it.mtime_nsec = rem < 10000000 ? rem * 100 : 0;
            }
        }
    }
    it.size = unp;
    it.packed = packed;
    // Method bytes count from 0x30, which maps to 0.
    it.method = method == 0x30 ? 0 : method - 0x30;
    it.solid = (flags & 0x10) != 0;
    // Flag bits 5–7 give the dictionary as 64 KiB << n (3 gives 512 KiB); 7 marks a directory
    // instead.
    const unsigned dict_bits = (flags >> 5) & 7;
    it.dictionary = std::uint64_t{64 * 1024} << (dict_bits == 7 ? 0 : dict_bits);
    if (dict_bits == 7) it.kind = EntryKind::Dir;
    if (host == 3) {
        it.mode = attr & 07777;
        if ((attr & 0170000) == 0040000) it.kind = EntryKind::Dir;
        if ((attr & 0170000) == 0120000) {
            it.kind = EntryKind::Symlink;
            it.target_in_data = true;
        }
    } else if (attr & 0x10) {
        it.kind = EntryKind::Dir;
    }
    if (flags & 0x04) it.cipher = it.version >= 29 ? Cipher::Rar3 : Cipher::Old;
    if (it.kind == EntryKind::Dir) it.size = 0;
    it.segments.push_back(data);
    it.split_after = (flags & 0x02) != 0;
    return add(std::move(it), (flags & 0x01) != 0);
}

// Each block opens with 7 bytes: the low 16 bits of a CRC-32 over the header from byte 2, the
// type, the flags and the header size. Once the main header sets 0x80, each block is preceded by
// an 8-byte salt. A key is derived for every block, and the header is padded to 16 bytes: size 20
// pads to 32, so the data starts at pos + 40.
Status Parser::rar4(std::size_t index, Volume& v, std::uint64_t pos, bool& more) {
    more = false;
    bool encrypted = false;
    bool saw_end = false;
    Rar3Keys hkeys{};
    while (pos + 7 <= v.size) {
        std::vector<unsigned char> h;
        std::uint64_t body = 0;  // where the block's data starts
        if (!encrypted) {
            auto base = read_exact(v, pos, 7);
            if (!base) return std::move(base).error();
            const std::uint32_t size = (*base)[5] | ((*base)[6] << 8);
            if (size < 7) return bad_header("header size");
            auto full = read_exact(v, pos, size);
            if (!full) return std::move(full).error();
            h = std::move(*full);
            body = pos + size;
        } else {
            auto salt = read_exact(v, pos, 8);
            if (!salt) return std::move(salt).error();
            auto k = keys_.rar3(*password_, salt->data());
            if (!k) return std::move(k).error();
            hkeys = *k;
            auto first = read_exact(v, pos + 8, 16);
            if (!first) return std::move(first).error();
            AesCbcDecrypter aes(hkeys.key.data(), 16, hkeys.iv.data());
            if (!aes.ok() || !aes.decrypt(first->data(), 16)) return fail(ErrorCode::OutOfMemory);
            const std::uint32_t size = (*first)[5] | ((*first)[6] << 8);
            if (size < 7) return fail(ErrorCode::WrongPassword);
            const std::uint64_t padded = (size + 15) & ~15u;
            auto rest = read_exact(v, pos + 24, padded - 16);
            // A size beyond the file is what a wrong key decrypts to.
            if (!rest) return fail(ErrorCode::WrongPassword);
            if (!rest->empty() && !aes.decrypt(rest->data(), rest->size()))
                return fail(ErrorCode::OutOfMemory);
            h = std::move(*first);
            h.insert(h.end(), rest->begin(), rest->end());
            h.resize(size);
            body = pos + 8 + padded;
        }
        const unsigned type = h[2];
        const unsigned flags = h[3] | (h[4] << 8);
        const std::uint32_t stored_crc = h[0] | (h[1] << 8);
        const bool crc_ok = (crc32_of(h.data() + 2, h.size() - 2) & 0xFFFF) == stored_crc;
        // Old archives keep comments inside the main and file headers; the
        // check value then covers the fields before the comment only.
        auto prefix_ok = [&](std::size_t end) {
            return end > 2 && end < h.size() &&
                   (crc32_of(h.data() + 2, end - 2) & 0xFFFF) == stored_crc;
        };
        std::size_t fixed_end = 0;
        if (type == 0x73) fixed_end = 13;
        if (type == 0x74 && (flags & 0x08) && h.size() >= 32)
            fixed_end = 32 + (h[26] | (h[27] << 8)) + ((flags & 0x100) ? 8 : 0);
        // A CRC mismatch on a 0x73 or 0x7B block is tolerated unless headers are encrypted, where
        // it means a wrong password.
        if (!crc_ok && !prefix_ok(fixed_end)) {
            if (encrypted) return fail(ErrorCode::WrongPassword);
            if (type != 0x73 && type != 0x7B) return bad_header("header CRC");
        }
        // Types 0x74 and 0x7A always carry a data size at offset 7 (with a high word at 32 under
        // 0x100); other blocks carry one only with flag 0x8000.
        std::uint64_t data = 0;
        if (type == 0x74 || type == 0x7A) {
            Cursor c{h.data(), h.size(), 7};
            data = c.u32();
            if (flags & 0x100) {
                c.at = 32;
                data |= static_cast<std::uint64_t>(c.u32()) << 32;
            }
            if (!c.ok) return bad_header("file header");
        } else if (flags & 0x8000) {
            Cursor c{h.data(), h.size(), 7};
            data = c.u32();
            if (!c.ok) return bad_header("block header");
        }
        Segment seg{index, body, data};
        bool truncated = false;
        if (body > v.size || data > v.size - body) {
            truncated = true;
            seg.size = body > v.size ? 0 : v.size - body;
        }
        // Flag 0x08 sets the archive solid (first volume only), 0x01 marks a volume set, and 0x80
        // encrypts every following block of this volume.
        if (type == 0x73) {
            if (index == 0) ar_.solid = (flags & 0x08) != 0;
            volume_set_ = (flags & 0x01) != 0;
            if (flags & 0x80) {
                ar_.encrypted_headers = true;
                if (auto r = need_password(); !r) return r;
                encrypted = true;
            }
        } else if (type == 0x74) {
            const std::size_t before = ar_.items.size();
            const std::size_t segs = before ? ar_.items.back().segments.size() : 0;
            if (auto r = file4(h, flags, seg); !r) return r;
            if (truncated && !ar_.items.empty() &&
                (ar_.items.size() != before || ar_.items.back().segments.size() != segs))
                ar_.items.back().truncated = true;
        } else if (type == 0x7B) {
            more = (flags & 0x01) != 0;
            saw_end = true;
            return {};
        }
        if (truncated) return fail(ErrorCode::Truncated);
        pos = body + data;
    }
    // Old volumes end without an end header: another follows while the
    // last entry goes on.
    if (!saw_end && volume_set_ && !ar_.items.empty() && ar_.items.back().split_after) more = true;
    return {};
}

// The RAR 5 signature needs all 8 bytes; a shorter read can still match RAR 4's seven. Only the
// first volume decides ar_.rar5.
Status Parser::volume(std::size_t index, Volume& v, std::uint64_t start, bool& more) {
    unsigned char sig[8] = {};
    auto got = v.file.read_full_at(sig, sizeof sig, start);
    if (!got) return std::move(got).error();
    if (*got == 8 && std::memcmp(sig, kSig5, 8) == 0) {
        if (index == 0) ar_.rar5 = true;
        return rar5(index, v, start + 8, more);
    }
    if (*got >= 7 && std::memcmp(sig, kSig4, 7) == 0) return rar4(index, v, start + 7, more);
    return bad_header("signature");
}

// "name.part07.rar": where the digits start and how many there are.
bool part_number(const std::string& name, std::size_t& start, std::size_t& width) {
    // Case-insensitive ".partN.rar" with at least one digit. "a.part07.rar" gives start 6 and
    // width 2.
    if (name.size() < 10) return false;
    std::string lower = name;
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower.compare(lower.size() - 4, 4, ".rar") != 0) return false;
    std::size_t end = lower.size() - 4, b = end;
    while (b > 0 && lower[b - 1] >= '0' && lower[b - 1] <= '9') --b;
    if (b == end || b < 5 || lower.compare(b - 5, 5, ".part") != 0) return false;
    start = b;
    width = end - b;
    return true;
}

std::string numbered(const std::string& head, std::uint64_t n, std::size_t width,
                     const std::string& tail) {
    // Pads to width but never cuts: 7 at width 3 gives "007", and 1000 stays four digits.
    std::string digits = std::to_string(n);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return head + digits + tail;
}

// Old-style names: "x.rar" is volume 0, "x.r00" 1, ... "x.r99" 100, "x.s00" 101.
bool old_style(const std::string& name, std::string& base, int& number, bool& upper) {
    // The number is 1 + (letter − 'r') * 100 + digits, so ".s05" is 106. The case of the
    // extension's first letter is kept for the siblings.
    if (name.size() < 5 || name[name.size() - 4] != '.') return false;
    const char l = name[name.size() - 3];
    const char d1 = name[name.size() - 2], d2 = name[name.size() - 1];
    base = name.substr(0, name.size() - 3);
    upper = l >= 'A' && l <= 'Z';
    const char lc = upper ? static_cast<char>(l - 'A' + 'a') : l;
    if (lc == 'r' && (d1 == 'a' || d1 == 'A') && (d2 == 'r' || d2 == 'R')) {
        number = 0;
        return true;
    }
    if (lc < 'r' || lc > 'z' || d1 < '0' || d1 > '9' || d2 < '0' || d2 > '9') return false;
    number = 1 + (lc - 'r') * 100 + (d1 - '0') * 10 + (d2 - '0');
    return true;
}

// Inverse of old_style: 106 gives k 105, hence "s05".
std::string old_name(const std::string& base, int number, bool upper) {
    if (number == 0) return base + (upper ? "RAR" : "rar");
    const int k = number - 1;
    char ext[4] = {static_cast<char>((upper ? 'R' : 'r') + k / 100),
                   static_cast<char>('0' + (k % 100) / 10), static_cast<char>('0' + k % 10), 0};
    return base + ext;
}

}  // namespace

// Scans the first 16 MiB in 64 KiB steps. Each read takes 8 extra bytes, so a signature crossing a
// step boundary is found in the earlier read. Six common bytes must match, then 0x00, or 0x01
// 0x00. A file that cannot be opened or read, or a read of fewer than 7 bytes, gives nullopt.
std::optional<std::uint64_t> find_signature(const std::string& path) {
    auto f = File::open_read(path);
    if (!f) return std::nullopt;
    auto size = f->size();
    if (!size) return std::nullopt;
    std::vector<unsigned char> buf(64 * 1024 + 8);
    const std::uint64_t limit = std::min<std::uint64_t>(*size, kMaxStub);
    for (std::uint64_t at = 0; at < limit; at += 64 * 1024) {
        auto got = f->read_full_at(buf.data(), buf.size(), at);
        if (!got || *got < 7) return std::nullopt;
        for (std::size_t i = 0; i + 7 <= *got && i < 64 * 1024; ++i) {
            if (buf[i] != 'R' || std::memcmp(buf.data() + i, kSig4, 6) != 0) continue;
            if (buf[i + 6] == 0x00 || (buf[i + 6] == 0x01 && i + 8 <= *got && buf[i + 7] == 0))
                return at + i;
        }
    }
    return std::nullopt;
}

// For part names, the first part is tried with this part's digit width, then narrower ones.
// Consecutive parts are collected while files exist, and the set is accepted only if it contains
// the given path. Old-style sets start at ".rar" in either case and take up to 900 followers; a
// set without its first volume falls back to the path alone.
std::vector<std::string> volume_set(const std::string& path) {
    const std::string dir = parent_path(path);
    const std::string name = file_name(path);
    auto beside = [&](const std::string& n) { return dir.empty() ? n : join_path(dir, n); };
    std::size_t start = 0, width = 0;
    if (part_number(name, start, width)) {
        const std::string head = name.substr(0, start), tail = name.substr(start + width);
        // The first part, written with this part's digit count or any shorter one.
        for (std::size_t w = width; w >= 1; --w) {
            std::string first = beside(numbered(head, 1, w, tail));
            if (!path_exists(first)) continue;
            std::vector<std::string> out{first};
            for (std::uint64_t n = 2;; ++n) {
                std::string next = beside(numbered(head, n, w, tail));
                if (!path_exists(next)) break;
                out.push_back(std::move(next));
            }
            // The path is checked both as given and as rebuilt from its directory and name, since
            // the two spellings can differ.
            if (std::find(out.begin(), out.end(), path) != out.end() ||
                std::find(out.begin(), out.end(), beside(name)) != out.end())
                return out;
        }
        return {path};
    }
    std::string base;
    int number = 0;
    bool upper = false;
    if (old_style(name, base, number, upper)) {
        std::string first = beside(old_name(base, 0, upper));
        if (!path_exists(first)) first = beside(old_name(base, 0, !upper));
        if (!path_exists(first)) return {path};
        std::vector<std::string> out{first};
        for (int n = 1; n <= 900; ++n) {
            std::string next = beside(old_name(base, n, upper));
            if (!path_exists(next)) break;
            out.push_back(std::move(next));
        }
        return out;
    }
    return {path};
}

// Part names keep their width and grow only when needed (part99 becomes part100); old-style names
// advance by one; other names come back unchanged.
std::string next_volume_name(const std::string& path, bool) {
    const std::string dir = parent_path(path);
    const std::string name = file_name(path);
    auto beside = [&](const std::string& n) { return dir.empty() ? n : join_path(dir, n); };
    std::size_t start = 0, width = 0;
    if (part_number(name, start, width))
        return beside(numbered(name.substr(0, start), std::stoull(name.substr(start, width)) + 1,
                               width, name.substr(start + width)));
    std::string base;
    int number = 0;
    bool upper = false;
    if (old_style(name, base, number, upper)) return beside(old_name(base, number + 1, upper));
    return path;
}

// A failure to open the first volume is returned; later missing volumes end the listing with
// MissingVolume in stopped. Only the first volume is searched for the signature, and its offset
// becomes sfx_offset.
Result<Archive> read_archive(const std::vector<std::string>& paths, const Password& password,
                             KeyStore& keys) {
    Archive ar;
    Parser parser(password, keys, ar);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto f = File::open_read(paths[i]);
        if (!f) {
            if (i == 0) return std::move(f).error();
            Error e = fail(ErrorCode::MissingVolume);
            e.volume = paths[i];
            ar.stopped = std::move(e);
            break;
        }
        auto size = f->size();
        if (!size) return std::move(size).error();
        Volume v{std::move(*f), *size};
        std::uint64_t start = 0;
        if (i == 0) {
            auto sig = find_signature(paths[0]);
            if (!sig) return fail(ErrorCode::UnknownFormat).with_path(paths[0]);
            start = *sig;
            ar.sfx_offset = start;
        }
        ar.volumes.push_back(paths[i]);
        bool more = false;
        Status read = parser.volume(i, v, start, more);
        if (!read) {
            Error e = std::move(read).error();
            // Nothing is known without the password, or with a wrong one.
            if (e.kind == ErrorKind::NeedsPassword || e.kind == ErrorKind::WrongPassword ||
                (i == 0 && ar.items.empty()))
                return e;
            if (i > 0 && e.code == ErrorCode::BadHeader) e.volume = paths[i];
            ar.stopped = std::move(e);
            break;
        }
        if (!more) break;
        // The archive says another volume follows but no path is left: its expected name is
        // recorded and the loop ends.
        if (i + 1 == paths.size()) {
            Error e = fail(ErrorCode::MissingVolume);
            e.volume = next_volume_name(paths[i], true);
            ar.stopped = std::move(e);
        }
    }
    // The last entry is continued yet no further volume was read and nothing else stopped the
    // listing, so the next volume is reported missing.
    if (!ar.items.empty() && ar.items.back().split_after && !ar.stopped) {
        Error e = fail(ErrorCode::MissingVolume);
        e.volume = next_volume_name(ar.volumes.back(), true);
        ar.stopped = std::move(e);
    }
    return ar;
}

}  // namespace sorvik::rar
