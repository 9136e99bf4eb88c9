// ZIP: entries kept are copied as they are stored, each local header and its
// data (compressed, encrypted, with its data descriptor) in one range; runs of
// neighbouring entries in one kernel copy. Local headers hold no offsets, so
// only a renamed entry's local header is written anew. The central directory
// is rewritten from the original records, each changed only in its offset (and
// its name, for a renamed entry). Added entries are written by the ZIP writer
// into an unnamed file of their own and copied after the kept ones the same
// way; in an archive whose encrypted entries use ZipCrypto they are written
// plain and encrypted with ZipCrypto as they are copied (the ZIP writer
// encrypts with WinZip AES only).
#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>

#include "engine/update/beside_file.h"
#include "engine/update/update_internal.h"
#include "engine/update/update_plan.h"
#include "engine/zip/zip_crypto.h"
#include "engine/zip/zip_directory.h"
#include "engine/zipwrite/zip_writer.h"

namespace sorvik::update {

namespace {

using namespace zip;

constexpr std::uint16_t kExtraUnicodePath = 0x7075;  // Info-ZIP: UTF-8 name beside the stored one
constexpr std::size_t kMaxTail = EndOfCentralDir::kSize + 65535;
constexpr std::uint64_t kZipCryptoHeader = 12;  // random bytes, then the check byte

Error damaged(const std::string& detail, std::string_view entry = {}) {
    return fail(ErrorCode::BadHeader).with_detail(detail).with_entry(std::string(entry));
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

// The extra field without the blocks of the given ids. A block running past
// the end is kept as it is, with what follows it.
std::string filter_extra(std::string_view extra, std::uint16_t drop1, std::uint16_t drop2) {
    std::string out;
    std::size_t pos = 0;
    while (pos + 4 <= extra.size()) {
        const std::uint16_t id = get_u16(bytes_of(extra) + pos);
        const std::size_t len = get_u16(bytes_of(extra) + pos + 2);
        if (pos + 4 + len > extra.size()) break;
        if (id != drop1 && id != drop2) out.append(extra.substr(pos, 4 + len));
        pos += 4 + len;
    }
    out.append(extra.substr(pos));
    return out;
}

// Where one entry lies in the original: its local header and everything up to
// the end of its data descriptor.
struct Extent {
    std::uint64_t start = 0;
    std::uint64_t data = 0;  // first byte after the local header
    std::uint64_t end = 0;
    LocalFileHeader local;
};

struct ZipSource {
    File& file;
    const ZipDirectory& dir;
    std::uint64_t size;
    std::vector<std::uint64_t> starts;  // every entry's local header and the directory, sorted
};

Result<Extent> extent_of(ZipSource& src, const ZipEntry& e) {
    Extent x;
    x.start = src.dir.base_offset + e.local_header_offset;
    const std::string name(src.dir.name(e));
    unsigned char head[LocalFileHeader::kSize];
    auto got = src.file.read_full_at(head, sizeof head, x.start);
    if (!got) return std::move(got).error();
    auto local = *got == sizeof head ? LocalFileHeader::parse(head) : std::nullopt;
    if (!local) return damaged("bad local header", name);
    x.local = *local;
    x.data = x.start + LocalFileHeader::kSize + local->name_length + local->extra_length;
    x.end = x.data + e.compressed_size;
    if (x.end < x.data || x.end > src.dir.directory_offset)
        return damaged("entry runs past the central directory", name);
    if (!(e.flags & kFlagDataDescriptor)) return x;

    // The descriptor: CRC and sizes, with or without its signature, the
    // sizes eight bytes each when the local header has a ZIP64 field.
    bool zip64 = false;
    if (local->extra_length > 0) {
        std::string extra(local->extra_length, '\0');
        auto n = src.file.read_full_at(extra.data(), extra.size(),
                                       x.start + LocalFileHeader::kSize + local->name_length);
        if (!n) return std::move(n).error();
        zip64 = find_extra(extra, kExtraZip64).has_value();
    }
    unsigned char sig[4] = {};
    auto n = src.file.read_full_at(sig, 4, x.end);
    if (!n) return std::move(n).error();
    const std::uint64_t with_sig = (*n == 4 && get_u32(sig) == kDataDescriptorSig) ? 4 : 0;
    const std::uint64_t first = with_sig + (zip64 ? 20 : 12);
    const std::uint64_t other = with_sig + (zip64 ? 12 : 20);
    auto next = std::upper_bound(src.starts.begin(), src.starts.end(), x.start);
    const std::uint64_t bound = next == src.starts.end() ? src.dir.directory_offset : *next;
    // Writers disagree on when the sizes take eight bytes; the next record
    // says which was used.
    std::uint64_t len = first;
    if (x.end + first != bound && x.end + other == bound) len = other;
    if (x.end + len > src.dir.directory_offset)
        return damaged("data descriptor runs past the central directory", name);
    x.end += len;
    return x;
}

// A central record for the entry now at `offset`, from the original record
// `rec`: as it was with the offset changed where that suffices, else laid out
// again (a new name, or a value moving into or out of the ZIP64 field).
Status central_record(std::string& out, std::string_view rec, const ZipEntry& e,
                      std::uint64_t offset, const std::optional<std::string>& new_name,
                      const std::optional<DosDateTime>& time) {
    auto h = CentralDirHeader::parse(bytes_of(rec));
    if (!h) return damaged("bad central directory header");
    if (!new_name && h->local_header_offset != kZip64Marker32 && offset < kZip64Marker32 &&
        h->disk_start != kZip64Marker16) {
        const std::size_t at = out.size();
        out.append(rec);
        auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
        store_u32(p + 42, static_cast<std::uint32_t>(offset));
        if (time) {
            store_u16(p + 12, time->time);
            store_u16(p + 14, time->date);
        }
        return {};
    }
    std::string_view name = rec.substr(CentralDirHeader::kSize, h->name_length);
    const std::string_view extra =
        rec.substr(CentralDirHeader::kSize + h->name_length, h->extra_length);
    const std::string_view comment =
        rec.substr(CentralDirHeader::kSize + h->name_length + h->extra_length, h->comment_length);
    std::string others =
        filter_extra(extra, kExtraZip64, new_name ? kExtraUnicodePath : kExtraZip64);
    Zip64Extra z;
    if (h->uncompressed_size == kZip64Marker32 || e.uncompressed_size >= kZip64Marker32) {
        z.uncompressed_size = e.uncompressed_size;
        h->uncompressed_size = kZip64Marker32;
    }
    if (h->compressed_size == kZip64Marker32 || e.compressed_size >= kZip64Marker32) {
        z.compressed_size = e.compressed_size;
        h->compressed_size = kZip64Marker32;
    }
    if (offset >= kZip64Marker32) {
        z.local_header_offset = offset;
        h->local_header_offset = kZip64Marker32;
    } else {
        h->local_header_offset = static_cast<std::uint32_t>(offset);
    }
    h->disk_start = 0;
    std::string new_extra;
    if (z.uncompressed_size || z.compressed_size || z.local_header_offset) {
        z.write(new_extra);
        h->version_needed = std::max<std::uint16_t>(h->version_needed, kVersionZip64);
    }
    new_extra += others;
    if (new_name) {
        name = *new_name;
        if (!is_ascii(name)) h->flags |= kFlagUtf8;
    }
    if (new_extra.size() > 0xFFFF || name.size() > 0xFFFF)
        return fail(ErrorCode::LimitExceeded).with_entry(std::string(name));
    h->name_length = static_cast<std::uint16_t>(name.size());
    h->extra_length = static_cast<std::uint16_t>(new_extra.size());
    if (time) {
        h->mod_time = time->time;
        h->mod_date = time->date;
    }
    h->write(out);
    out.append(name);
    out.append(new_extra);
    out.append(comment);
    return {};
}

// The original central records, one per directory entry, in order.
Result<std::vector<std::string_view>> central_records(const std::string& cd, std::size_t count) {
    std::vector<std::string_view> recs;
    recs.reserve(count);
    std::size_t pos = 0;
    while (recs.size() < count) {
        if (pos + CentralDirHeader::kSize > cd.size())
            return damaged("central directory is truncated");
        auto h = CentralDirHeader::parse(bytes_of(cd) + pos);
        if (!h) return damaged("bad central directory header");
        const std::size_t len = CentralDirHeader::kSize + h->variable_size();
        if (pos + len > cd.size()) return damaged("central directory is truncated");
        recs.emplace_back(cd.data() + pos, len);
        pos += len;
    }
    return recs;
}

Result<std::string> read_range(File& file, std::uint64_t offset, std::uint64_t n) {
    std::string out(static_cast<std::size_t>(n), '\0');
    auto got = file.read_full_at(out.data(), out.size(), offset);
    if (!got) return std::move(got).error();
    if (*got != out.size()) return fail(ErrorCode::Truncated);
    return out;
}

// The archive comment: the bytes after the end record, as long as it says.
Result<std::string> archive_comment(File& file, std::uint64_t size) {
    const std::uint64_t tail_len = std::min<std::uint64_t>(size, kMaxTail);
    auto tail = read_range(file, size - tail_len, tail_len);
    if (!tail) return std::move(tail).error();
    const std::string& t = *tail;
    std::optional<std::size_t> loose;
    for (std::size_t i = t.size() >= EndOfCentralDir::kSize ? t.size() - EndOfCentralDir::kSize + 1
                                                            : 0;
         i-- > 0;) {
        if (get_u32(bytes_of(t) + i) != kEndOfCentralDirSig) continue;
        const std::size_t len = get_u16(bytes_of(t) + i + 20);
        if (i + EndOfCentralDir::kSize + len == t.size())
            return t.substr(i + EndOfCentralDir::kSize, len);
        if (!loose && i + EndOfCentralDir::kSize + len <= t.size()) loose = i;
    }
    if (loose) return t.substr(*loose + EndOfCentralDir::kSize, get_u16(bytes_of(t) + *loose + 20));
    return std::string();
}

void end_records(std::string& out, std::uint64_t count, std::uint64_t cd_offset,
                 std::uint64_t cd_size, const std::string& comment) {
    const std::uint64_t cd_end = cd_offset + cd_size;
    if (count >= kZip64Marker16 || cd_size >= kZip64Marker32 || cd_offset >= kZip64Marker32) {
        Zip64EndOfCentralDir end64;
        end64.version_made_by = static_cast<std::uint16_t>((kHostUnix << 8) | kVersionZip64);
        end64.entries_on_disk = count;
        end64.entries_total = count;
        end64.cd_size = cd_size;
        end64.cd_offset = cd_offset;
        end64.write(out);
        Zip64Locator loc;
        loc.eocd64_offset = cd_end;
        loc.write(out);
    }
    EndOfCentralDir end;
    end.entries_on_disk =
        static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kZip64Marker16));
    end.entries_total = end.entries_on_disk;
    end.cd_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, kZip64Marker32));
    end.cd_offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_offset, kZip64Marker32));
    end.comment_length = static_cast<std::uint16_t>(comment.size());
    end.write(out);
    out += comment;
}

