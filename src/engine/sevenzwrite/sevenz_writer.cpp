/*
 * Writes 7z archives. Entries are collected in memory while their packed data is appended after a
 * 32-byte placeholder. When the writer finishes or is destroyed, the header is built, packed as
 * raw LZMA and optionally encrypted, and then the placeholder is patched into the real signature
 * header. Data arrives by four routes: add_file compresses one source as its own folder;
 * begin_encoded_file, write_encoded and end_encoded_file take an LZMA2 stream encoded by the
 * caller; add_raw_folder copies a packed folder from another archive byte for byte; add_solid
 * plans solid blocks and encodes their pieces on worker threads. Every route appends to the same
 * output and moves good_end forward only when a folder is complete, so after a failure the file
 * can be cut back to the last complete folder and still get a readable header. Lzma2BlockEncoder
 * wraps a liblzma raw encoder and counts input size, output size and the input's CRC-32 for the
 * entry it produces.
 */
#include "engine/sevenzwrite/sevenz_writer.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "engine/common/archive_output.h"
#include "engine/common/fs.h"
#include "engine/sevenzwrite/sevenz_aes.h"

#include <openssl/crypto.h>

namespace sorvik {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDelta = 11644473600;

// Property ids of the 7z header.
enum : unsigned char {
    // Each id tags the property that follows it in the header, and kEnd closes the innermost open
    // section, which is why sections below end with one or two kEnd bytes.
    kEnd = 0x00,
    kHeader = 0x01,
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
    kName = 0x11,
    kCTime = 0x12,
    kATime = 0x13,
    kMTime = 0x14,
    kWinAttributes = 0x15,
    kEncodedHeader = 0x17,
};

// The leading bytes of every archive; write_header copies them into the signature header ahead of
// its version bytes.
constexpr unsigned char kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// Coder ids as the header stores them: LZMA2 for file data, LZMA for the packed header, BCJ x86
// ahead of LZMA2 for executables. Each id's length becomes the low bits of its coder's flag byte
// in put_folder.
constexpr unsigned char kLzma2Id = 0x21;
constexpr unsigned char kLzmaId[3] = {0x03, 0x01, 0x01};
constexpr unsigned char kBcjX86Id[4] = {0x03, 0x03, 0x01, 0x03};
// The start header at offset 0 holds the signature, the version, a CRC, and the next header's
// offset, size and CRC. create reserves it as zeros and write_header patches it last.
constexpr std::size_t kSignatureHeaderSize = 32;
// The component reads sources in 4 KiB pieces.
constexpr std::size_t kReadPiece = 4096;

// At preset 6 every field that shapes the stream is set explicitly (lc 3, lp 0, pb 2, normal mode,
// BT4, nice length 64, depth left to liblzma). Any other preset takes liblzma's preset and only
// swaps in the given dictionary size. write_header builds its LZMA properties byte from the lc, lp
// and pb set here.
lzma_options_lzma coder_options(std::uint32_t dict_size, int preset = 6) {
    lzma_options_lzma opt{};
    if (preset != 6) {
        lzma_lzma_preset(&opt, static_cast<std::uint32_t>(preset));
        opt.dict_size = dict_size;
        return opt;
    }
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = dict_size;
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    opt.mode = LZMA_MODE_NORMAL;
    opt.mf = LZMA_MF_BT4;
    opt.nice_len = 64;
    opt.depth = 0;
    return opt;
}

// Uses the same literal and position bits as preset 6, with mode, match finder, nice length and
// depth taken from the level. The dictionary comes in separately because callers first shrink it
// to the input with dict_for.
lzma_options_lzma level_options(const SevenZipLevel& level, std::uint32_t dict) {
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = dict;
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    opt.mode = static_cast<lzma_mode>(level.mode);
    opt.mf = static_cast<lzma_match_finder>(level.match_finder);
    opt.nice_len = level.nice_len;
    opt.depth = level.depth;
    return opt;
}

// The smallest power of two (at least 4 KiB) that holds the input, capped at
// the announced 8 MiB.
std::uint32_t dict_for(std::uint64_t size_hint, std::uint32_t cap = kSevenZipDictSize) {
    // Doubles from liblzma's 4 KiB minimum until the value reaches the cap or covers the hint. A
    // hint of 100000 bytes goes 4096, 8192, … up to 131072, the first power not below it; a hint
    // of 0 keeps 4 KiB.
    std::uint32_t dict = LZMA_DICT_SIZE_MIN;
    while (dict < cap && dict < size_hint) dict <<= 1;
    return dict;
}

// LZMA2's dictionary byte for a power-of-two size: 2^n is 2 * (n - 12).
unsigned char dict_prop_for(std::uint32_t dict) {
    // n becomes the smallest exponent with 2^n at least dict, so sizes between powers round up. 16
    // MiB gives n = 24 and byte 24; 3 MiB gives n = 22 and byte 20; 4 KiB and anything smaller
    // give 0.
    unsigned n = 0;
    while ((std::uint64_t{1} << n) < dict) ++n;
    return static_cast<unsigned char>(n <= 12 ? 0 : 2 * (n - 12));
}

// A folder's coders from the output side inwards (the optional BCJ filter,
// LZMA2 or LZMA, the optional AES coder), each coder's input bound to the
// next one's output; the last coder's input is the packed stream.
struct CoderDesc {
    // id holds the codec id bytes and props its properties; empty props means the coder is written
    // without the properties flag.
    std::vector<unsigned char> id;
    std::vector<unsigned char> props;
};

// Writes one folder record: the coder count, then for each coder a flag byte (id length, plus 0x20
// when properties follow), the id and the sized properties, then one bind pair per adjacent pair
// of coders. The flag never marks a complex coder, so each coder has one input and one output. The
// last coder's input is left unbound and reads the packed stream. With BCJ, LZMA2 and AES the
// pairs are (0,1) and (1,2).
void put_folder(std::vector<unsigned char>& h, const std::vector<CoderDesc>& coders) {
    sevenz_put_number(h, coders.size());
    for (const auto& c : coders) {
        h.push_back(static_cast<unsigned char>(c.id.size() | (c.props.empty() ? 0 : 0x20)));
        h.insert(h.end(), c.id.begin(), c.id.end());
        if (!c.props.empty()) {
            sevenz_put_number(h, c.props.size());
            h.insert(h.end(), c.props.begin(), c.props.end());
        }
    }
    for (std::size_t i = 0; i + 1 < coders.size(); ++i) {
        sevenz_put_number(h, i);      // input of coder i
        sevenz_put_number(h, i + 1);  // from the output of coder i + 1
    }
}

// This order fixes both the bind pairs that put_folder writes and the order of the per-coder
// unpack sizes that sevenz_build_header writes for the folder.
std::vector<CoderDesc> entry_coders(const SevenZipEntry& e) {
    std::vector<CoderDesc> c;
    if (e.bcj) c.push_back({{kBcjX86Id, kBcjX86Id + 4}, {}});
    c.push_back({{kLzma2Id}, {e.dict_prop}});
    if (!e.aes_properties.empty())
        c.push_back({{kSevenZipAesId, kSevenZipAesId + 4}, e.aes_properties});
    return c;
}

// Turns a liblzma return code into the message carried by the Status; codes not listed keep their
// number.
std::string lzma_error_text(lzma_ret ret) {
    switch (ret) {
        case LZMA_MEM_ERROR:
            return "cannot allocate memory";
        case LZMA_OPTIONS_ERROR:
            return "unsupported compression options";
        case LZMA_DATA_ERROR:
            return "data error";
        default:
            return "LZMA encoder error " + std::to_string(static_cast<int>(ret));
    }
}

// Little-endian fixed-width writers: the appending ones build header bodies, the _at ones patch
// the signature header in place.
void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put_u64(std::vector<unsigned char>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put_u32_at(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_u64_at(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Bits MSB first, one per item.
std::vector<unsigned char> bit_vector(const std::vector<bool>& bits) {
    // Item i sets bit 7 - i % 8 of byte i / 8. Ten items take two bytes: item 0 sets 0x80 in the
    // first byte, item 9 sets 0x40 in the second, and the trailing bits stay zero.
    std::vector<unsigned char> out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) out[i / 8] |= static_cast<unsigned char>(0x80u >> (i % 8));
    return out;
}

// UTF-8 (already valid) to UTF-16LE with a terminating zero.
void put_utf16_name(std::vector<unsigned char>& out, const std::string& name) {
    // Names are stored back to back in kName, so these two zero bytes are what separates one name
    // from the next for a reader.
    const std::vector<unsigned char> units = utf16le(name);
    out.insert(out.end(), units.begin(), units.end());
    out.push_back(0);
    out.push_back(0);
}

// Writes one time property, with the member pointer choosing creation, access or modification. It
// is skipped when no entry has that time, written with a single 1 byte when all do, and otherwise
// with a 0 byte and a defined-bit vector. Only defined times get an 8-byte value, in entry order,
// so a reader pairs values with set bits. Example: three entries where only the second has the
// time give 0, 0x40, 0, then one value.
void put_time_property(std::vector<unsigned char>& out, unsigned char id,
                       const std::vector<SevenZipEntry>& entries,
                       std::optional<std::uint64_t> SevenZipTimes::*member) {
    std::vector<bool> defined;
    bool any = false, all = true;
    for (const auto& e : entries) {
        bool d = (e.times.*member).has_value();
        defined.push_back(d);
        any = any || d;
        all = all && d;
    }
    if (!any) return;
    std::vector<unsigned char> body;
    if (all) {
        body.push_back(1);
    } else {
        body.push_back(0);
        auto bits = bit_vector(defined);
        body.insert(body.end(), bits.begin(), bits.end());
    }
    body.push_back(0);  // not external
    for (const auto& e : entries)
        if ((e.times.*member).has_value()) put_u64(body, *(e.times.*member));
    out.push_back(id);
    sevenz_put_number(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// Attributes of every entry once any has them: libarchive refuses the
// partly defined form, so an entry without them gets the plain folder or
// archive bit.
void put_attributes(std::vector<unsigned char>& out, const std::vector<SevenZipEntry>& entries) {
    bool any = false;
    for (const auto& e : entries) any = any || e.attributes.has_value();
    if (!any) return;
    std::vector<unsigned char> body;
    body.push_back(1);  // all defined
    body.push_back(0);  // not external
    // Every entry gets a 4-byte value, including those without attributes, which is what makes the
    // all-defined byte above true.
    for (const auto& e : entries) put_u32(body, e.attributes.value_or(e.is_dir ? 0x10 : 0x20));
    out.push_back(kWinAttributes);
    sevenz_put_number(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

using Output = ArchiveOutput;

}  // namespace

// Preset 6 announces the writer's own dictionary size, the one coder_options pins for preset 6;
// any other preset uses the dictionary size of liblzma's preset of that number. describe builds
// add_file's dictionary byte from this.
std::uint32_t sevenz_preset_dict(int preset) {
    if (preset == 6) return kSevenZipDictSize;
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, static_cast<std::uint32_t>(preset));
    return opt.dict_size;
}

// Looks for an x86 executable in a file's first bytes. ELF needs at least 20 bytes, the magic,
// head[5] == 1 (little-endian data) and the machine field at offset 18. PE needs at least 64 bytes
// for the MZ header, whose 32-bit field at offset 60 points to the PE signature. That offset must
// leave 6 bytes inside head, because the 2-byte machine field is read right after the 4-byte
// signature.
bool sevenz_is_x86_code(const unsigned char* head, std::size_t n) {
    auto u16 = [head](std::size_t at) { return head[at] | (head[at + 1] << 8); };
    if (n >= 20 &&
        std::memcmp(head,
                    "\x7f"
                    "ELF",
                    4) == 0 &&
        head[5] == 1) {
        const int machine = u16(18);
        return machine == 3 || machine == 62;  // i386, x86-64
    }
    if (n >= 64 && head[0] == 'M' && head[1] == 'Z') {
        const std::uint32_t pe = head[60] | (head[61] << 8) | (head[62] << 16) |
                                 (static_cast<std::uint32_t>(head[63]) << 24);
        if (pe > n - 6 || std::memcmp(head + pe, "PE\0\0", 4) != 0) return false;
        const int machine = u16(pe + 4);
        // The PE machine values for i386 and x86-64.
        return machine == 0x14c || machine == 0x8664;
    }
    return false;
}

// Converts Unix time to 100 ns ticks since 1601. Times before 1601, and times whose tick count
// would not fit in 64 bits, give no value instead of a wrapped one. Example: 0 s and 1500 ns give
// 11644473600 × 10^7 + 15 = 116444736000000015.
std::optional<std::uint64_t> sevenz_time(std::int64_t seconds, std::uint32_t nanoseconds) {
    if (seconds < -kEpochDelta) return std::nullopt;
    auto since_1601 = static_cast<std::uint64_t>(seconds + kEpochDelta);
    // The bound leaves room for the sub-second part, which stays below 10^7 while nanoseconds are
    // below 10^9.
    if (since_1601 > (UINT64_MAX - 9999999) / 10000000) return std::nullopt;
    return since_1601 * 10000000u + nanoseconds / 100u;
}

// A failed statx leaves all three times empty. Each time is set only when the kernel reports it in
// stx_mask, so a filesystem without birth times gives no creation time.
SevenZipTimes sevenz_times_of(const std::string& path) {
    SevenZipTimes t;
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_ATIME | STATX_BTIME, &sx) != 0)
        return t;
    if (sx.stx_mask & STATX_MTIME)
        t.modified = sevenz_time(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    if (sx.stx_mask & STATX_BTIME)
        t.created = sevenz_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    if (sx.stx_mask & STATX_ATIME)
        t.accessed = sevenz_time(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    return t;
}

void sevenz_put_number(std::vector<unsigned char>& out, std::uint64_t value) {
    // The count of leading one bits in the first byte is the count of extra
    // bytes; the extra bytes hold the low bits little-endian, the first byte's
    // remaining bits the high ones.
    for (int extra = 0; extra < 8; ++extra) {
        // extra is the smallest count whose 7 × (extra + 1) bits hold the value, and mask sets
        // extra leading ones. Example: 300 needs extra = 1 and mask 0x80, giving the first byte
        // 0x81 (0x80 | 300 >> 8) and then 0x2C.
        if (value < (std::uint64_t{1} << (7 * (extra + 1)))) {
            auto mask = static_cast<unsigned>((0xFF00u >> extra) & 0xFFu);
            out.push_back(static_cast<unsigned char>(mask | (value >> (8 * extra))));
            for (int i = 0; i < extra; ++i)
                out.push_back(static_cast<unsigned char>(value >> (8 * i)));
            return;
        }
    }
    // Values of 2^56 and above: 0xFF followed by all eight bytes.
    out.push_back(0xFF);
    put_u64(out, value);
}

// Builds the unencoded header from the entries in their stored order. The main streams part holds
// the pack sizes, one folder record per folder, the folders' unpack sizes, then each file's share
// of its folder and its CRC. The files part holds the empty-stream and empty-file bits, names,
// times and attributes. Pack streams are taken to lie back to back from the end of the signature
// header in folder order, so entries must be listed in the order their data was written.
std::vector<unsigned char> sevenz_build_header(const std::vector<SevenZipEntry>& entries) {
    std::vector<unsigned char> h;
    h.push_back(kHeader);

    // Entries with data, and the folders they make: a folder starts at an
    // entry that does not continue the one before it; the folder's coders
    // and packed sizes are those of its first entry.
    std::vector<const SevenZipEntry*> streams;
    std::vector<std::size_t> folder_start;  // index into `streams`
    // Example: entries A (data), B (none), C (data, new folder) and D (data, continues C) give
    // streams A, C, D and folder_start 0, 1, then 3 from the push below. Folder f then spans
    // folder_start[f] up to folder_start[f + 1].
    for (const auto& e : entries) {
        if (!e.has_stream) continue;
        if (streams.empty() || !e.continues_folder) folder_start.push_back(streams.size());
        streams.push_back(&e);
    }
    folder_start.push_back(streams.size());
    const std::size_t folders = folder_start.size() - 1;

    if (!streams.empty()) {
        h.push_back(kMainStreamsInfo);
        h.push_back(kPackInfo);
        sevenz_put_number(h, 0);  // pack position: right after the signature header
        std::size_t pack_streams = 0;
        for (std::size_t f = 0; f < folders; ++f) {
            const SevenZipEntry& first = *streams[folder_start[f]];
            // A copied folder may have several packed streams; a folder built by this writer has
            // exactly one.
            pack_streams += first.raw ? first.raw->pack_sizes.size() : 1;
        }
        sevenz_put_number(h, pack_streams);
        h.push_back(kSize);
        for (std::size_t f = 0; f < folders; ++f) {
            const SevenZipEntry& first = *streams[folder_start[f]];
            if (!first.raw) {
                sevenz_put_number(h, first.pack_size);
                continue;
            }
            for (auto size : first.raw->pack_sizes) sevenz_put_number(h, size);
        }
        h.push_back(kEnd);

        h.push_back(kUnpackInfo);
        h.push_back(kFolder);
        sevenz_put_number(h, folders);
        h.push_back(0);  // not external
        for (std::size_t f = 0; f < folders; ++f) {
            const SevenZipEntry& first = *streams[folder_start[f]];
            // A copied folder reuses its original folder record byte for byte, so its coders and
            // bind pairs are not rebuilt.
            if (first.raw)
                h.insert(h.end(), first.raw->record.begin(), first.raw->record.end());
            else
                put_folder(h, entry_coders(first));
        }
        h.push_back(kCodersUnpackSize);
        // all_single records whether every folder holds one file. When it stays true, the
        // kNumUnpackStream and size lists below are left out, and a reader takes one file per
        // folder with the folder's size.
        bool all_single = true;
        for (std::size_t f = 0; f < folders; ++f) {
            const SevenZipEntry& first = *streams[folder_start[f]];
            std::uint64_t unpack = 0;
            for (std::size_t i = folder_start[f]; i < folder_start[f + 1]; ++i)
                unpack += streams[i]->unpack_size;
            all_single = all_single && folder_start[f + 1] - folder_start[f] == 1;
            // Copied folders write their stored per-coder unpack sizes, not the sum of their
            // files.
            if (first.raw) {
                for (auto size : first.raw->unpack_sizes) sevenz_put_number(h, size);
                continue;
            }
            // One size per coder output: the filter's, LZMA2's, then AES's.
            sevenz_put_number(h, unpack);
            if (first.bcj) sevenz_put_number(h, unpack);
            // AES's output is the LZMA2 stream as it was before encryption, lzma2_size, while
            // pack_size counts the bytes written after encryption.
            if (!first.aes_properties.empty()) sevenz_put_number(h, first.lzma2_size);
        }
        h.push_back(kEnd);

        h.push_back(kSubStreamsInfo);
        if (!all_single) {
            h.push_back(kNumUnpackStream);
            for (std::size_t f = 0; f < folders; ++f)
                sevenz_put_number(h, folder_start[f + 1] - folder_start[f]);
            // Every file's size but the last of its folder (that one is what
            // is left of the folder's).
            h.push_back(kSize);
            for (std::size_t f = 0; f < folders; ++f)
                for (std::size_t i = folder_start[f]; i + 1 < folder_start[f + 1]; ++i)
                    sevenz_put_number(h, streams[i]->unpack_size);
        }
        h.push_back(kCrc);
        // CRCs come per file in stream order. Copied files without a known CRC clear their bit,
        // which forces the bit-vector form.
        std::vector<bool> defined;
        for (auto* s : streams) defined.push_back(s->has_crc);
        if (std::find(defined.begin(), defined.end(), false) == defined.end()) {
            h.push_back(1);  // all defined
        } else {
            h.push_back(0);
            auto bits = bit_vector(defined);
            h.insert(h.end(), bits.begin(), bits.end());
        }
        for (auto* s : streams)
            if (s->has_crc) put_u32(h, s->crc);
        h.push_back(kEnd);
        // This second kEnd closes kMainStreamsInfo.
        h.push_back(kEnd);
    }

    if (!entries.empty()) {
        h.push_back(kFilesInfo);
        sevenz_put_number(h, entries.size());
        // kEmptyStream appears only when some entry has no data, and its bits cover every entry.
        // kEmptyFile's bits cover only the entries without data, in order, and tell empty files
        // from folders.
        if (streams.size() != entries.size()) {
            std::vector<bool> empty;
            for (const auto& e : entries) empty.push_back(!e.has_stream);
            auto bits = bit_vector(empty);
            h.push_back(kEmptyStream);
            sevenz_put_number(h, bits.size());
            h.insert(h.end(), bits.begin(), bits.end());
            // Among the entries without data, the files (the others are folders).
            std::vector<bool> files;
            bool any_file = false;
            for (const auto& e : entries) {
                if (e.has_stream) continue;
                files.push_back(!e.is_dir);
                any_file = any_file || !e.is_dir;
            }
            if (any_file) {
                auto file_bits = bit_vector(files);
                h.push_back(kEmptyFile);
                sevenz_put_number(h, file_bits.size());
                h.insert(h.end(), file_bits.begin(), file_bits.end());
            }
        }
        std::vector<unsigned char> names;
        names.push_back(0);  // not external
        for (const auto& e : entries) put_utf16_name(names, e.name);
        h.push_back(kName);
        sevenz_put_number(h, names.size());
        h.insert(h.end(), names.begin(), names.end());
        put_time_property(h, kCTime, entries, &SevenZipTimes::created);
        put_time_property(h, kATime, entries, &SevenZipTimes::accessed);
        put_time_property(h, kMTime, entries, &SevenZipTimes::modified);
        put_attributes(h, entries);
        h.push_back(kEnd);
    }
    // Closes kHeader; write_header never builds a header for an archive without entries.
    h.push_back(kEnd);
    return h;
}

// ---- Lzma2BlockEncoder ----

struct Lzma2BlockEncoder::Stream {
    // ready is true only between a successful start and finish; feed and finish refuse to run
    // otherwise. The coder's memory lives until lzma_end in the destructor, so it can be reused
    // across starts.
    lzma_stream s = LZMA_STREAM_INIT;
    std::uint32_t dict = 0;
    bool ready = false;
    ~Stream() { lzma_end(&s); }
};

// out_ is the 64 KiB staging buffer that each lzma_code call fills before the bytes go to the
// sink.
Lzma2BlockEncoder::Lzma2BlockEncoder() : strm_(std::make_unique<Stream>()), out_(64 * 1024) {}
Lzma2BlockEncoder::~Lzma2BlockEncoder() = default;

// Default start: preset 6 with no BCJ filter.
Status Lzma2BlockEncoder::start(std::uint64_t size_hint) {
    return start(size_hint, 6, false);
}

// The dictionary is the preset's, shrunk to the power of two that covers size_hint; a 10 KiB hint
// at preset 6 gives 16 KiB.
Status Lzma2BlockEncoder::start(std::uint64_t size_hint, int preset, bool x86) {
    std::uint32_t dict = dict_for(size_hint, sevenz_preset_dict(preset));
    lzma_options_lzma opt = coder_options(dict, preset);
    return start_with(&opt, dict, x86);
}

// The level variant used by the solid path; level.dict is the cap for dict_for.
Status Lzma2BlockEncoder::start(std::uint64_t size_hint, const SevenZipLevel& level, bool x86) {
    std::uint32_t dict = dict_for(size_hint, level.dict);
    lzma_options_lzma opt = level_options(level, dict);
    return start_with(&opt, dict, x86);
}

// Resets the counters and initialises the raw encoder; options points to an lzma_options_lzma.
// With x86 the BCJ filter comes first in the chain, so data is filtered before LZMA2, matching the
// BCJ-then-LZMA2 coder order of entry_coders. A raw encoder writes no container, only the LZMA2
// data that the folder stores.
Status Lzma2BlockEncoder::start_with(void* options, std::uint32_t dict, bool x86) {
    unpack_size_ = 0;
    pack_size_ = 0;
    crc_ = 0;
    lzma_filter plain[2] = {{LZMA_FILTER_LZMA2, options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_filter with_bcj[3] = {
        {LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_filter* filters = x86 ? with_bcj : plain;
    // Calling the initialiser again on a live stream reuses its allocations
    // when the settings allow it.
    lzma_ret ret = lzma_raw_encoder(&strm_->s, filters);
    if (ret != LZMA_OK) {
        strm_->ready = false;
        return fail(lzma_error_text(ret));
    }
    strm_->dict = dict;
    strm_->ready = true;
    return {};
}

// Drives lzma_code until the input is used up (LZMA_RUN) or the stream ends (LZMA_FINISH), handing
// each filled part of out_ to the sink and adding it to pack_size_. A sink failure returns at once
// and leaves the encoder mid-stream, and every caller then gives up the block.
Status Lzma2BlockEncoder::run(int action, const Sink& sink) {
    lzma_stream& s = strm_->s;
    for (;;) {
        s.next_out = out_.data();
        s.avail_out = out_.size();
        lzma_ret ret = lzma_code(&s, static_cast<lzma_action>(action));
        std::size_t produced = out_.size() - s.avail_out;
        if (produced > 0) {
            pack_size_ += produced;
            auto st = sink(out_.data(), produced);
            if (!st) return st;
        }
        if (ret == LZMA_STREAM_END) return {};
        if (ret != LZMA_OK) return fail(lzma_error_text(ret));
        // Under LZMA_RUN, returning once the input is used up leaves any buffered output in
        // liblzma for the next feed or finish.
        if (action == LZMA_RUN && s.avail_in == 0) return {};
    }
}

Status Lzma2BlockEncoder::feed(const unsigned char* data, std::size_t n, const Sink& sink) {
    if (!strm_->ready) return fail("encoder not started");
    // The size and CRC-32 are taken over the input as given, before BCJ filtering, which is the
    // data the entry's CRC describes.
    crc_ = lzma_crc32(data, n, crc_);
    unpack_size_ += n;
    strm_->s.next_in = data;
    strm_->s.avail_in = n;
    return run(LZMA_RUN, sink);
}

// Flushes with LZMA_FINISH, which ends the LZMA2 stream with its end marker; encode_piece relies
// on that last byte when joining pieces. The encoder must be started again before the next feed.
Status Lzma2BlockEncoder::finish(const Sink& sink) {
    if (!strm_->ready) return fail("encoder not started");
    strm_->s.next_in = nullptr;
    strm_->s.avail_in = 0;
    auto st = run(LZMA_FINISH, sink);
    strm_->ready = false;
    return st;
}

// ---- SevenZipWriter ----

struct SevenZipWriter::Impl {
    explicit Impl(File f) : out(std::move(f)) {}
    // The password is wiped when the writer goes away; key holds what was derived from it, and
    // each encryptor is created from key.
    ~Impl() { OPENSSL_cleanse(settings.password.data(), settings.password.size()); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Every write goes through out, whose position() gives archive offsets; cut_back(good_end) is
    // how a partial folder is dropped.
    Output out;
    SevenZipWriteSettings settings;
    std::optional<SevenZipAesKey> key;  // derived once, when there is a password

    // The entry's coder description at this writer's settings.
    void describe(SevenZipEntry& e, const SevenZipItem& item) const {
        // Used by add_file and end_encoded_file. The dictionary byte announces the preset's
        // dictionary, whatever dictionary the encoder actually used.
        e.attributes = item.attributes;
        e.bcj = item.x86;
        e.dict_prop = dict_prop_for(sevenz_preset_dict(settings.preset));
    }

    // The sink of a block's LZMA2 output: straight into the archive, or
    // through the block's encryptor.
    Lzma2BlockEncoder::Sink block_sink(SevenZipAesEncryptor* aes) {
        // Both sinks capture this and aes, so they must not outlive the writer or the encryptor.
        // Passing null gives the direct sink, which callers hand to aes->finish so that the
        // encryptor's final bytes are written without passing through it again.
        Lzma2BlockEncoder::Sink direct = [this](const unsigned char* d, std::size_t n) {
            return out.write(d, n);
        };
        if (!aes) return direct;
        return [aes, direct](const unsigned char* d, std::size_t n) {
            return aes->encrypt(d, n, direct);
        };
    }

    std::vector<SevenZipEntry> entries;
    Lzma2BlockEncoder encoder;
    // The block being handed over in pieces, and its encryptor.
    bool block_open = false;
    std::uint64_t block_lzma2_size = 0;
    std::unique_ptr<SevenZipAesEncryptor> block_aes;
    // End of the last complete block: what the header may describe.
    std::uint64_t good_end = kSignatureHeaderSize;
    bool broken = false;  // something after good_end may be garbage
    bool closed = false;

    Status write_header();
};

SevenZipWriter::SevenZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<SevenZipWriter>> SevenZipWriter::create(const std::string& path) {
    return create(path, SevenZipWriteSettings{});
}

Result<std::unique_ptr<SevenZipWriter>> SevenZipWriter::create(
    const std::string& path, const SevenZipWriteSettings& settings) {
    // Only presets 0 to 9 are accepted, and the key is derived before the file is created, so a
    // failure in either leaves no file behind.
    if (settings.preset < 0 || settings.preset > 9) return fail("invalid compression level");
    std::optional<SevenZipAesKey> key;
    if (!settings.password.empty()) {
        auto k = SevenZipAesKey::create(settings.password);
        if (!k) return std::move(k).error();
        key = std::move(*k);
    }
    auto file = File::create(path);
    if (!file) return fail("cannot create " + path + ": " + file.message());
    auto impl = std::make_unique<Impl>(std::move(*file));
    impl->settings = settings;
    impl->key = std::move(key);
    // The zeros reserve the signature header, and flushing right away makes a write failure show
    // up before any entry is added.
    unsigned char zeros[kSignatureHeaderSize] = {};
    auto st = impl->out.write(zeros, sizeof zeros);
    if (st) st = impl->out.flush();
    if (!st) return fail("cannot create " + path + ": " + st.message());
    return std::unique_ptr<SevenZipWriter>(new SevenZipWriter(std::move(impl)));
}

SevenZipWriter::~SevenZipWriter() {
    // A writer dropped without finish still yields an archive. An open encoded block counts as
    // broken, a broken archive is cut back to the last complete folder, and the header for what
    // remains is written with its errors ignored.
    if (impl_ && !impl_->closed) {
        if (impl_->block_open) impl_->broken = true;
        // Given up early: keep what was completed, readable.
        if (impl_->broken) (void)impl_->out.cut_back(impl_->good_end);
        (void)impl_->write_header();
        impl_->out.close();
    }
}

int SevenZipWriter::fd() const {
    return impl_->out.fd();
}

int SevenZipWriter::preset() const {
    return impl_->settings.preset;
}

// Directories and empty files (see add_empty_file) only add an entry; nothing is written to the
// archive for them.
void SevenZipWriter::add_directory(const std::string& name, const SevenZipTimes& times,
                                   const SevenZipItem& item) {
    SevenZipEntry e;
    e.name = name;
    e.is_dir = true;
    e.times = times;
    e.attributes = item.attributes;
    impl_->entries.push_back(std::move(e));
}

// Compresses one source as a folder of its own. It creates a fresh encryptor when there is a key,
// starts the encoder at the writer's preset with the item's BCJ choice, then reads 4 KiB at a time
// until the source returns 0 or fails. pack_size is what reached the archive since good_end,
// encryption included, and lzma2_size is the encoder's output before encryption. A source error
// still records the entry with the data read so far and then reports the error. An encoder or
// archive error marks the writer broken.
Status SevenZipWriter::add_file(const std::string& name, const SevenZipTimes& times,
                                std::uint64_t size_hint, const SevenZipSource& source,
                                const SevenZipItem& item) {
    Impl& w = *impl_;
    auto reason = [&name](const std::string& err) {
        return fail("Encode entry:" + name + ": " + err);
    };
    if (w.broken || w.closed) return reason("the archive can no longer be written");

    std::unique_ptr<SevenZipAesEncryptor> aes;
    if (w.key) {
        auto enc = SevenZipAesEncryptor::create(*w.key);
        if (!enc) return reason(enc.message());
        aes = std::move(*enc);
    }
    Lzma2BlockEncoder::Sink sink = w.block_sink(aes.get());
    auto st = w.encoder.start(size_hint, w.settings.preset, item.x86);
    if (!st) return reason(st.message());

    Status source_error;
    unsigned char buf[kReadPiece];
    for (;;) {
        auto got = source(buf, sizeof buf);
        if (!got) {
            source_error = std::move(got).error();
            break;
        }
        if (*got == 0) break;
        st = w.encoder.feed(buf, *got, sink);
        if (!st) break;
    }
    // A source failure still closes the block with the data read so far.
    if (st) st = w.encoder.finish(sink);
    if (st && aes) st = aes->finish(w.block_sink(nullptr));
    if (!st) {
        // The archive (or the encoder) failed: the partial block is dropped.
        w.broken = true;
        return reason(st.message());
    }
    SevenZipEntry e;
    e.name = name;
    e.times = times;
    w.describe(e, item);
    // Nothing was read, so whatever finish and the encryptor wrote is cut off again and the entry
    // is stored without data.
    if (w.encoder.unpack_size() == 0) {
        // An empty file is an entry without data (see the header comment).
        auto cut = w.out.cut_back(w.good_end);
        if (!cut) {
            w.broken = true;
            return reason(cut.message());
        }
        w.entries.push_back(std::move(e));
        if (!source_error) return reason(source_error.message());
        return {};
    }
    e.has_stream = true;
    e.unpack_size = w.encoder.unpack_size();
    e.pack_size = w.out.position() - w.good_end;
    e.crc = w.encoder.crc();
    if (aes) {
        e.aes_properties = aes->properties();
        e.lzma2_size = w.encoder.pack_size();
    }
    w.entries.push_back(std::move(e));
    w.good_end = w.out.position();
    if (!source_error) return reason(source_error.message());
    return {};
}

// Opens a block whose LZMA2 stream the caller encodes. Calls must come in this order:
// begin_encoded_file, any number of write_encoded, then end_encoded_file, which supplies the size
// and CRC the writer cannot compute. Only one such block can be open at a time.
Status SevenZipWriter::begin_encoded_file(const std::string& name) {
    Impl& w = *impl_;
    if (w.broken || w.closed || w.block_open)
        return fail("Encode entry:" + name + ": the archive can no longer be written");
    w.block_aes.reset();
    if (w.key) {
        auto enc = SevenZipAesEncryptor::create(*w.key);
        if (!enc) return fail("Encode entry:" + name + ": " + enc.message());
        w.block_aes = std::move(*enc);
    }
    w.block_open = true;
    w.block_lzma2_size = 0;
    return {};
}

// Bytes go to the archive through the block's encryptor as they arrive. A failure marks the writer
// broken, since part of the block may already be in the file.
Status SevenZipWriter::write_encoded(const unsigned char* data, std::size_t n) {
    Impl& w = *impl_;
    if (w.broken || w.closed || !w.block_open) return fail("no encoded block is open");
    w.block_lzma2_size += n;
    auto st = w.block_sink(w.block_aes.get())(data, n);
    if (!st) {
        w.broken = true;
        return st;
    }
    return {};
}

// Closes the block with the caller's unpack size and CRC. The encryptor is moved out first so it
// is released on every return. An unpack size of 0 drops whatever was written for the block and
// records an entry without data. Otherwise the encryptor is finished and the entry takes its
// pack_size from the archive position.
Status SevenZipWriter::end_encoded_file(const std::string& name, const SevenZipTimes& times,
                                        std::uint64_t unpack_size, std::uint32_t crc,
                                        const SevenZipItem& item) {
    Impl& w = *impl_;
    auto reason = [&name](const std::string& err) {
        return fail("Encode entry:" + name + ": " + err);
    };
    if (w.broken || w.closed || !w.block_open)
        return reason("the archive can no longer be written");
    w.block_open = false;
    std::unique_ptr<SevenZipAesEncryptor> aes = std::move(w.block_aes);
    SevenZipEntry e;
    e.name = name;
    e.times = times;
    w.describe(e, item);
    if (unpack_size == 0) {
        // An empty file is an entry without data (see the header comment).
        auto cut = w.out.cut_back(w.good_end);
        if (!cut) {
            w.broken = true;
            return reason(cut.message());
        }
        w.entries.push_back(std::move(e));
        return {};
    }
    if (aes) {
        auto st = aes->finish(w.block_sink(nullptr));
        if (!st) {
            w.broken = true;
            return reason(st.message());
        }
        e.aes_properties = aes->properties();
        e.lzma2_size = w.block_lzma2_size;
    }
    e.has_stream = true;
    e.unpack_size = unpack_size;
    e.pack_size = w.out.position() - w.good_end;
    e.crc = crc;
    w.entries.push_back(std::move(e));
    w.good_end = w.out.position();
    return {};
}

void SevenZipWriter::add_empty_file(const std::string& name, const SevenZipTimes& times,
                                    const SevenZipItem& item) {
    SevenZipEntry e;
    e.name = name;
    e.times = times;
    e.attributes = item.attributes;
    impl_->entries.push_back(std::move(e));
}

// Copies a folder from another 7z file without recompressing it. For each packed stream k,
// pack_sizes[k] bytes at offsets[k] of the descriptor source are read in 4 MiB parts and appended.
// The first file's entry shares the folder description and the rest are marked as continuing it,
// so sevenz_build_header writes the record as it was. step receives each part's byte count and
// cancels the copy by returning false.
Status SevenZipWriter::add_raw_folder(const SevenZipRawFolder& folder,
                                      const std::vector<SevenZipRawFile>& files, int source,
                                      const std::vector<std::uint64_t>& offsets,
                                      const std::function<bool(std::uint64_t)>& step) {
    Impl& w = *impl_;
    if (w.broken || w.closed || w.block_open) return fail("the archive can no longer be written");
    if (files.empty() || offsets.size() != folder.pack_sizes.size() || folder.record.empty() ||
        folder.unpack_sizes.empty())
        return fail("a copied block needs its files and one offset per packed stream");
    constexpr std::size_t kCopyPiece = 4u << 20;
    std::vector<unsigned char> buf;
    auto failed = [&](Error e) -> Status {
        // What was copied of the block goes; the archive stays writable
        // unless cutting it back fails.
        if (!w.out.cut_back(w.good_end)) w.broken = true;
        return e;
    };
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        std::uint64_t at = offsets[k];
        std::uint64_t left = folder.pack_sizes[k];
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyPiece));
            if (buf.size() < want) buf.resize(want);
            std::size_t got = 0;
            while (got < want) {
                ssize_t n =
                    ::pread(source, buf.data() + got, want - got, static_cast<off_t>(at + got));
                // EINTR retries the read; a 0 return before all wanted bytes arrive means the
                // source ended early.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return failed(system_failure(errno));
                if (n == 0) return failed(fail(ErrorCode::Truncated));
                got += static_cast<std::size_t>(n);
            }
            // A failed archive write marks the writer broken without cutting back; finish or the
            // destructor cut back to good_end later.
            auto st = w.out.write(buf.data(), want);
            if (!st) {
                w.broken = true;
                return st;
            }
            at += want;
            left -= want;
            if (step && !step(want)) return failed(cancelled());
        }
    }
    auto raw = std::make_shared<const SevenZipRawFolder>(folder);
    bool first = true;
    for (const auto& f : files) {
        SevenZipEntry e;
        e.name = f.name;
        e.times = f.times;
        e.attributes = f.attributes;
        e.has_stream = true;
        e.unpack_size = f.size;
        // Files without a stored CRC get 0 with has_crc false, so the header's CRC bit vector
        // leaves them out.
        e.crc = f.crc.value_or(0);
        e.has_crc = f.crc.has_value();
        e.continues_folder = !first;
        if (first) e.raw = raw;
        first = false;
        w.entries.push_back(std::move(e));
    }
    w.good_end = w.out.position();
    return {};
}

// ---- Solid blocks ----

namespace {

// A file opened for packing. Anything that is not a regular file (a pipe or a
// device put where a file was listed) gives no data: reading it could block
// forever or never end.
Result<File> open_source(const std::string& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO with no writer. For anything that is not a
    // regular file the descriptor is closed, which callers see as is_open() being false.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return system_failure(errno, path);
    File f(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return system_failure(errno, path);
    if (!S_ISREG(st.st_mode)) f.close();
    return f;
}

// Up to n bytes at `offset`, fewer only at the end of the file; the errno of
// a failure.
Result<std::size_t> read_source(const File& file, unsigned char* buf, std::size_t n,
                                std::uint64_t offset, const std::string& path) {
    // pread may return fewer bytes than asked, so it is repeated. A 0 return means end of file,
    // which is the only case that gives a short count; EINTR retries.
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(file.fd(), buf + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return system_failure(errno, path);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// The read size for planning and packing from disk, and the size of each worker's buffer.
constexpr std::size_t kSolidRead = 256 << 10;
// Files of at least this size that share their size with another are read
// once more before packing, to find copies (see sevenz_solid.h).
constexpr std::uint64_t kCopyMinSize = 1024;

// What a piece's encoding made.
struct PieceOutput {
    // Filled by one worker and moved to the writing thread under the mutex, with done marking it
    // ready. crc and size have one slot per segment of the piece, in order; a set error makes
    // add_solid fail.
    std::vector<unsigned char> packed;
    std::vector<std::uint32_t> crc;   // per segment
    std::vector<std::uint64_t> size;  // per segment, as read
    std::optional<Error> error;
    bool done = false;
};

// Shared between the encoding threads and the writing one.
struct SolidProgress {
    // bytes and files are atomics that workers bump without locking; the current name is a string,
    // so it sits behind the mutex.
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> files{0};
    std::mutex mutex;
    std::string current;
    void enter(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        current = name;
    }
    std::string now() {
        std::lock_guard<std::mutex> lock(mutex);
        return current;
    }
};

// One per thread, reused across that thread's pieces so the encoder's allocations and the read
// buffer are kept.
struct PieceWorker {
    Lzma2BlockEncoder encoder;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kSolidRead);
};

// Encodes one piece into memory. The encoder starts with a dictionary sized to the piece. Each
// segment is then read from the file's in-memory data or from its path at f.offset + seg.offset,
// with a CRC-32 and byte count kept per segment. A file that shrank gives a short segment, and one
// that is not regular gives an empty one. Cancellation is checked before each disk read.
void encode_piece(PieceWorker& w, const SevenZipSolidPlan& plan, std::size_t index,
                  bool last_in_folder, bool x86, const SevenZipLevel& level,
                  const std::vector<SevenZipSolidFile>& files, const CancelFlag& cancel,
                  SolidProgress& progress, const std::function<void()>& tick, PieceOutput& out) {
    const SevenZipSolidPlan::Piece& piece = plan.pieces[index];
    // Room for the worst case up front: pages are only used as they are
    // written, and the buffer is never copied to grow.
    out.packed.reserve(static_cast<std::size_t>(piece.bytes + piece.bytes / 16 + 4096));
    auto sink = [&out](const unsigned char* d, std::size_t n) -> Status {
        out.packed.insert(out.packed.end(), d, d + n);
        return {};
    };
    auto st = w.encoder.start(piece.bytes, level, x86);
    if (!st) {
        out.error = std::move(st).error();
        return;
    }
    for (const auto& seg : piece.segments) {
        const SevenZipSolidFile& f = files[seg.file];
        progress.enter(f.name);
        std::uint32_t crc = 0;
        std::uint64_t got_total = 0;
        if (f.data) {
            const std::string& d = *f.data;
            // In-memory data shorter than the planned range is clipped, not read past; a segment
            // starting beyond the data gets 0 bytes.
            const std::uint64_t from = std::min<std::uint64_t>(seg.offset, d.size());
            const std::uint64_t n = std::min<std::uint64_t>(seg.length, d.size() - from);
            const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + from;
            crc = lzma_crc32(p, n, 0);
            st = w.encoder.feed(p, n, sink);
            got_total = n;
            progress.bytes += n;
        } else {
            auto opened = open_source(f.path);
            if (!opened) {
                out.error = std::move(opened).error().with_entry(f.name);
                return;
            }
            File file = std::move(*opened);
            // A closed File (not a regular file) ends the loop at once and gives a 0-byte segment.
            while (st && file.is_open() && got_total < seg.length) {
                if (cancel.is_set()) {
                    out.error = cancelled();
                    return;
                }
                const auto want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(w.buffer.size(), seg.length - got_total));
                auto got = read_source(file, w.buffer.data(), want,
                                       f.offset + seg.offset + got_total, f.path);
                if (!got) {
                    out.error = std::move(got).error().with_entry(f.name);
                    return;
                }
                if (*got == 0) break;  // the file shrank
                crc = lzma_crc32(w.buffer.data(), *got, crc);
                st = w.encoder.feed(w.buffer.data(), *got, sink);
                got_total += *got;
                progress.bytes += *got;
                if (tick) tick();
            }
        }
        if (!st) {
            out.error = std::move(st).error().with_entry(f.name);
            return;
        }
        out.crc.push_back(crc);
        out.size.push_back(got_total);
        if (seg.ends_file) progress.files += 1;
    }
    st = w.encoder.finish(sink);
    if (!st) {
        out.error = std::move(st).error();
        return;
    }
    // Pieces are joined without the end marker of all but the block's last.
    if (!last_in_folder && !out.packed.empty() && out.packed.back() == 0) out.packed.pop_back();
}

}  // namespace

// Packs many files in solid blocks. A planning pass reads what the plan needs: the CRC-64 of files
// that share a size, and at preset 9 the first bytes for x86 detection. sevenz_plan_solid then
// lays out folders and pieces, worker threads encode the pieces, and this thread writes them in
// order one folder at a time. Each folder's entries are built from the per-segment CRCs and sizes.
// Entries join w.entries only when their folder is complete, so a failure mid-folder leaves no
// entry pointing at data the cut-back removes.
Status SevenZipWriter::add_solid(const std::vector<SevenZipSolidFile>& files,
                                 const SevenZipSolidOptions& options) {
    Impl& w = *impl_;
    if (w.broken || w.closed || w.block_open) return fail("the archive can no longer be written");
    const SevenZipLevel level = [&] {
        SevenZipLevel l = sevenz_level(w.settings.preset);
        // A non-zero solid_block setting replaces the level's block bound.
        if (w.settings.solid_block > 0) l.block = w.settings.solid_block;
        return l;
    }();
    const CancelFlag& cancel = options.cancel;
    SolidProgress progress;
    auto report = [&] {
        if (options.progress) options.progress(progress.now(), progress.bytes, progress.files);
    };

    // What the plan needs: sizes, copies, executables.
    std::vector<SevenZipPlanFile> planned(files.size());
    std::map<std::uint64_t, unsigned> same_size;
    // Only files read from disk and at least kCopyMinSize bytes long count toward same-size
    // groups; in-memory data is never hashed here.
    for (const auto& f : files)
        if (!f.data && f.size >= kCopyMinSize) same_size[f.size] += 1;
    {
        std::vector<unsigned char> buf(kSolidRead);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const SevenZipSolidFile& f = files[i];
            SevenZipPlanFile& p = planned[i];
            p.name = f.name.c_str();
            // In-memory data is planned at its real length when that is shorter than the stated
            // size.
            p.size = f.data ? std::min<std::uint64_t>(f.size, f.data->size()) : f.size;
            if (p.size == 0 || f.data) continue;
            const bool copies = f.size >= kCopyMinSize && same_size[f.size] > 1;
            const bool head = w.settings.preset >= 9;
            // A file is read here only if it has a same-size partner or the preset is 9. At 9
            // without a partner, only the first chunk is read for the x86 check.
            if (!copies && !head) continue;
            if (cancel.is_set()) return cancelled();
            auto opened = open_source(f.path);
            if (!opened) return std::move(opened).error().with_entry(f.name);
            if (!opened->is_open()) continue;
            std::uint64_t done = 0, crc = 0;
            while (done < f.size) {
                auto want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), f.size - done));
                auto got = read_source(*opened, buf.data(), want, f.offset + done, f.path);
                if (!got || *got == 0) break;  // found again when packing
                if (done == 0 && head) p.x86 = sevenz_is_x86_code(buf.data(), *got);
                if (!copies) break;
                crc = lzma_crc64(buf.data(), *got, crc);
                done += *got;
            }
            // Only a file read to its full size gets a key, so a short read leaves 0 and the file
            // is never matched as a copy. Setting the low bit keeps 0 free to mean "not computed"
            // and still lets equal CRC-64 values match.
            if (copies && done == f.size) p.content = crc | 1;  // never 0
        }
    }
    const SevenZipSolidPlan plan = sevenz_plan_solid(planned, level.block);

    // Entries without data first, in the order given.
    std::vector<SevenZipEntry> empties;
    // Files with nothing to plan become entries without data; they join the archive with the first
    // folder that completes.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (planned[i].size != 0) continue;
        SevenZipEntry e;
        e.name = files[i].name;
        e.times = files[i].times;
        e.attributes = files[i].attributes;
        empties.push_back(std::move(e));
    }

    // Which folder each piece belongs to, and whether it ends it.
    std::vector<std::size_t> folder_of(plan.pieces.size());
    // Example: folders of 1 and 3 pieces starting at 0 and 1 give folder_of 0, 1, 1, 1, and
    // last_in_folder is true for pieces 0 and 3.
    for (std::size_t f = 0; f < plan.folders.size(); ++f)
        for (std::size_t k = 0; k < plan.folders[f].pieces; ++k)
            folder_of[plan.folders[f].first_piece + k] = f;
    auto last_in_folder = [&](std::size_t p) {
        const auto& folder = plan.folders[folder_of[p]];
        return p + 1 == folder.first_piece + folder.pieces;
    };

    // The encoding threads take pieces in order, at most `window` ahead of the
    // one being written, so what waits in memory stays bounded.
    std::vector<PieceOutput> outputs(plan.pieces.size());
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next_to_take = 0;
    std::size_t next_to_write = 0;
    bool stopping = false;
    // threads is capped by the piece count. Below 2, including 0, no thread is started and take
    // encodes each piece on this thread.
    const unsigned threads =
        static_cast<unsigned>(std::min<std::size_t>(options.threads, plan.pieces.size()));
    // Example: with 2 threads, pieces 0 and 1 can be taken at once, but piece 2 waits until the
    // writer has taken piece 0, which moves next_to_write to 1.
    const std::size_t window = threads;
    std::vector<std::thread> workers;
    auto work = [&] {
        PieceWorker worker;
        for (;;) {
            std::size_t p;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Workers leave only through stopping, which Joiner sets; once every piece is
                // taken they sleep here until then.
                changed.wait(lock, [&] {
                    return stopping || (next_to_take < plan.pieces.size() &&
                                        next_to_take < next_to_write + window);
                });
                if (stopping) return;
                p = next_to_take++;
            }
            PieceOutput out;
            // Encoding runs outside the lock; only the hand-over below takes it.
            encode_piece(worker, plan, p, last_in_folder(p), plan.folders[folder_of[p]].x86, level,
                         files, cancel, progress, nullptr, out);
            {
                std::lock_guard<std::mutex> lock(mutex);
                out.done = true;
                outputs[p] = std::move(out);
            }
            changed.notify_all();
        }
    };
    // Its destructor runs on every return from add_solid, after the loop or on an error. It sets
    // stopping, wakes the workers and joins them, so no thread outlives the locals it references.
    // It exists before the threads start, so a throw while starting them still joins those already
    // running. A worker mid-piece finishes that piece first unless cancel is set.
    struct Joiner {
        std::vector<std::thread>& threads;
        std::mutex& mutex;
        bool& stopping;
        std::condition_variable& changed;
        ~Joiner() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopping = true;
            }
            changed.notify_all();
            for (auto& t : threads) t.join();
        }
    } joiner{workers, mutex, stopping, changed};
    std::unique_ptr<PieceWorker> inline_worker;
    if (threads >= 2) {
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work);
    } else {
        inline_worker = std::make_unique<PieceWorker>();
    }
    auto tick_time = std::chrono::steady_clock::now();
    // On the single-thread path, progress is reported from inside encode_piece at most every 100
    // ms; with threads, take reports while it waits.
    const std::function<void()> tick = [&] {
        auto now = std::chrono::steady_clock::now();
        if (now - tick_time < std::chrono::milliseconds(100)) return;
        tick_time = now;
        report();
    };

    // Waits for piece p (or encodes it here with one thread).
    auto take = [&](std::size_t p) -> PieceOutput {
        // With threads, take waits for piece p and wakes every 100 ms to report progress with the
        // lock released. It then moves the piece out and advances next_to_write, letting workers
        // take one piece further.
        if (inline_worker) {
            PieceOutput out;
            encode_piece(*inline_worker, plan, p, last_in_folder(p), plan.folders[folder_of[p]].x86,
                         level, files, cancel, progress, tick, out);
            return out;
        }
        std::unique_lock<std::mutex> lock(mutex);
        while (!outputs[p].done) {
            changed.wait_for(lock, std::chrono::milliseconds(100));
            lock.unlock();
            report();
            lock.lock();
        }
        PieceOutput out = std::move(outputs[p]);
        next_to_write = p + 1;
        lock.unlock();
        changed.notify_all();
        return out;
    };

    auto failed = [&](Error e) -> Status {
        w.broken = true;
        return e;
    };
    // Caps each folder's dictionary byte. A small folder announces the power of two that covers
    // it, as dict_for picks, and never more than the level's dictionary.
    const unsigned char dict_prop_max = dict_prop_for(level.dict);
    std::vector<SevenZipEntry> added;
    for (const auto& folder : plan.folders) {
        // Each folder gets its own encryptor, which is finished only if the folder ends up with
        // data.
        std::unique_ptr<SevenZipAesEncryptor> aes;
        if (w.key) {
            auto enc = SevenZipAesEncryptor::create(*w.key);
            if (!enc) return failed(std::move(enc).error());
            aes = std::move(*enc);
        }
        auto sink = w.block_sink(aes.get());
        std::uint64_t lzma2_size = 0;
        // The folder's files in order, with their CRC and size as read.
        std::vector<SevenZipEntry> entries;
        for (std::size_t k = 0; k < folder.pieces; ++k) {
            const std::size_t p = folder.first_piece + k;
            // Pieces are written as they arrive, so a later failure leaves earlier pieces of the
            // folder in the file until it is cut back.
            PieceOutput out = take(p);
            if (out.error) return failed(std::move(*out.error));
            if (cancel.is_set()) return failed(cancelled());
            lzma2_size += out.packed.size();
            auto st = sink(out.packed.data(), out.packed.size());
            if (!st) return failed(std::move(st).error());
            const auto& segs = plan.pieces[p].segments;
            for (std::size_t s = 0; s < segs.size(); ++s) {
                const SevenZipSolidFile& f = files[segs[s].file];
                // A segment at offset 0 starts a file, and a later segment extends the last entry.
                // crc32_combine merges the running CRC with the segment's given the segment's
                // length, so CRCs of a 10 MiB part and a 6 MiB part become the CRC of the 16 MiB
                // file.
                if (segs[s].offset == 0) {
                    SevenZipEntry e;
                    e.name = f.name;
                    e.times = f.times;
                    e.attributes = f.attributes;
                    e.crc = out.crc[s];
                    e.unpack_size = out.size[s];
                    entries.push_back(std::move(e));
                } else {
                    SevenZipEntry& e = entries.back();
                    e.crc = static_cast<std::uint32_t>(
                        crc32_combine(e.crc, out.crc[s], static_cast<z_off_t>(out.size[s])));
                    e.unpack_size += out.size[s];
                }
            }
        }
        std::uint64_t unpack = 0;
        for (const auto& e : entries) unpack += e.unpack_size;
        if (unpack == 0) {
            // Every file of the block shrank to nothing: no empty block.
            auto cut = w.out.cut_back(w.good_end);
            if (!cut) return failed(std::move(cut).error());
            for (auto& e : entries) added.push_back(std::move(e));
            continue;
        }
        if (aes) {
            auto st = aes->finish(w.block_sink(nullptr));
            if (!st) return failed(std::move(st).error());
        }
        bool first = true;
        for (auto& e : entries) {
            // A file that shrank to nothing inside a folder that has data gets no stream. The
            // folder's first file with data carries the coder description.
            if (e.unpack_size == 0) {
                added.push_back(std::move(e));  // an empty file, no data
                continue;
            }
            e.has_stream = true;
            e.continues_folder = !first;
            if (first) {
                e.bcj = folder.x86;
                // Example at the normal level (16 MiB dictionary): a folder of 3 MiB announces 4
                // MiB (byte 20), and one of 100 MiB announces 16 MiB (byte 24).
                e.dict_prop = std::min(dict_prop_max, dict_prop_for(dict_for(unpack, level.dict)));
                e.pack_size = w.out.position() - w.good_end;
                if (aes) {
                    e.aes_properties = aes->properties();
                    e.lzma2_size = lzma2_size;
                }
            }
            first = false;
            added.push_back(std::move(e));
        }
        // Only now may the header describe this folder. The empties join with the first completed
        // folder, and entries of a folder that was cut back wait in added for the next one.
        w.good_end = w.out.position();
        // The folder is complete: its entries join the archive.
        for (auto& e : empties) w.entries.push_back(std::move(e));
        empties.clear();
        for (auto& e : added) w.entries.push_back(std::move(e));
        added.clear();
        report();
    }
    // Leftover entries are added at the end: those of a run with no completed folder, or of
    // trailing folders that had no data.
    for (auto& e : empties) w.entries.push_back(std::move(e));
    for (auto& e : added) w.entries.push_back(std::move(e));
    report();
    return {};
}

