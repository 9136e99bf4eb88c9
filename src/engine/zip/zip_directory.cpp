#include "engine/zip/zip_directory.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/names/entry_names.h"
#include "engine/zip/zip_reader.h"

namespace sorvik::zip {

namespace {

constexpr std::size_t kMaxComment = 65535;
constexpr std::size_t kDirectoryChunk = 4u << 20;  // central directory read size

// Appends the entry's decoded name to the arena, or points at the stored
// bytes when decoding leaves them as they are (plain ASCII always does).
void add_decoded_name(std::string& arena, ZipEntry& e, std::string_view stored) {
    const bool ascii = std::all_of(stored.begin(), stored.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        std::string decoded = normalize_entry_name(decode_zip_name(stored));
        if (decoded != stored) {
            e.name_offset = arena.size();
            e.name_length = static_cast<std::uint32_t>(decoded.size());
            arena.append(decoded);
            return;
        }
    }
    e.name_offset = e.stored_name_offset;
    e.name_length = e.stored_name_length;
}

Error invalid(const std::string& what) {
    Error e = fail(ErrorCode::BadHeader);
    e.message = e.detail = what;
    return e;
}
// A split archive's record read as one file: the other parts are needed.
Error split_archive() {
    Error e = fail(ErrorCode::MissingVolume);
    e.message = e.detail = "split (multi-disk) archive";
    return e;
}
Error overlapping(std::string entry) {
    Error e = fail(ErrorCode::OverlappingData);
    e.message = e.detail = "entry data overlaps other data (possible zip bomb)";
    e.entry = std::move(entry);
    return e;
}

// Sequential reader over [begin, end) of the file, keeping at least one
// whole record contiguous in memory.
class ChunkReader {
public:
    ChunkReader(File& file, std::uint64_t begin, std::uint64_t end)
        : file_(file), next_(begin), end_(end) {
        buf_.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, kDirectoryChunk)));
    }

    std::uint64_t remaining() const { return (end_ - next_) + (len_ - pos_); }

    // Makes n bytes available at data(); false when fewer remain.
    Result<bool> ensure(std::size_t n) {
        if (len_ - pos_ >= n) return true;
        if (remaining() < n) return false;
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
        if (buf_.size() < n) buf_.resize(n);
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size() - len_, end_ - next_));
        auto got = file_.read_full_at(buf_.data() + len_, want, next_);
        if (!got) return std::move(got).error();
        if (*got != want) return invalid("central directory is truncated");
        len_ += want;
        next_ += want;
        return true;
    }
    const unsigned char* data() const { return buf_.data() + pos_; }
    void skip(std::size_t n) { pos_ += n; }

private:
    File& file_;
    std::uint64_t next_;
    std::uint64_t end_;
    std::vector<unsigned char> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

struct EndRecords {
    std::uint64_t entries = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;
    std::uint64_t cd_end = 0;  // where the central directory must end
    std::uint32_t disk = 0;    // the disk holding the end record
    std::uint32_t cd_start_disk = 0;
    bool split = false;  // records of a multi-disk archive
    bool zip64 = false;
};