// Writes the added entries with the ZIP writer into `tmp`. The times are the
// files' own, set afterwards (the writer gives every entry one time).
Status write_added(const UpdateContext& ctx, const Plan& plan, BesideFile& tmp,
                   UpdateProgress& progress, TaskStats& stats, std::vector<DosDateTime>& times,
                   bool zipcrypto) {
    ZipWriteSettings settings;
    settings.deflate_level = level_number(ctx.request.level);
    settings.time = unix_to_dos(static_cast<std::int64_t>(std::time(nullptr)));
    // ZipCrypto is applied while the entries are copied into the archive.
    if (ctx.request.password && !zipcrypto) settings.password = *ctx.request.password;
    auto writer = ZipWriter::create(tmp.open_path(), settings);
    if (!writer) return std::move(writer).error();
    std::vector<unsigned char> buf(1 << 20);
    for (std::size_t a = 0; a < ctx.request.add.size(); ++a) {
        if (!plan.add[a]) continue;
        if (ctx.cancel.is_set()) return cancelled();
        const UpdateSource& s = ctx.request.add[a];
        const std::string name = entry_key(s.name);
        struct stat st {};
        if (::lstat(s.path.c_str(), &st) != 0) return system_failure(errno, s.path);
        times.push_back(unix_to_dos(static_cast<std::int64_t>(st.st_mtime)));
        if (S_ISDIR(st.st_mode)) {
            auto ok = (*writer)->add_directory(name + "/", st.st_mode);
            if (!ok) return std::move(ok).error().with_path(s.path);
            ++stats.dirs;
            progress.file_done();
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
            ssize_t n = ::readlink(s.path.c_str(), target.data(), target.size());
            if (n < 0) return system_failure(errno, s.path);
            target.resize(static_cast<std::size_t>(n));
            auto ok = (*writer)->start_file(name, st.st_mode);
            if (ok)
                ok = (*writer)->write(reinterpret_cast<const unsigned char*>(target.data()),
                                      target.size());
            if (!ok) return std::move(ok).error().with_path(s.path);
            ++stats.files;
            progress.file_done();
            continue;
        }
        auto in = File::open_read(s.path);
        if (!in) return system_failure(errno ? errno : EIO, s.path);
        auto ok = (*writer)->start_file(name, S_ISREG(st.st_mode) ? st.st_mode : kZipFileMode);
        if (!ok) return std::move(ok).error().with_path(s.path);
        for (;;) {
            if (ctx.cancel.is_set()) return cancelled();
            auto got = in->read(buf.data(), buf.size());
            if (!got) return std::move(got).error().with_path(s.path);
            if (*got == 0) break;
            ok = (*writer)->write(buf.data(), *got);
            if (!ok) return std::move(ok).error();
            stats.bytes += *got;
            progress.bytes(*got, name);
        }
        ++stats.files;
        progress.file_done();
    }
    return (*writer)->finish();
}