// Closes the archive. The header is built from the entries, packed as raw LZMA, optionally
// encrypted and written after the last folder. A small unencoded kEncodedHeader record then
// describes that packed stream, and the signature header at offset 0 is filled in last to point at
// the record. closed is set first, so finish and the destructor do not retry after a failure here.
Status SevenZipWriter::Impl::write_header() {
    closed = true;
    unsigned char sig[kSignatureHeaderSize] = {};
    std::memcpy(sig, kSignature, sizeof kSignature);
    sig[6] = 0;
    sig[7] = 2;

    if (!entries.empty()) {
        std::vector<unsigned char> raw = sevenz_build_header(entries);
        std::uint32_t raw_crc = lzma_crc32(raw.data(), raw.size(), 0);

        // The header, raw LZMA with its size known (no end marker).
        lzma_options_lzma opt = coder_options(dict_for(raw.size()));
        // ext_flags 0 leaves the end marker out, and ext_size gives the encoder the exact length;
        // the unpack size written below is what tells a reader where to stop.
        opt.ext_flags = 0;
        opt.ext_size_low = static_cast<std::uint32_t>(raw.size());
        opt.ext_size_high =
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(raw.size()) >> 32);
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        // The output buffer allows for input that does not shrink: the raw size plus half of it
        // plus 4 KiB.
        std::vector<unsigned char> packed(raw.size() + raw.size() / 2 + 4096);
        std::size_t packed_size = 0;
        lzma_ret ret = lzma_raw_buffer_encode(filters, nullptr, raw.data(), raw.size(),
                                              packed.data(), &packed_size, packed.size());
        if (ret != LZMA_OK) return fail(lzma_error_text(ret));
        packed.resize(packed_size);

        // The header's packed stream starts here; the record stores this position relative to the
        // end of the signature header.
        std::uint64_t packed_pos = out.position();
        std::unique_ptr<SevenZipAesEncryptor> aes;
        if (key && settings.encrypt_header) {
            auto enc = SevenZipAesEncryptor::create(*key);
            if (!enc) return std::move(enc).error();
            aes = std::move(*enc);
        }
        auto direct = [this](const unsigned char* d, std::size_t n) { return out.write(d, n); };
        Status st;
        if (aes) {
            st = aes->encrypt(packed.data(), packed.size(), direct);
            if (st) st = aes->finish(direct);
        } else {
            st = out.write(packed.data(), packed.size());
        }
        if (!st) return st;
        const std::uint64_t stored_size = out.position() - packed_pos;

        std::vector<unsigned char> enc;
        enc.push_back(kEncodedHeader);
        enc.push_back(kPackInfo);
        sevenz_put_number(enc, packed_pos - kSignatureHeaderSize);
        sevenz_put_number(enc, 1);
        enc.push_back(kSize);
        sevenz_put_number(enc, stored_size);
        enc.push_back(kEnd);
        enc.push_back(kUnpackInfo);
        enc.push_back(kFolder);
        sevenz_put_number(enc, 1);
        enc.push_back(0);
        std::vector<unsigned char> lzma_props;
        // LZMA's properties byte from lc, lp and pb. With coder_options' 3, 0 and 2 it is (2 × 5 +
        // 0) × 9 + 3 = 93, followed by the announced dictionary size as 4 bytes.
        lzma_props.push_back(static_cast<unsigned char>((opt.pb * 5 + opt.lp) * 9 + opt.lc));
        put_u32(lzma_props, kSevenZipDictSize);
        std::vector<CoderDesc> coders{{{kLzmaId, kLzmaId + 3}, lzma_props}};
        if (aes) coders.push_back({{kSevenZipAesId, kSevenZipAesId + 4}, aes->properties()});
        put_folder(enc, coders);
        enc.push_back(kCodersUnpackSize);
        sevenz_put_number(enc, raw.size());
        // With AES, the second unpack size is AES's output, which is the packed LZMA stream.
        if (aes) sevenz_put_number(enc, packed.size());
        enc.push_back(kCrc);
        // One CRC, always present, over the unencoded header.
        enc.push_back(1);
        put_u32(enc, raw_crc);
        enc.push_back(kEnd);
        enc.push_back(kEnd);

        std::uint64_t header_pos = out.position();
        st = out.write(enc.data(), enc.size());
        if (st) st = out.flush();
        if (!st) return st;
        // Offsets 12, 20 and 28 hold the record's position after the signature header, its size
        // and its CRC-32. Offset 8 holds the CRC-32 of those 20 bytes.
        put_u64_at(sig + 12, header_pos - kSignatureHeaderSize);
        put_u64_at(sig + 20, enc.size());
        put_u32_at(sig + 28, lzma_crc32(enc.data(), enc.size(), 0));
    } else {
        // No entries: an empty archive has no header at all.
        auto st = out.flush();
        if (!st) return st;
    }
    // Without entries the three fields stay zero, and this CRC covers those zeros.
    put_u32_at(sig + 8, lzma_crc32(sig + 12, 20, 0));
    // Overwrites the 32 reserved bytes at offset 0 once everything after them is flushed.
    auto st = out.patch(0, sig, sizeof sig);
    if (!st) return st;
    out.close();
    return {};
}

// Ends the archive once. An open encoded block or an earlier failure first cuts the file back to
// the last complete folder. If that cut fails, the writer is marked closed and no header is
// written. Otherwise the output is closed after write_header, whatever it returned.
Status SevenZipWriter::finish() {
    if (impl_->closed) return fail("the archive is already closed");
    if (impl_->block_open) impl_->broken = true;
    if (impl_->broken) {
        auto st = impl_->out.cut_back(impl_->good_end);
        if (!st) {
            impl_->closed = true;
            return st;
        }
    }
    auto st = impl_->write_header();
    impl_->out.close();
    return st;
}

}  // namespace sorvik
