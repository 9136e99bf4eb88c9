/*
 * Parses a 7z archive's headers into an Archive and builds decoder streams for its folders.
 * read_archive checks the 32-byte start header and loads the next header; while that header is
 * encoded, decode_header decodes it through folder 0 via open_folder. The plain header is then
 * parsed top-down: read_streams_info fills a Streams record (pack streams, folders, substreams),
 * place_streams turns it into file offsets in the Archive, and read_files maps each file onto a
 * substream. All parsing goes through the bounds-checked Bytes reader, and counts are capped
 * before vectors are sized. open_folder later walks a folder's coder graph from its main coder
 * back to the pack streams.
 */
#include "engine/sevenz/sevenz_archive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "engine/common/utf8.h"
#include "engine/sevenz/sevenz_lzma2_parts.h"

namespace sorvik::sevenz {

namespace {

constexpr unsigned char kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::uint64_t kMaxHeader = 128ull << 20;  // a decoded header larger than this is refused
constexpr std::uint64_t kMinHeaderAllowance = 16ull
                                              << 20;  // a packed header may always grow to this
constexpr std::uint64_t kHeaderGrowth = 64;           // ... or to this many times its packed size
// Counts beyond any real archive; with them, the largest hostile header
// stays within a few hundred MB of bookkeeping.
constexpr std::uint64_t kMaxFiles = 1u << 22;
constexpr std::uint64_t kMaxFolders = 1u << 20;
constexpr std::uint64_t kMaxPackStreams = 1u << 22;
constexpr std::uint32_t kMaxCoders = 32;
constexpr std::uint32_t kMaxCoderStreams = 64;

enum Id : std::uint8_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kAnti = 0x10,
    kName = 0x11,
    kCTime = 0x12,
    kATime = 0x13,
    kMTime = 0x14,
    kWinAttributes = 0x15,
    kEncodedHeader = 0x17,
    kDummy = 0x19,
};

// Damaged headers; `what` says where, for logs.
Error bad_header(const char* what) {
    Error e = fail(ErrorCode::BadHeader);
    e.message += std::string(": ") + what;
    return e;
}

Error truncated() {
    return fail(ErrorCode::Truncated);
}

std::uint32_t crc_of(const unsigned char* p, std::size_t n) {
    return static_cast<std::uint32_t>(crc32_z(0, p, n));
}

// Little-endian value of n bytes, built from the last byte down: le(p, 2) over 0x34 0x12 is
// 0x1234, and n of 0 gives 0.
std::uint64_t le(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Reads the header's bytes; every read is bounds-checked.
class Bytes {
public:
    // Each accessor moves p_ past what it consumed and reports a short or malformed header as
    // BadHeader.
    Bytes(const unsigned char* p, std::size_t n) : p_(p), end_(p + n) {}

    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    const unsigned char* data() const { return p_; }

    Result<std::uint8_t> byte() {
        if (p_ == end_) return bad_header("ends early");
        return *p_++;
    }
    // The number of leading set bits in the first byte is the count of extra bytes, which hold the
    // low bytes in little-endian order; the first byte's remaining low bits become the top byte.
    // For 0x81 0x23 there is one set bit, so 0x23 is read, then 0x81 & 0x3F = 1 goes to bit 8,
    // giving 0x123. A first byte of 0xFF reads all eight extra bytes as a plain 64-bit value.
    Result<std::uint64_t> number() {
        auto first = byte();
        if (!first) return std::move(first).error();
        std::uint64_t value = 0;
        unsigned mask = 0x80;
        for (int i = 0; i < 8; ++i) {
            if ((*first & mask) == 0) {
                std::uint64_t high = *first & (mask - 1u);
                value |= high << (8 * i);
                return value;
            }
            auto b = byte();
            if (!b) return std::move(b).error();
            value |= std::uint64_t{*b} << (8 * i);
            mask >>= 1;
        }
        return value;
    }
    // A count that must not exceed `limit`.
    Result<std::uint32_t> count(std::uint64_t limit) {
        auto n = number();
        if (!n) return std::move(n).error();
        // The 0x7FFFFFFF cap keeps the result inside uint32 and int range whatever limit the
        // caller passes.
        if (*n > limit || *n > 0x7FFFFFFF) return bad_header("count out of range");
        return static_cast<std::uint32_t>(*n);
    }
    Result<std::uint32_t> u32() {
        if (left() < 4) return bad_header("ends early");
        auto v = static_cast<std::uint32_t>(le(p_, 4));
        p_ += 4;
        return v;
    }
    Result<std::uint64_t> u64() {
        if (left() < 8) return bad_header("ends early");
        auto v = le(p_, 8);
        p_ += 8;
        return v;
    }
    Status skip(std::uint64_t n) {
        if (n > left()) return bad_header("ends early");
        p_ += n;
        return {};
    }
    // Bits are packed most significant first: for n = 10 two bytes are consumed, bit 0 is 0x80 of
    // the first byte and bit 8 is 0x80 of the second.
    Result<std::vector<bool>> bits(std::size_t n) {
        if ((n + 7) / 8 > left()) return bad_header("ends early");
        std::vector<bool> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = (p_[i / 8] & (0x80 >> (i % 8))) != 0;
        p_ += (n + 7) / 8;
        return v;
    }
    // An "all defined" byte, then a bit vector when not all are.
    Result<std::vector<bool>> defined_bits(std::size_t n) {
        auto all = byte();
        if (!all) return std::move(all).error();
        // Any nonzero byte means all entries are defined, and no vector follows.
        if (*all) return std::vector<bool>(n, true);
        return bits(n);
    }

private:
    const unsigned char* p_;
    const unsigned char* end_;
};

// Both macros return the error from the enclosing function. TRY_ASSIGN declares var##_r in the
// current scope, so each name can be used once per scope.
#define TRY_ASSIGN(var, expr)                        \
    auto var##_r = (expr);                           \
    if (!var##_r) return std::move(var##_r).error(); \
    auto var = *var##_r
#define TRY(expr)                                    \
    do {                                             \
        auto try_r = (expr);                         \
        if (!try_r) return std::move(try_r).error(); \
    } while (0)

// One little-endian CRC32 follows for each defined entry, in order; undefined entries stay
// nullopt.
Status read_digests(Bytes& in, std::size_t n, std::vector<std::optional<std::uint32_t>>& out) {
    TRY_ASSIGN(defined, in.defined_bits(n));
    out.assign(n, std::nullopt);
    for (std::size_t i = 0; i < n; ++i) {
        if (!defined[i]) continue;
        TRY_ASSIGN(crc, in.u32());
        out[i] = crc;
    }
    return {};
}

// Carries one StreamsInfo block between the parsing steps. pack_pos is relative to the end of the
// 32-byte start header. sub_sizes and sub_crcs are kept in step, one entry per substream in folder
// order.
struct Streams {
    std::uint64_t pack_pos = 0;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
    // Substreams, in folder order.
    std::vector<std::uint64_t> sub_sizes;
    std::vector<std::optional<std::uint32_t>> sub_crcs;
};

Status read_pack_info(Bytes& in, Streams& s) {
    TRY_ASSIGN(pos, in.number());
    s.pack_pos = pos;
    // Each pack size needs at least one byte, so the count is capped by the bytes left as well as
    // by kMaxPackStreams. Sizes stay 0 if no kSize record follows.
    TRY_ASSIGN(n, in.count(std::min<std::uint64_t>(in.left(), kMaxPackStreams)));
    s.pack_sizes.assign(n, 0);
    for (;;) {
        TRY_ASSIGN(id, in.number());
        if (id == kEnd) break;
        if (id == kSize) {
            for (auto& size : s.pack_sizes) {
                TRY_ASSIGN(v, in.number());
                size = v;
            }
        } else if (id == kCrc) {
            // Pack stream CRCs are parsed only to step over them.
            std::vector<std::optional<std::uint32_t>> ignored;
            TRY(read_digests(in, n, ignored));
        } else {
            return bad_header("PackInfo");
        }
    }
    return {};
}

// In the coder flags, the low four bits give the method id length, 0x10 announces explicit input
// and output counts, 0x20 a property blob, and the 0xC0 bits are refused. A folder of n coders has
// n-1 bind pairs, each tying one coder input to another coder's output, with no input or output
// used twice. Unbound inputs are fed from pack streams: two single-input coders give total_in 2,
// one pair and one packed input. record keeps the folder's raw bytes.
Status read_folder(Bytes& in, Folder& f) {
    const unsigned char* start = in.data();
    TRY_ASSIGN(num_coders, in.count(kMaxCoders));
    if (num_coders == 0) return bad_header("no coders");
    std::uint32_t total_in = 0;
    for (std::uint32_t i = 0; i < num_coders; ++i) {
        TRY_ASSIGN(flags, in.byte());
        if (flags & 0xC0) return fail(ErrorCode::UnsupportedHeader);
        unsigned id_size = flags & 0x0F;
        if (id_size > 8 || id_size > in.left()) return bad_header("coders");
        Coder c;
        // The method starts at zero and the id bytes are shifted in most significant first, so id
        // bytes 03 01 01 give 0x030101.
        c.method = le(in.data(), 0);
        for (unsigned k = 0; k < id_size; ++k) c.method = (c.method << 8) | in.data()[k];
        TRY(in.skip(id_size));
        if (flags & 0x10) {
            TRY_ASSIGN(num_in, in.count(kMaxCoderStreams));
            TRY_ASSIGN(num_out, in.count(kMaxCoderStreams));
            // Only coders with exactly one output are accepted, which is what lets unpack_sizes
            // hold one size per coder.
            if (num_out != 1 || num_in == 0) return fail(ErrorCode::UnsupportedHeader);
            c.num_in = num_in;
        }
        if (flags & 0x20) {
            TRY_ASSIGN(size, in.count(in.left()));
            c.props.assign(in.data(), in.data() + size);
            TRY(in.skip(size));
        }
        total_in += c.num_in;
        if (total_in > kMaxCoderStreams) return bad_header("coders");
        if (c.method == method::kAes) f.encrypted = true;
        f.coders.push_back(std::move(c));
    }
    const std::uint32_t num_bind = num_coders - 1;
    // Fewer inputs than bind pairs cannot connect every coder but one.
    if (total_in < num_bind) return bad_header("coders");
    std::vector<bool> in_bound(total_in, false);
    std::vector<bool> out_bound(num_coders, false);
    for (std::uint32_t i = 0; i < num_bind; ++i) {
        TRY_ASSIGN(in_index, in.count(total_in - 1));
        TRY_ASSIGN(out_index, in.count(num_coders - 1));
        if (in_bound[in_index] || out_bound[out_index]) return bad_header("coder bindings");
        in_bound[in_index] = out_bound[out_index] = true;
        f.bind_pairs.push_back({in_index, out_index});
    }
    const std::uint32_t num_packed = total_in - num_bind;
    // A single packed input is not listed in the header; it is the one input that no pair binds.
    if (num_packed == 1) {
        for (std::uint32_t i = 0; i < total_in; ++i)
            if (!in_bound[i]) f.packed_in.push_back(i);
        if (f.packed_in.size() != 1) return bad_header("coder bindings");
    } else {
        for (std::uint32_t i = 0; i < num_packed; ++i) {
            TRY_ASSIGN(index, in.count(total_in - 1));
            if (in_bound[index]) return bad_header("coder bindings");
            in_bound[index] = true;
            f.packed_in.push_back(index);
        }
    }
    // The main coder is the first whose output feeds no other coder; open_folder starts decoding
    // there.
    auto main = std::find(out_bound.begin(), out_bound.end(), false);
    if (main == out_bound.end()) return bad_header("coder bindings");
    f.main_coder = static_cast<std::uint32_t>(main - out_bound.begin());
    f.record.assign(start, in.data());
    return {};
}

Status read_unpack_info(Bytes& in, Streams& s) {
    TRY_ASSIGN(id, in.number());
    if (id != kFolder) return bad_header("UnpackInfo");
    // Each folder needs at least a byte, so the count is also capped by the bytes left. first_pack
    // is the running total of packed inputs, so folders use consecutive pack streams.
    TRY_ASSIGN(n, in.count(std::min<std::uint64_t>(in.left(), kMaxFolders)));
    TRY_ASSIGN(external, in.byte());
    if (external) return fail(ErrorCode::UnsupportedHeader);
    s.folders.resize(n);
    std::uint64_t pack_index = 0;
    for (auto& f : s.folders) {
        TRY(read_folder(in, f));
        f.first_pack = pack_index;
        pack_index += f.packed_in.size();
    }
    // Folders may use fewer pack streams than were declared, but not more.
    if (pack_index > s.pack_sizes.size()) return bad_header("pack stream count");
    TRY_ASSIGN(sizes_id, in.number());
    if (sizes_id != kCodersUnpackSize) return bad_header("UnpackInfo");
    for (auto& f : s.folders) {
        f.unpack_sizes.resize(f.coders.size());
        for (auto& size : f.unpack_sizes) {
            TRY_ASSIGN(v, in.number());
            size = v;
        }
    }
    for (;;) {
        TRY_ASSIGN(next, in.number());
        if (next == kEnd) break;
        if (next != kCrc) return bad_header("UnpackInfo");
        std::vector<std::optional<std::uint32_t>> crcs;
        TRY(read_digests(in, n, crcs));
        // Folder CRCs are stored in folder order, with nullopt for undefined ones.
        for (std::size_t i = 0; i < n; ++i) s.folders[i].crc = crcs[i];
    }
    return {};
}

// Without a kNumUnpackStream record, every folder holds one substream. A folder of n substreams
// stores n-1 sizes, and the last substream takes the rest of the folder's unpack size: 100 bytes
// with stored sizes 30 and 50 leave 20. Without a kSize record the stored sizes count as 0, so the
// last substream takes the whole folder.
Status read_substreams(Bytes& in, Streams& s) {
    for (auto& f : s.folders) f.num_substreams = 1;
    TRY_ASSIGN(first, in.number());
    std::uint64_t id = first;
    if (id == kNumUnpackStream) {
        std::uint64_t total = 0;
        for (auto& f : s.folders) {
            // Every substream past the first needs a stored size, so the
            // count is bounded by the bytes left.
            TRY_ASSIGN(num, in.count(in.left() + 1));
            f.num_substreams = num;
            total += num;
            // The total may exceed the bytes left by at most one per folder, matching the one
            // substream per folder that needs no stored size.
            if (total > in.left() + s.folders.size() || total > kMaxFiles)
                return bad_header("substream count");
        }
        TRY_ASSIGN(next, in.number());
        id = next;
    }
    const bool have_sizes = id == kSize;
    for (auto& f : s.folders) {
        if (f.num_substreams == 0) continue;
        std::uint64_t sum = 0;
        for (std::uint32_t i = 1; i < f.num_substreams; ++i) {
            std::uint64_t size = 0;
            if (have_sizes) {
                TRY_ASSIGN(v, in.number());
                size = v;
            }
            // Checked before adding, so sum never exceeds the folder size and the remainder cannot
            // wrap.
            if (size > f.unpack_size() - sum) return bad_header("substream size");
            sum += size;
            s.sub_sizes.push_back(size);
        }
        s.sub_sizes.push_back(f.unpack_size() - sum);
    }
    if (have_sizes) {
        TRY_ASSIGN(next, in.number());
        id = next;
    }
    // CRCs: a folder of one substream with a folder CRC has it already.
    std::size_t unknown = 0;
    // unknown counts the substreams whose CRC the kCrc record lists: every substream except a
    // folder's only one when the folder already has a CRC. Folders with 1 (CRC known), 3 and 1 (no
    // CRC) substreams give unknown = 4.
    for (auto& f : s.folders)
        if (!(f.num_substreams == 1 && f.crc)) unknown += f.num_substreams;
    s.sub_crcs.clear();
    for (auto& f : s.folders)
        for (std::uint32_t i = 0; i < f.num_substreams; ++i)
            s.sub_crcs.push_back(f.num_substreams == 1 ? f.crc : std::nullopt);
    while (id != kEnd) {
        if (id == kCrc) {
            std::vector<std::optional<std::uint32_t>> crcs;
            TRY(read_digests(in, unknown, crcs));
            std::size_t k = 0, pos = 0;
            for (auto& f : s.folders) {
                // pos steps over every substream while k steps only over the listed CRCs, so a
                // known folder CRC keeps its slot.
                if (f.num_substreams == 1 && f.crc) {
                    ++pos;
                    continue;
                }
                for (std::uint32_t i = 0; i < f.num_substreams; ++i) s.sub_crcs[pos++] = crcs[k++];
            }
        } else {
            return bad_header("SubStreamsInfo");
        }
        TRY_ASSIGN(next, in.number());
        id = next;
    }
    return {};
}

Status read_streams_info(Bytes& in, Streams& s) {
    bool have_sub = false;
    for (;;) {
        TRY_ASSIGN(id, in.number());
        if (id == kEnd) break;
        if (id == kPackInfo) {
            TRY(read_pack_info(in, s));
        } else if (id == kUnpackInfo) {
            TRY(read_unpack_info(in, s));
        } else if (id == kSubStreamsInfo) {
            TRY(read_substreams(in, s));
            have_sub = true;
        } else {
            return bad_header("StreamsInfo");
        }
    }
    // Without SubStreamsInfo, each folder is one substream carrying the folder's size and CRC.
    if (!have_sub) {
        for (auto& f : s.folders) {
            s.sub_sizes.push_back(f.unpack_size());
            s.sub_crcs.push_back(f.crc);
        }
    }
    return {};
}

// Checks the pack streams against the file and fills the archive's layout.
Status place_streams(const Streams& s, Archive& a) {
    // Pack streams start at pack_pos past the 32-byte start header and lie back to back: pack_pos
    // 0 with sizes 100 and 50 gives offsets 32 and 132. The checks subtract from file_size instead
    // of adding to pos, so the sums cannot overflow.
    std::uint64_t pos = 32;
    if (s.pack_pos > a.file_size - pos) return bad_header("pack position");
    pos += s.pack_pos;
    a.pack_offsets.clear();
    a.pack_sizes = s.pack_sizes;
    for (auto size : s.pack_sizes) {
        if (size > a.file_size - pos) return truncated();
        a.pack_offsets.push_back(pos);
        pos += size;
    }
    a.folders = s.folders;
    // Pack streams beyond what the folders use are allowed, but no folder may reach past the list.
    for (const auto& f : a.folders)
        if (f.first_pack + f.packed_in.size() > a.pack_sizes.size())
            return bad_header("pack stream count");
    return {};
}

// Decodes the folder holding a packed header.
Result<std::vector<unsigned char>> decode_header(File& file, const Archive& a,
                                                 const std::optional<std::string>& password,
                                                 KeyCache& keys) {
    // Folder 0 holds the packed header. allowed is min(128 MiB, max(16 MiB, 64 × packed)): a 1 MiB
    // packed header may decode to 64 MiB, a 100 KiB one to 16 MiB, and nothing may exceed 128 MiB.
    if (a.folders.empty()) return bad_header("header");
    const Folder& f = a.folders[0];
    std::uint64_t packed = 0;
    for (std::size_t i = 0; i < f.packed_in.size(); ++i) packed += a.pack_sizes[f.first_pack + i];
    const std::uint64_t allowed =
        std::min(kMaxHeader, std::max(kMinHeaderAllowance, packed * kHeaderGrowth));
    if (f.unpack_size() > allowed) return fail(ErrorCode::HeaderTooLarge);
    const std::optional<std::string>* pw = &password;
    CoderContext context{pw, &keys};
    // For an encrypted folder, errors of the Damaged kind are reported as WrongPassword; other
    // errors pass through unchanged.
    auto wrong = [&](Error e) -> Error {
        if (f.encrypted && (e.kind == ErrorKind::Damaged)) return fail(ErrorCode::WrongPassword);
        return e;
    };
    auto stream = open_folder(file, a, 0, context);
    if (!stream) return wrong(std::move(stream).error());
    std::vector<unsigned char> out;
    const std::size_t total = static_cast<std::size_t>(f.unpack_size());
    // The buffer grows in steps of at most 1 MiB up to the declared size and is trimmed to what
    // was read. A read of 0 bytes before the end means the packed data ran out.
    while (out.size() < total) {
        std::size_t old = out.size();
        out.resize(std::min(total, old + (std::size_t{1} << 20)));
        auto n = (*stream)->read(out.data() + old, out.size() - old);
        if (!n) return wrong(std::move(n).error());
        if (*n == 0) return wrong(truncated());
        out.resize(old + *n);
    }
    if (f.crc && crc_of(out.data(), out.size()) != *f.crc) return wrong(bad_header("CRC mismatch"));
    return out;
}

// Reads `units` little-endian UTF-16 code units and emits UTF-8. A high surrogate followed by a
// low one becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
// surrogate without its partner becomes U+FFFD, and backslashes become forward slashes.
std::string utf16_name(const unsigned char* p, std::size_t units) {
    std::string out;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t u = static_cast<char32_t>(p[2 * i] | (p[2 * i + 1] << 8));
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
            char32_t lo = static_cast<char32_t>(p[2 * i + 2] | (p[2 * i + 3] << 8));
            if (lo >= 0xDC00 && lo < 0xE000) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
        if (u == '\\') u = '/';
        append_utf8(out, u);
    }
    return out;
}

// Each property is a type, a byte size and a body. The body is parsed through its own Bytes, so a
// short record fails on its own bounds while the outer reader always moves by the declared size.
// Unknown types are skipped the same way.
Status read_files(Bytes& in, const Streams& s, Archive& a) {
    TRY_ASSIGN(num_files, in.count(std::min<std::uint64_t>(in.left(), kMaxFiles)));
    a.files.resize(num_files);
    std::vector<bool> empty_stream(num_files, false);
    std::vector<bool> empty_file;
    std::vector<bool> anti;
    std::size_t num_empty = 0;
    for (;;) {
        TRY_ASSIGN(type, in.number());
        if (type == kEnd) break;
        TRY_ASSIGN(size, in.number());
        if (size > in.left()) return bad_header("file properties");
        Bytes prop(in.data(), static_cast<std::size_t>(size));
        TRY(in.skip(size));
        switch (type) {
            // EmptyStream resizes the EmptyFile and Anti vectors to one entry per empty-stream
            // file, so those records only keep their bits when they come after it.
            case kEmptyStream: {
                TRY_ASSIGN(v, prop.bits(num_files));
                empty_stream = v;
                num_empty = static_cast<std::size_t>(std::count(v.begin(), v.end(), true));
                empty_file.assign(num_empty, false);
                anti.assign(num_empty, false);
                break;
            }
            case kEmptyFile: {
                TRY_ASSIGN(v, prop.bits(num_empty));
                empty_file = v;
                break;
            }
            case kAnti: {
                TRY_ASSIGN(v, prop.bits(num_empty));
                anti = v;
                break;
            }
            case kName: {
                TRY_ASSIGN(external, prop.byte());
                if (external) return fail(ErrorCode::UnsupportedHeader);
                const unsigned char* p = prop.data();
                std::size_t units = prop.left() / 2;
                std::size_t start = 0;
                std::size_t file = 0;
                // Names are zero-terminated UTF-16 strings placed back to back. Exactly num_files
                // of them must be found, and any units after the last terminator are ignored.
                for (std::size_t i = 0; i < units && file < num_files; ++i) {
                    if (p[2 * i] == 0 && p[2 * i + 1] == 0) {
                        a.files[file++].name = utf16_name(p + 2 * start, i - start);
                        start = i + 1;
                    }
                }
                if (file != num_files) return bad_header("file names");
                break;
            }
            case kMTime:
            case kCTime:
            case kATime: {
                // A pointer to member picks which of the three times the shared loop fills.
                auto member = type == kMTime   ? &FileItem::mtime
                              : type == kCTime ? &FileItem::ctime
                                               : &FileItem::atime;
                TRY_ASSIGN(defined, prop.defined_bits(num_files));
                TRY_ASSIGN(external, prop.byte());
                if (external) return fail(ErrorCode::UnsupportedHeader);
                for (std::size_t i = 0; i < num_files; ++i) {
                    if (!defined[i]) continue;
                    TRY_ASSIGN(t, prop.u64());
                    a.files[i].*member = t;
                }
                break;
            }
            case kWinAttributes: {
                TRY_ASSIGN(defined, prop.defined_bits(num_files));
                TRY_ASSIGN(external, prop.byte());
                if (external) return fail(ErrorCode::UnsupportedHeader);
                for (std::size_t i = 0; i < num_files; ++i) {
                    if (!defined[i]) continue;
                    TRY_ASSIGN(v, prop.u32());
                    a.files[i].attrib = v;
                }
                break;
            }
            default:
                break;  // other times, start positions, padding: not needed
        }
    }
    // Without an EmptyStream record both sizes are 0 and the check passes.
    if (empty_file.size() != num_empty || anti.size() != num_empty)
        return bad_header("empty file flags");
    // Files with a stream take the substreams in order; a folder may hold
    // none (its substream count is 0).
    std::size_t sub = 0;
    std::size_t folder = 0;
    std::uint32_t in_folder = 0;
    std::size_t empty_index = 0;
    // Files with a stream take substreams in order, moving to the next folder once the current
    // one's substreams are used up; folders with 0 substreams are passed over. Folders with 2 and
    // 1 substreams put files 0 and 1 in folder 0 and file 2 in folder 1. Empty-stream files take
    // their directory and anti flags by their rank among empty-stream files.
    for (std::size_t i = 0; i < num_files; ++i) {
        FileItem& f = a.files[i];
        if (empty_stream[i]) {
            f.has_stream = false;
            f.is_dir = !empty_file[empty_index];
            f.is_anti = anti[empty_index];
            ++empty_index;
            f.size = 0;
        } else {
            while (folder < a.folders.size() && in_folder >= a.folders[folder].num_substreams) {
                ++folder;
                in_folder = 0;
            }
            if (folder >= a.folders.size() || sub >= s.sub_sizes.size())
                return bad_header("files do not match the streams");
            f.has_stream = true;
            f.folder = static_cast<std::uint32_t>(folder);
            f.size = s.sub_sizes[sub];
            f.crc = s.sub_crcs[sub];
            ++sub;
            ++in_folder;
        }
        // Attribute bit 0x10 marks a directory, but a file that has a stream is never left marked
        // as one.
        if (f.attrib && (*f.attrib & 0x10)) f.is_dir = true;
        if (f.is_dir && f.has_stream) f.is_dir = false;
    }
    // Every substream must be claimed by a file.
    if (sub != s.sub_sizes.size()) return bad_header("files do not match the streams");
    return {};
}

// Archive properties are skipped by size, and additional streams are parsed and dropped.
// MainStreamsInfo must come before FilesInfo, since read_files takes folders from the Archive and
// sizes from the main Streams; a FilesInfo that comes first finds no streams to match.
Status read_header(Bytes& in, Archive& a) {
    Streams main;
    for (;;) {
        TRY_ASSIGN(id, in.number());
        if (id == kEnd) break;
        if (id == kArchiveProperties) {
            for (;;) {
                TRY_ASSIGN(type, in.number());
                if (type == kEnd) break;
                TRY_ASSIGN(size, in.number());
                TRY(in.skip(size));
            }
        } else if (id == kAdditionalStreamsInfo) {
            Streams ignored;
            TRY(read_streams_info(in, ignored));
        } else if (id == kMainStreamsInfo) {
            TRY(read_streams_info(in, main));
            TRY(place_streams(main, a));
        } else if (id == kFilesInfo) {
            TRY(read_files(in, main, a));
        } else {
            return bad_header("Header");
        }
    }
    if (a.files.empty() && !main.sub_sizes.empty())
        return bad_header("files do not match the streams");
    return {};
}

}  // namespace

Result<Archive> read_archive(File& file, const std::optional<std::string>& password,
                             KeyCache& keys) {
    Archive a;
    auto size = file.size();
    if (!size) return std::move(size).error();
    a.file_size = *size;
    // The 32-byte start header holds the signature (6 bytes), the version (2), a CRC32 (4) of the
    // next 20 bytes, then the next header's offset (8), size (8) and CRC32 (4). The offset is
    // counted from the end of these 32 bytes.
    unsigned char sig[32];
    auto got = file.read_full_at(sig, sizeof sig, 0);
    if (!got) return std::move(got).error();
    if (*got < sizeof sig || std::memcmp(sig, kSignature, 6) != 0)
        return bad_header("not a 7z file");
    // Only major version 0 is read; the error names the version found.
    if (sig[6] != 0) {
        Error e = fail(ErrorCode::UnsupportedVersion);
        e.method = "7z " + std::to_string(sig[6]) + "." + std::to_string(sig[7]);
        return e;
    }
    if (crc_of(sig + 12, 20) != le(sig + 8, 4)) return bad_header("start header CRC mismatch");
    const std::uint64_t next_offset = le(sig + 12, 8);
    const std::uint64_t next_size = le(sig + 20, 8);
    const auto next_crc = static_cast<std::uint32_t>(le(sig + 28, 4));
    // A zero next-header size returns an Archive with no files.
    if (next_size == 0) return a;  // an empty archive
    // Compared by subtraction so a huge offset or size cannot wrap.
    if (next_offset > a.file_size - 32 || next_size > a.file_size - 32 - next_offset)
        return truncated();
    if (next_size > kMaxHeader) return fail(ErrorCode::HeaderTooLarge);
    std::vector<unsigned char> header(static_cast<std::size_t>(next_size));
    got = file.read_full_at(header.data(), header.size(), 32 + next_offset);
    if (!got) return std::move(got).error();
    if (*got != header.size()) return truncated();
    if (crc_of(header.data(), header.size()) != next_crc) return bad_header("CRC mismatch");

    // An encoded header is decoded through folder 0 of its own streams, and the result is parsed
    // again. A header may be wrapped up to four times; a fifth encoded level, at depth 4, is
    // refused. Folders and pack lists are cleared after each decode so the next header starts from
    // an empty layout.
    for (int depth = 0;; ++depth) {
        Bytes in(header.data(), header.size());
        TRY_ASSIGN(id, in.number());
        if (id == kHeader) {
            TRY(read_header(in, a));
            return a;
        }
        if (id != kEncodedHeader || depth >= 4) return bad_header("Header");
        Streams s;
        TRY(read_streams_info(in, s));
        TRY(place_streams(s, a));
        // Once set, the flag is not cleared by later rounds.
        if (!a.folders.empty() && a.folders[0].encrypted) a.header_encrypted = true;
        auto decoded = decode_header(file, a, password, keys);
        if (!decoded) return std::move(decoded).error();
        header = std::move(*decoded);
        a.folders.clear();
        a.pack_offsets.clear();
        a.pack_sizes.clear();
    }
}

namespace {

// The index of a coder's first input stream among the folder's.
std::uint32_t first_input(const Folder& f, std::uint32_t coder) {
    // Coder inputs are numbered consecutively in coder order, so a coder's first input is the sum
    // of the input counts before it: with counts 1, 4 and 1, coder 2 starts at 5.
    std::uint32_t first = 0;
    for (std::uint32_t i = 0; i < coder; ++i) first += f.coders[i].num_in;
    return first;
}

// The bind pair feeding input stream `in_index` from another coder, if one does.
const BindPair* bind_of(const Folder& f, std::uint32_t in_index) {
    // Returns nullptr when no coder feeds this input.
    auto bound = std::find_if(f.bind_pairs.begin(), f.bind_pairs.end(),
                              [&](const BindPair& b) { return b.in_index == in_index; });
    return bound == f.bind_pairs.end() ? nullptr : &*bound;
}

// The pack stream feeding input stream `in_index`, if one does.
std::optional<std::size_t> pack_of(const Folder& f, std::uint32_t in_index) {
    // The pack stream index is first_pack plus the input's position in packed_in.
    auto packed = std::find(f.packed_in.begin(), f.packed_in.end(), in_index);
    if (packed == f.packed_in.end()) return std::nullopt;
    return static_cast<std::size_t>(f.first_pack) +
           static_cast<std::size_t>(packed - f.packed_in.begin());
}

// Ranges of an LZMA2 coder's input and its size, where the input can be
// opened anywhere: a pack stream, or 7zAES over one (7-Zip's encrypted
// archives).
std::optional<std::pair<RangeOpener, std::uint64_t>> lzma2_input(File& file, const Archive& a,
                                                                 const Folder& f,
                                                                 std::uint32_t in_index,
                                                                 const CoderContext& context) {
    // Returns nullopt unless the input is a pack stream, or an AES coder with one input read
    // straight from a pack stream; the caller then builds the usual decoder chain. The opener
    // captures file by reference, so the File must outlive it.
    if (auto pack = pack_of(f, in_index)) {
        const std::uint64_t offset = a.pack_offsets[*pack];
        RangeOpener open = [&file, offset](std::uint64_t from, std::uint64_t size) {
            return Result<InStreamPtr>(make_file_slice(file, offset + from, size));
        };
        return std::pair{std::move(open), a.pack_sizes[*pack]};
    }
    const BindPair* bound = bind_of(f, in_index);
    if (!bound || bound->out_index >= f.coders.size()) return std::nullopt;
    const std::uint32_t aes = bound->out_index;
    if (f.coders[aes].method != method::kAes || f.coders[aes].num_in != 1) return std::nullopt;
    auto pack = pack_of(f, first_input(f, aes));
    if (!pack) return std::nullopt;
    CoderSpec spec{f.coders[aes].method, f.coders[aes].props, f.unpack_sizes[aes]};
    auto open = make_aes_ranges(spec, file, a.pack_offsets[*pack], a.pack_sizes[*pack], context);
    if (!open) return std::nullopt;  // the usual path reports it
    return std::pair{std::move(*open), spec.out_size};
}

// Builds the decoder for a coder's output, pulling its inputs from pack
// streams or other coders.
Result<InStreamPtr> coder_stream(File& file, const Archive& a, const Folder& f, std::uint32_t coder,
                                 const CoderContext& context, unsigned depth) {
    // Each recursion step follows one binding to another coder, so a depth beyond the coder count
    // can only come from a cycle. LZMA2 coders with one input and at least the minimum size try
    // make_lzma2_parts first. If the input cannot be opened by ranges or the parts cannot be made,
    // the code falls through to the general path.
    if (depth > f.coders.size()) return bad_header("coder bindings form a loop");
    const std::uint32_t first_in = first_input(f, coder);
    if (f.coders[coder].method == method::kLzma2 && f.coders[coder].num_in == 1 &&
        f.unpack_sizes[coder] >= Lzma2PartLimits{}.min_size) {
        // A big stream with dictionary resets decodes on two threads.
        CoderSpec spec{f.coders[coder].method, f.coders[coder].props, f.unpack_sizes[coder]};
        if (auto input = lzma2_input(file, a, f, first_in, context))
            if (auto parts = make_lzma2_parts(std::move(input->first), input->second, spec))
                return parts;
    }
    // Each input is built either recursively from the coder bound to it or as a slice of its pack
    // stream; an input fed by neither is a damaged binding.
    std::vector<InStreamPtr> inputs;
    for (std::uint32_t k = 0; k < f.coders[coder].num_in; ++k) {
        const std::uint32_t in_index = first_in + k;
        if (const BindPair* bound = bind_of(f, in_index)) {
            auto s = coder_stream(file, a, f, bound->out_index, context, depth + 1);
            if (!s) return s;
            inputs.push_back(std::move(*s));
            continue;
        }
        auto pack = pack_of(f, in_index);
        if (!pack) return bad_header("coder bindings");
        inputs.push_back(make_file_slice(file, a.pack_offsets[*pack], a.pack_sizes[*pack]));
    }
    CoderSpec spec{f.coders[coder].method, f.coders[coder].props, f.unpack_sizes[coder]};
    return make_decoder(spec, std::move(inputs), context);
}

}  // namespace

// Decoding starts at the folder's main coder, whose output is the folder's data.
Result<InStreamPtr> open_folder(File& file, const Archive& archive, std::uint32_t folder,
                                const CoderContext& context) {
    if (folder >= archive.folders.size()) return bad_header("folder");
    const Folder& f = archive.folders[folder];
    return coder_stream(file, archive, f, f.main_coder, context, 0);
}

}  // namespace sorvik::sevenz