// Copies the added entry `e` (written plain by the ZIP writer into `in`: its
// sizes in a ZIP64 field of the local header, no data descriptor) encrypted
// with ZipCrypto: the local header marked encrypted with the compressed size
// grown by the 12-byte encryption header, that header (random bytes, then the
// CRC's high byte as the check), then the data. `rec` (its central record) and
// `e` are changed to match.
Status copy_zipcrypto(RawOutput& out, BesideFile& in, ZipEntry& e, std::string& rec,
                      const std::string& password, const std::function<bool(std::uint64_t)>& step) {
    unsigned char fixed[LocalFileHeader::kSize];
    auto got = in.file().read_full_at(fixed, sizeof fixed, e.local_header_offset);
    if (!got) return std::move(got).error();
    auto local = *got == sizeof fixed ? LocalFileHeader::parse(fixed) : std::nullopt;
    if (!local) return damaged("bad local header");
    const std::uint64_t head_len =
        LocalFileHeader::kSize + local->name_length + local->extra_length;
    auto head = read_range(in.file(), e.local_header_offset, head_len);
    if (!head) return std::move(head).error();
    std::string& h = *head;
    const std::size_t extra = LocalFileHeader::kSize + local->name_length;
    if (local->extra_length < 20 || get_u16(bytes_of(h) + extra) != kExtraZip64 ||
        get_u16(bytes_of(h) + extra + 2) < 16)
        return damaged("unexpected local header of an added entry");
    auto* p = reinterpret_cast<unsigned char*>(h.data());
    store_u16(p + 6, static_cast<std::uint16_t>(local->flags | kFlagEncrypted));
    store_u64(p + extra + 12, e.compressed_size + kZipCryptoHeader);

    // The central record: flag and compressed size (in its ZIP64 field when
    // the 32-bit one says so: after the uncompressed size when that is there
    // too).
    auto central = CentralDirHeader::parse(bytes_of(rec));
    if (!central) return damaged("bad central directory header");
    auto* r = reinterpret_cast<unsigned char*>(rec.data());
    store_u16(r + 8, static_cast<std::uint16_t>(central->flags | kFlagEncrypted));
    if (central->compressed_size != kZip64Marker32) {
        if (e.compressed_size + kZipCryptoHeader >= kZip64Marker32)
            return fail(ErrorCode::LimitExceeded)
                .with_entry(std::string(rec.substr(CentralDirHeader::kSize, central->name_length)));
        store_u32(r + 20, static_cast<std::uint32_t>(e.compressed_size + kZipCryptoHeader));
    } else {
        std::size_t pos = CentralDirHeader::kSize + central->name_length;
        const std::size_t end = pos + central->extra_length;
        bool patched = false;
        while (pos + 4 <= end && !patched) {
            const std::uint16_t id = get_u16(bytes_of(rec) + pos);
            const std::size_t len = get_u16(bytes_of(rec) + pos + 2);
            if (id == kExtraZip64) {
                const std::size_t at =
                    pos + 4 + (central->uncompressed_size == kZip64Marker32 ? 8 : 0);
                if (at + 8 > pos + 4 + len) break;
                store_u64(r + at, e.compressed_size + kZipCryptoHeader);
                patched = true;
            }
            pos += 4 + len;
        }
        if (!patched) return damaged("unexpected central record of an added entry");
    }

    auto ok = out.write(h);
    if (!ok) return ok;
    zip::ZipCrypto enc(password);
    unsigned char check[kZipCryptoHeader];
    if (RAND_bytes(check, sizeof check - 1) != 1) return fail(ErrorCode::Unspecified);
    check[sizeof check - 1] = static_cast<unsigned char>(e.crc32 >> 24);
    enc.encrypt(check, sizeof check);
    ok = out.write(check, sizeof check);
    if (!ok) return ok;
    std::vector<unsigned char> buf(
        static_cast<std::size_t>(std::min<std::uint64_t>(e.compressed_size, 1u << 20)));
    std::uint64_t at = e.local_header_offset + head_len;
    std::uint64_t left = e.compressed_size;
    while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        auto n = in.file().read_full_at(buf.data(), want, at);
        if (!n) return std::move(n).error();
        if (*n != want) return fail(ErrorCode::Truncated);
        enc.encrypt(buf.data(), want);
        ok = out.write(buf.data(), want);
        if (!ok) return ok;
        at += want;
        left -= want;
        if (step && !step(want)) return cancelled();
    }
    e.compressed_size += kZipCryptoHeader;
    e.flags |= kFlagEncrypted;
    return {};
}

}  // namespace