Result<EndRecords> find_end_records(File& file, std::uint64_t file_size) {
    const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(
        file_size, EndOfCentralDir::kSize + kMaxComment + Zip64Locator::kSize));
    std::vector<unsigned char> tail(tail_len);
    const std::uint64_t tail_start = file_size - tail_len;
    auto got = file.read_full_at(tail.data(), tail_len, tail_start);
    if (!got) return std::move(got).error();
    if (*got != tail_len) return invalid("unexpected end of file");

    // The last end record whose comment reaches the end of the file exactly;
    // failing that, the last one found (the file has trailing bytes).
    std::optional<std::size_t> found;
    std::optional<std::size_t> loose;
    for (std::size_t i = tail_len >= EndOfCentralDir::kSize ? tail_len - EndOfCentralDir::kSize + 1
                                                            : 0;
         i-- > 0;) {
        if (get_u32(&tail[i]) != kEndOfCentralDirSig) continue;
        const std::size_t comment = get_u16(&tail[i + 20]);
        if (i + EndOfCentralDir::kSize + comment == tail_len) {
            found = i;
            break;
        }
        if (!loose && i + EndOfCentralDir::kSize + comment <= tail_len) loose = i;
    }
    if (!found) found = loose;
    if (!found) {
        if (tail_len >= 4 && file_size == tail_len && get_u32(tail.data()) == kSplitMarkerSig) {
            return split_archive();
        }
        unsigned char head[4] = {};
        auto h = file.read_full_at(head, 4, 0);
        if (h && *h == 4 && get_u32(head) == kSplitMarkerSig) return split_archive();
        return invalid("missing end of central directory");
    }
    const std::uint64_t eocd_pos = tail_start + *found;
    const EndOfCentralDir eocd = *EndOfCentralDir::parse(&tail[*found]);

    EndRecords r;
    r.entries = eocd.entries_total;
    r.cd_size = eocd.cd_size;
    r.cd_offset = eocd.cd_offset;
    r.cd_end = eocd_pos;

    // A ZIP64 locator right before the end record points to the ZIP64 end record.
    if (*found >= Zip64Locator::kSize) {
        if (auto loc = Zip64Locator::parse(&tail[*found - Zip64Locator::kSize])) {
            if (loc->total_disks > 1 || loc->eocd64_disk != 0) r.split = true;
            const std::uint64_t loc_pos = eocd_pos - Zip64Locator::kSize;
            if (loc_pos < Zip64EndOfCentralDir::kSize)
                return invalid("bad ZIP64 end of central directory");
            // Where the record is said to be, or else right before the locator
            // (the archive has bytes in front of it).
            std::optional<Zip64EndOfCentralDir> e64;
            std::uint64_t e64_pos = 0;
            for (std::uint64_t pos : {loc->eocd64_offset, loc_pos - Zip64EndOfCentralDir::kSize}) {
                if (pos > loc_pos - Zip64EndOfCentralDir::kSize) continue;
                unsigned char rec[Zip64EndOfCentralDir::kSize];
                auto n = file.read_full_at(rec, sizeof rec, pos);
                if (!n) return std::move(n).error();
                if (*n != sizeof rec) continue;
                e64 = Zip64EndOfCentralDir::parse(rec);
                if (e64) {
                    e64_pos = pos;
                    break;
                }
            }
            if (!e64) return invalid("bad ZIP64 end of central directory");
            if (e64->disk_number != 0 || e64->cd_start_disk != 0 ||
                e64->entries_on_disk != e64->entries_total) {
                r.split = true;
            }
            r.disk = e64->disk_number;
            r.cd_start_disk = e64->cd_start_disk;
            r.entries = e64->entries_total;
            r.cd_size = e64->cd_size;
            r.cd_offset = e64->cd_offset;
            r.cd_end = e64_pos;
            r.zip64 = true;
            return r;
        }
    }
    if (eocd.disk_number != 0 || eocd.cd_start_disk != 0 ||
        eocd.entries_on_disk != eocd.entries_total) {
        r.split = true;
    }
    r.disk = eocd.disk_number;
    r.cd_start_disk = eocd.cd_start_disk;
    return r;
}

