/*
 * Finds the volumes of a RAR set and reads the header flags of one file by walking its blocks from
 * just after the signature. read_volume_flags picks the RAR 4 or RAR 5 walker by the leading
 * bytes. Each walker advances block by block using the sizes in each header. It stops at the first
 * block it cannot read, at an encrypted-headers marker or at the end block. rar4_file_checks
 * reuses the RAR 4 walker to collect file-header CRCs, and volume_paths asks read_volume_flags
 * whether the first file is a volume before probing for sibling names on disk in numbered order.
 */
#include "engine/rar/rar_volumes.h"

#include <cstdint>
#include <cstring>

#include "engine/common/fs.h"

namespace sorvik::rar {

namespace {

constexpr unsigned char kRar4Signature[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr unsigned char kRar5Signature[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};

// Little-endian 16-bit value: bytes 0x34 0x12 give 0x1234. le32 does the same over four bytes,
// widened to 64 bits so the high pack size can be shifted by 32.
std::uint32_t le16(const unsigned char* p) {
    return p[0] | (p[1] << 8);
}
std::uint64_t le32(const unsigned char* p) {
    return static_cast<std::uint64_t>(p[0]) | (static_cast<std::uint64_t>(p[1]) << 8) |
           (static_cast<std::uint64_t>(p[2]) << 16) | (static_cast<std::uint64_t>(p[3]) << 24);
}

// RAR 4: blocks of HEAD_CRC(2) HEAD_TYPE(1) HEAD_FLAGS(2) HEAD_SIZE(2), then
// the block's data: PACK_SIZE (and HIGH_PACK_SIZE) for file blocks, ADD_SIZE
// for other long blocks.
void walk_rar4(File& f, std::uint64_t file_size, VolumeFlags& flags,
               std::vector<Rar4FileCheck>* files = nullptr) {
    // Each read takes up to 36 bytes at the block start, enough for every field used here (the
    // high size ends at offset 36). A short read near the end of the file is accepted as long as
    // the fields this block needs arrived. A block spans HEAD_SIZE plus its data size, so pos
    // lands on the next block header.
    std::uint64_t pos = sizeof kRar4Signature;
    unsigned char h[36];
    while (pos + 7 <= file_size) {
        auto got = f.read_full_at(h, sizeof h, pos);
        if (!got || *got < 7) return;
        const unsigned type = h[2];
        const std::uint32_t bflags = le16(h + 3);
        const std::uint32_t size = le16(h + 5);
        // A header smaller than its fixed seven bytes could not move pos forward, so the walk
        // stops.
        if (size < 7) return;
        std::uint64_t data = 0;
        if (type == 0x74 || type == 0x7A) {
            if (*got < 11) return;
            data = le32(h + 7);
            // Only type 0x74 blocks are recorded: byte 25 is compared with the stored method, and
            // bytes 16 to 19 give the CRC.
            if (type == 0x74 && files) {
                if (*got < 27) return;
                files->push_back(
                    Rar4FileCheck{h[25] == 0x30, static_cast<std::uint32_t>(le32(h + 16))});
            }
            // With flag 0x100 the data size gets a high 32-bit half: low 0x10 and high 0x1 give
            // 0x100000010.
            if ((bflags & 0x100) != 0) {
                if (*got < 36) return;
                data |= le32(h + 32) << 32;
            }
        } else if ((bflags & 0x8000) != 0) {
            if (*got < 11) return;
            data = le32(h + 7);
        }
        if (type == 0x73) {
            flags.is_volume = (bflags & 0x0001) != 0;
            // Once flag 0x0080 is seen, the following headers are not walked, so the walk ends
            // here.
            if ((bflags & 0x0080) != 0) {
                flags.encrypted_headers = true;
                return;
            }
        } else if (type == 0x7B) {
            // This block ends the walk; nothing after it is read.
            flags.next_volume = (bflags & 0x0001) != 0;
            return;
        }
        pos += size + data;
    }
}

// Reads a little-endian base-128 integer: each byte gives 7 bits and a set high bit means another
// byte follows, so 0x81 0x01 gives 1 + (1 << 7) = 129. At most ten bytes are taken. Running out of
// bytes or of input returns false.
bool read_vint(const unsigned char* p, std::size_t n, std::size_t& at, std::uint64_t& out) {
    out = 0;
    for (unsigned shift = 0; shift < 70 && at < n; shift += 7) {
        const unsigned char b = p[at++];
        out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

// RAR 5: blocks of CRC32(4), header size, type, flags, [extra size],
// [data size], type-specific fields; sizes are variable-length integers.
void walk_rar5(File& f, std::uint64_t file_size, VolumeFlags& flags) {
    // head_size counts the bytes after its own vint, so the next block starts at pos + body +
    // head_size + data, where body is 4 for the CRC plus the vint's length. A one-byte vint of 10
    // with no data moves pos by 15. The extra-area size is read only to reach the type-specific
    // fields, since that area lies inside head_size.
    std::uint64_t pos = sizeof kRar5Signature;
    unsigned char h[64];
    while (pos + 6 <= file_size) {
        auto got = f.read_full_at(h, sizeof h, pos);
        if (!got || *got < 6) return;
        std::size_t at = 4;
        std::uint64_t head_size = 0, type = 0, bflags = 0, extra = 0, data = 0;
        if (!read_vint(h, *got, at, head_size)) return;
        const std::size_t body = at;
        if (!read_vint(h, *got, at, type) || !read_vint(h, *got, at, bflags)) return;
        if ((bflags & 0x1) != 0 && !read_vint(h, *got, at, extra)) return;
        if ((bflags & 0x2) != 0 && !read_vint(h, *got, at, data)) return;
        // Sizes past 2 MiB stop the walk rather than jumping far ahead.
        if (head_size == 0 || head_size > (1u << 21)) return;
        std::uint64_t value = 0;
        if (type == 1) {
            if (!read_vint(h, *got, at, value)) return;
            flags.is_volume = (value & 0x1) != 0;
        } else if (type == 4) {
            flags.encrypted_headers = true;
            return;
        } else if (type == 5) {
            if (read_vint(h, *got, at, value)) flags.next_volume = (value & 0x1) != 0;
            return;
        }
        const std::uint64_t next = pos + body + head_size + data;
        // Stops when the sum wraps around 64 bits.
        if (next <= pos) return;
        pos = next;
    }
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only s is lowered, so suffix must be given in lower case.
bool ends_with_nocase(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (lower(s[s.size() - n + i]) != suffix[i]) return false;
    return true;
}

// "name.part07.rar": the position and width of the number, or false.
bool part_number(const std::string& name, std::size_t& start, std::size_t& width) {
    // For "a.part07.rar", end is 8 and the digit run "07" starts at 6. The five bytes before it
    // are ".part", so start is 6 and width is 2. No digits, or fewer than five bytes before them,
    // return false.
    if (!ends_with_nocase(name, ".rar")) return false;
    std::size_t end = name.size() - 4;
    std::size_t b = end;
    while (b > 0 && name[b - 1] >= '0' && name[b - 1] <= '9') --b;
    if (b == end || b < 5) return false;
    const std::string part = name.substr(b - 5, 5);
    if (!ends_with_nocase(part, ".part")) return false;
    start = b;
    width = end - b;
    return true;
}

}  // namespace

VolumeFlags read_volume_flags(const std::string& path) {
    VolumeFlags flags;
    auto f = File::open_read(path);
    if (!f) return flags;
    auto size = f->size();
    if (!size) return flags;
    unsigned char sig[8] = {};
    auto got = f->read_full_at(sig, sizeof sig, 0);
    if (!got) return flags;
    if (*got >= sizeof kRar5Signature && std::memcmp(sig, kRar5Signature, 8) == 0)
        walk_rar5(*f, *size, flags);
    else if (*got >= sizeof kRar4Signature && std::memcmp(sig, kRar4Signature, 7) == 0)
        walk_rar4(*f, *size, flags);
    return flags;
}

std::vector<Rar4FileCheck> rar4_file_checks(const std::string& path) {
    std::vector<Rar4FileCheck> files;
    VolumeFlags flags;
    auto f = File::open_read(path);
    if (!f) return files;
    auto size = f->size();
    unsigned char sig[7] = {};
    auto got = f->read_full_at(sig, sizeof sig, 0);
    if (!size || !got || *got < 7 || std::memcmp(sig, kRar4Signature, 7) != 0) return files;
    walk_rar4(*f, *size, flags, &files);
    if (flags.encrypted_headers) files.clear();
    return files;
}

// A file that is not a volume, or cannot be read, comes back alone.
std::vector<std::string> volume_paths(const std::string& first) {
    std::vector<std::string> paths{first};
    if (!read_volume_flags(first).is_volume) return paths;
    const std::string dir = parent_path(first);
    const std::string name = file_name(first);
    auto beside = [&](const std::string& n) { return dir.empty() ? n : join_path(dir, n); };

    std::size_t start = 0, width = 0;
    if (part_number(name, start, width)) {
        // Each next number is zero-padded to the first one's width but may grow past it: part07 is
        // followed by part08, and part9 by part10.
        unsigned long long number = std::stoull(name.substr(start, width));
        const std::string head = name.substr(0, start);
        const std::string tail = name.substr(start + width);
        for (;;) {
            std::string digits = std::to_string(++number);
            if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
            std::string next = beside(head + digits + tail);
            if (!path_exists(next)) break;
            paths.push_back(std::move(next));
        }
        // When no partN sibling exists, the old naming is tried as well.
        if (paths.size() > 1) return paths;
    }
    if (!ends_with_nocase(name, ".rar")) return paths;
    // Old naming: name.rar, name.r00 ... name.r99, name.s00 ...
    const std::string base = name.substr(0, name.size() - 3);
    const bool upper = name.back() == 'R';
    for (char letter = 'r'; letter <= 'z'; ++letter) {
        for (int i = 0; i < 100; ++i) {
            char ext[4] = {static_cast<char>(upper ? letter - 'a' + 'A' : letter),
                           static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10), 0};
            std::string next = beside(base + ext);
            if (!path_exists(next)) return paths;
            paths.push_back(std::move(next));
        }
    }
    return paths;
}

}  // namespace sorvik::rar