TaskOutcome update_zip(const UpdateContext& ctx) {
    auto opened = File::open_read(ctx.path);
    if (!opened) return system_failure(errno ? errno : EIO, ctx.path);
    File& in = *opened;
    auto size = in.size();
    if (!size) return std::move(size).error();
    auto read = read_directory(in);
    if (!read) return damaged(read.message());
    const ZipDirectory& dir = *read;

    auto cd = read_range(in, dir.directory_offset, dir.directory_size);
    if (!cd) return std::move(cd).error();
    auto recs = central_records(*cd, dir.entries.size());
    if (!recs) return std::move(recs).error();
    auto comment = archive_comment(in, *size);
    if (!comment) return std::move(comment).error();

    std::vector<ExistingEntry> existing;
    existing.reserve(dir.entries.size());
    std::optional<std::uint64_t> smallest_encrypted;
    // Added entries take the archive's cipher: ZipCrypto when every
    // encrypted entry uses it, WinZip AES otherwise.
    bool any_aes = false, any_zipcrypto = false;
    for (const auto& e : dir.entries) {
        existing.push_back({dir.name(e), e.is_dir});
        if ((e.flags & kFlagEncrypted) && !e.is_dir) {
            smallest_encrypted =
                std::min(smallest_encrypted.value_or(e.uncompressed_size), e.uncompressed_size);
            if (e.method == kMethodAes || (e.flags & kFlagStrongEncryption))
                any_aes = true;
            else
                any_zipcrypto = true;
        }
    }
    const bool zipcrypto = any_zipcrypto && !any_aes && ctx.request.password;
    auto planned = make_plan(existing, ctx.request);
    if (!planned) return std::move(planned).error();
    const Plan& plan = *planned;
    const bool adding = std::find(plan.add.begin(), plan.add.end(), true) != plan.add.end();

    // What is added joins the archive's encryption: the password must open
    // what is there before anything new is sealed with it.
    if (adding && smallest_encrypted) {
        if (!ctx.request.password) return fail(ErrorCode::NeedsPassword);
        auto ok = verify_password(ctx.path, *ctx.request.password, *smallest_encrypted, ctx.cancel);
        if (!ok) return std::move(ok).error();
    }

    ZipSource src{in, dir, *size, {}};
    src.starts.reserve(dir.entries.size());
    for (const auto& e : dir.entries) src.starts.push_back(dir.base_offset + e.local_header_offset);
    std::sort(src.starts.begin(), src.starts.end());

    std::vector<Extent> extents(dir.entries.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < dir.entries.size(); ++i) {
        if (!plan.fates[i].keep) continue;
        auto x = extent_of(src, dir.entries[i]);
        if (!x) return std::move(x).error();
        extents[i] = *x;
        total += x->end - x->start;
    }
    std::uint32_t files_total = 0;
    for (std::size_t a = 0; a < ctx.request.add.size(); ++a) {
        if (!plan.add[a]) continue;
        total += ctx.request.add[a].size;
        ++files_total;
    }
    UpdateProgress progress(ctx.reporter, total, files_total);
    progress.report();
    TaskStats stats;
    stats.output_dir = ctx.path;

    // The added entries first, into a file of their own.
    std::optional<BesideFile> added;
    std::optional<ZipDirectory> added_dir;
    std::vector<DosDateTime> times;
    std::string added_cd;
    std::vector<std::string_view> added_recs;
    std::deque<std::string> added_owned;  // records changed for ZipCrypto
    if (adding) {
        auto tmp = BesideFile::create(ctx.path);
        if (!tmp) return std::move(tmp).error();
        added.emplace(std::move(*tmp));
        auto ok = write_added(ctx, plan, *added, progress, stats, times, zipcrypto);
        if (!ok) return std::move(ok).error();
        auto d = read_directory(added->file());
        if (!d) return damaged(d.message());
        if (d->entries.size() != times.size()) return damaged("added entries went missing");
        added_dir.emplace(std::move(*d));
        auto c = read_range(added->file(), added_dir->directory_offset, added_dir->directory_size);
        if (!c) return std::move(c).error();
        added_cd = std::move(*c);
        auto r = central_records(added_cd, added_dir->entries.size());
        if (!r) return std::move(r).error();
        added_recs = std::move(*r);
        // Each entry's own time into its local header, before it is copied.
        for (std::size_t k = 0; k < added_dir->entries.size(); ++k) {
            unsigned char t[4];
            store_u16(t, times[k].time);
            store_u16(t + 2, times[k].date);
            if (::pwrite(added->fd(), t, 4,
                         static_cast<off_t>(added_dir->entries[k].local_header_offset + 10)) != 4)
                return system_failure(errno);
        }
    }

    auto made = BesideFile::create(ctx.path);
    if (!made) return std::move(made).error();
    BesideFile& outfile = *made;
    RawOutput out(outfile.fd());
    auto step = [&](std::uint64_t n) {
        progress.bytes(n);
        return !ctx.cancel.is_set();
    };

    // Bytes in front of the first entry (a self-extracting stub) stay.
    std::uint64_t first = dir.entries.empty() ? 0 : src.starts.front();
    if (first > 0) {
        auto ok = out.copy(in.fd(), 0, first, step);
        if (!ok) return std::move(ok).error();
    }

    // The kept entries, neighbours joined into one copy.
    std::vector<std::uint64_t> offsets(dir.entries.size());
    std::uint64_t run_start = 0, run_end = 0;
    auto flush_run = [&]() -> Status {
        if (run_end == run_start) return {};
        auto ok = out.copy(in.fd(), run_start, run_end - run_start, step);
        run_start = run_end = 0;
        return ok;
    };
    for (std::size_t i = 0; i < dir.entries.size(); ++i) {
        if (!plan.fates[i].keep) continue;
        const Extent& x = extents[i];
        offsets[i] = out.position() + (run_end - run_start);
        if (plan.fates[i].new_name) {
            auto ok = flush_run();
            if (!ok) return std::move(ok).error();
            const std::string& name = *plan.fates[i].new_name;
            const std::string stored = name + (dir.entries[i].is_dir ? "/" : "");
            auto extra = read_range(in, x.start + LocalFileHeader::kSize + x.local.name_length,
                                    x.local.extra_length);
            if (!extra) return std::move(extra).error();
            std::string kept_extra = filter_extra(*extra, kExtraUnicodePath, kExtraUnicodePath);
            if (stored.size() > 0xFFFF) return fail(ErrorCode::LimitExceeded).with_entry(name);
            LocalFileHeader h = x.local;
            h.name_length = static_cast<std::uint16_t>(stored.size());
            h.extra_length = static_cast<std::uint16_t>(kept_extra.size());
            if (!is_ascii(stored)) h.flags |= kFlagUtf8;
            std::string rec;
            h.write(rec);
            rec += stored;
            rec += kept_extra;
            ok = out.write(rec);
            if (ok) ok = out.copy(in.fd(), x.data, x.end - x.data, step);
            if (!ok) return std::move(ok).error();
            continue;
        }
        if (run_end != x.start) {
            auto ok = flush_run();
            if (!ok) return std::move(ok).error();
            offsets[i] = out.position();
            run_start = x.start;
        }
        run_end = x.end;
    }
    if (auto ok = flush_run(); !ok) return std::move(ok).error();

    // The added entries after them, in one copy (entry by entry when they
    // are encrypted here).
    const std::uint64_t added_at = out.position();
    std::vector<std::uint64_t> added_offsets;
    if (added && !zipcrypto) {
        auto ok = out.copy(added->fd(), 0, added_dir->directory_offset, step);
        if (!ok) return std::move(ok).error();
        for (const auto& e : added_dir->entries)
            added_offsets.push_back(added_at + e.local_header_offset);
    } else if (added) {
        for (std::size_t k = 0; k < added_dir->entries.size(); ++k) {
            ZipEntry& e = added_dir->entries[k];
            added_offsets.push_back(out.position());
            if (e.method == kMethodStored && e.compressed_size == 0) {
                // A folder: no data to encrypt.
                const std::uint64_t end = k + 1 < added_dir->entries.size()
                                              ? added_dir->entries[k + 1].local_header_offset
                                              : added_dir->directory_offset;
                auto ok =
                    out.copy(added->fd(), e.local_header_offset, end - e.local_header_offset, step);
                if (!ok) return std::move(ok).error();
                continue;
            }
            std::string rec(added_recs[k]);
            auto ok = copy_zipcrypto(out, *added, e, rec, *ctx.request.password, step);
            if (!ok) return std::move(ok).error();
            added_owned.push_back(std::move(rec));
            added_recs[k] = added_owned.back();
        }
    }

    // The central directory: the kept records, then the added ones.
    const std::uint64_t cd_offset = out.position();
    std::string records;
    std::vector<std::string> expected;  // stored names, to check the result
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < dir.entries.size(); ++i) {
        if (!plan.fates[i].keep) continue;
        const auto& fate = plan.fates[i];
        std::optional<std::string> stored;
        if (fate.new_name) stored = *fate.new_name + (dir.entries[i].is_dir ? "/" : "");
        auto ok = central_record(records, (*recs)[i], dir.entries[i], offsets[i], stored, {});
        if (!ok) return std::move(ok).error();
        expected.push_back(stored ? *stored : std::string(dir.stored_name(dir.entries[i])));
        ++count;
        if (records.size() >= (1u << 20)) {
            ok = out.write(records);
            if (!ok) return std::move(ok).error();
            records.clear();
        }
    }
    if (added) {
        for (std::size_t k = 0; k < added_dir->entries.size(); ++k) {
            const ZipEntry& e = added_dir->entries[k];
            auto ok = central_record(records, added_recs[k], e, added_offsets[k], {}, times[k]);
            if (!ok) return std::move(ok).error();
            expected.emplace_back(added_dir->stored_name(e));
            ++count;
        }
    }
    const std::uint64_t cd_size = out.position() + records.size() - cd_offset;
    end_records(records, count, cd_offset, cd_size, *comment);
    if (auto ok = out.write(records); !ok) return std::move(ok).error();
    if (auto ok = out.flush(); !ok) return std::move(ok).error();
    added.reset();
    if (ctx.cancel.is_set()) return cancelled();

    // Read back: the new directory must list exactly what was planned.
    auto check = read_directory(outfile.file());
    if (!check) return damaged(check.message());
    if (check->entries.size() != expected.size()) return damaged("the new directory differs");
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (check->stored_name(check->entries[i]) != expected[i])
            return damaged("the new directory differs", expected[i]);

    progress.report();
    auto ok = outfile.replace(ctx.path, ctx.original);
    if (!ok) return std::move(ok).error();
    return stats;
}

}  // namespace sorvik::update