// Entries whose stored data overlap each other or the central directory
// (the overlapping-entries bomb: many entries on one compressed block), and
// a packed total larger than the file, are refused as unzip refuses them.
// An entry's span is taken from its local header's offset to the end of
// its data with the header's fixed part, the name as the directory gives
// it, and its packed size: never more than it really covers.
Status check_overlaps(const ZipDirectory& dir, std::uint64_t cd_start, std::uint64_t cd_end,
                      std::uint64_t file_size) {
    const auto& es = dir.entries;
    auto packed_total = [&]() -> Status {
        std::uint64_t packed = 0;
        for (const auto& e : es) {
            packed += e.compressed_size;
            if (e.compressed_size > file_size || packed > file_size)
                return overlapping(std::string(dir.name(e)));
        }
        return {};
    };
    auto start = [&](const ZipEntry& e) { return dir.base_offset + e.local_header_offset; };
    auto end = [&](const ZipEntry& e) {
        return start(e) + LocalFileHeader::kSize + e.stored_name_length + e.compressed_size;
    };
    auto hits_directory = [&](const ZipEntry& e) {
        return start(e) < cd_end && end(e) > cd_start && cd_end > cd_start;
    };
    // Most archives list their entries in file order: one pass, nothing
    // allocated. Others are checked through an index sorted by offset.
    bool ordered = true;
    for (std::size_t i = 0; i < es.size(); ++i) {
        if (hits_directory(es[i])) return overlapping(std::string(dir.name(es[i])));
        if (i > 0 && start(es[i]) < start(es[i - 1])) ordered = false;
        if (ordered && i > 0 && start(es[i]) < end(es[i - 1]))
            return overlapping(std::string(dir.name(es[i])));
    }
    if (ordered) return packed_total();
    std::vector<std::uint32_t> order(es.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return start(es[a]) < start(es[b]); });
    for (std::size_t i = 1; i < order.size(); ++i)
        if (start(es[order[i]]) < end(es[order[i - 1]]))
            return overlapping(std::string(dir.name(es[order[i]])));
    return packed_total();
}

}  // namespace

std::optional<std::uint32_t> end_record_disk(File& file) {
    auto size = file.size();
    if (!size || *size < EndOfCentralDir::kSize) return std::nullopt;
    auto end = find_end_records(file, *size);
    if (!end) return std::nullopt;
    return end->disk;
}

Result<ZipDirectory> read_directory(File& file, const std::vector<std::uint64_t>& disk_starts) {
    auto size = file.size();
    if (!size) return std::move(size).error();
    const std::uint64_t file_size = *size;
    if (file_size < EndOfCentralDir::kSize) return invalid("missing end of central directory");

    auto end = find_end_records(file, file_size);
    if (!end) return std::move(end).error();
    EndRecords& r = *end;
    const bool spanned = !disk_starts.empty();
    if (r.split && !spanned) return split_archive();
    if (spanned) {
        // The parts read as one file: offsets count from their own disk.
        if (r.cd_start_disk >= disk_starts.size()) return split_archive();
        r.cd_offset += disk_starts[r.cd_start_disk];
    }

    ZipDirectory dir;
    if (r.cd_size > r.cd_end || r.cd_offset > r.cd_end - r.cd_size) {
        return invalid("central directory lies outside the file");
    }
    // Bytes in front of the archive shift every offset by the same amount.
    const std::uint64_t delta = r.cd_end - r.cd_size - r.cd_offset;
    if (r.cd_size == 0) {
        if (r.entries != 0) return invalid("central directory is missing");
        return dir;
    }
    std::uint64_t cd_start = r.cd_offset;
    if (delta != 0) {
        unsigned char sig[4] = {};
        auto n = file.read_full_at(sig, 4, r.cd_offset);
        if (!n) return std::move(n).error();
        if (*n != 4 || get_u32(sig) != kCentralHeaderSig) {
            cd_start = r.cd_offset + delta;
            dir.base_offset = delta;
        }
    }

    dir.directory_offset = cd_start;
    dir.directory_size = r.cd_size;
    ChunkReader in(file, cd_start, cd_start + r.cd_size);
    const std::uint64_t expected =
        std::min<std::uint64_t>(r.entries, r.cd_size / CentralDirHeader::kSize);
    dir.entries.reserve(static_cast<std::size_t>(expected));
    // The stored names fit in what the headers leave of the directory's
    // size (itself inside the file); pages never written cost nothing.
    dir.names.reserve(static_cast<std::size_t>(r.cd_size - expected * CentralDirHeader::kSize));
    while (in.remaining() > 0) {
        auto ok = in.ensure(CentralDirHeader::kSize);
        if (!ok) return std::move(ok).error();
        if (!*ok) break;  // a few trailing bytes: checked by the count below
        auto h = CentralDirHeader::parse(in.data());
        if (!h) {
            // Records after the last entry (digital signature) end the walk.
            if (!dir.entries.empty() || r.entries == 0) break;
            return invalid("bad central directory header");
        }
        ok = in.ensure(CentralDirHeader::kSize + h->variable_size());
        if (!ok) return std::move(ok).error();
        if (!*ok) return invalid("central directory is truncated");
        const auto* p = in.data() + CentralDirHeader::kSize;
        const std::string_view name(reinterpret_cast<const char*>(p), h->name_length);
        const std::string_view extra(reinterpret_cast<const char*>(p + h->name_length),
                                     h->extra_length);

        ZipEntry e;
        e.stored_name_offset = dir.names.size();
        e.stored_name_length = h->name_length;
        dir.names.append(name);
        e.compressed_size = h->compressed_size;
        e.uncompressed_size = h->uncompressed_size;
        e.local_header_offset = h->local_header_offset;
        e.crc32 = h->crc32;
        e.flags = h->flags;
        e.method = h->method;
        e.dos = DosDateTime{h->mod_date, h->mod_time};
        std::uint32_t disk = h->disk_start;
        const bool want_u = h->uncompressed_size == kZip64Marker32;
        const bool want_c = h->compressed_size == kZip64Marker32;
        const bool want_o = h->local_header_offset == kZip64Marker32;
        const bool want_d = h->disk_start == kZip64Marker16;
        if (want_u || want_c || want_o || want_d) {
            auto field = find_extra(extra, kExtraZip64);
            auto z =
                field ? Zip64Extra::parse(*field, want_u, want_c, want_o, want_d) : std::nullopt;
            if (!z) return invalid("bad ZIP64 extra field");
            if (z->uncompressed_size) e.uncompressed_size = *z->uncompressed_size;
            if (z->compressed_size) e.compressed_size = *z->compressed_size;
            if (z->local_header_offset) e.local_header_offset = *z->local_header_offset;
            if (z->disk_start) disk = *z->disk_start;
        }
        if (spanned) {
            if (disk >= disk_starts.size()) return invalid("entry on a disk the set does not have");
            e.local_header_offset += disk_starts[disk];
        }
        if (e.method == kMethodAes) {
            if (auto field = find_extra(extra, kExtraAes)) e.aes = AesExtra::parse(*field);
        }
        e.external_attributes = h->external_attributes;
        e.version_made_by = h->version_made_by;
        if (auto field = find_extra(extra, kExtraTimestamp); field && !field->empty()) {
            // Flags byte, then the modification time when its bit is set.
            const auto* f = bytes_of(*field);
            if ((f[0] & 1) && field->size() >= 5) {
                e.unix_mtime = static_cast<std::int32_t>(get_u32(f + 1));
                e.has_unix_mtime = true;
            }
        }
        add_decoded_name(dir.names, e, name);
        const std::string_view decoded = dir.name(e);
        const std::uint32_t mode = unix_mode(e);
        e.is_dir = (!decoded.empty() && (decoded.back() == '/' || decoded.back() == '\\')) ||
                   (mode & 0170000) == 0040000 || (mode == 0 && (e.external_attributes & 0x10));
        dir.entries.push_back(e);
        in.skip(CentralDirHeader::kSize + h->variable_size());
    }

    // Archives with more than 65535 entries but no ZIP64 record keep only
    // the low 16 bits of the count.
    const std::uint64_t count = dir.entries.size();
    if (r.zip64 ? count != r.entries : (count & 0xFFFF) != r.entries) {
        return invalid("entry count does not match the central directory");
    }
    if (auto st = check_overlaps(dir, cd_start, cd_start + r.cd_size, file_size); !st)
        dir.refusal = std::move(st).error();
    return dir;
}

std::uint32_t unix_mode(const ZipEntry& entry) {
    const unsigned host = entry.version_made_by >> 8;
    if (host != kHostUnix && host != kHostMacOsX) return 0;
    return entry.external_attributes >> 16;
}

}  // namespace sorvik::zip
