// 7z: a block (folder) whose files all stay is copied as it is stored: its
// packed streams byte for byte, its coders and their properties (whatever
// they are: LZMA, LZMA2, BCJ, BCJ2, PPMd, Deflate, AES...), its sizes and
// CRCs, described in the new header by the original's folder record; names,
// times and attributes live in the header, so a rename costs nothing. A block
// that loses files is decoded once; its kept files go to a scratch file
// beside the archive (unnamed, like the new archive) and are packed again,
// with the added files, in new solid blocks by the 7z writer at the request's
// level. Blocks with a password stay as they are; re-encoded and added blocks
// are encrypted with the request's password, and an archive whose names were
// encrypted gets an encrypted header again.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "engine/sevenz/sevenz_archive.h"
#include "engine/sevenzwrite/sevenz_writer.h"
#include "engine/update/beside_file.h"
#include "engine/update/update_internal.h"
#include "engine/update/update_plan.h"

namespace sorvik::update {

namespace {

constexpr std::size_t kDecodeBuffer = 1 << 20;

// 7z attributes on Unix: the Windows bits, then 0x8000 saying the high 16
// bits hold the Unix mode (as the packing driver writes them).
std::optional<std::uint32_t> attributes_of(std::uint32_t mode, bool is_dir) {
    if (mode == 0) return std::nullopt;
    std::uint32_t attrib = is_dir ? 0x10 : 0x20;
    if ((mode & S_IWUSR) == 0) attrib |= 0x01;
    return attrib | 0x8000 | (mode << 16);
}

SevenZipTimes times_of(const sevenz::FileItem& f) {
    SevenZipTimes t;
    t.modified = f.mtime;
    t.created = f.ctime;
    t.accessed = f.atime;
    return t;
}

// A failure while decoding an encrypted block is, far more likely than a
// damaged archive, a wrong password (AES has no check of its own here).
Error decode_failure(Error e, bool encrypted) {
    if (encrypted && (e.kind == ErrorKind::Damaged || e.code == ErrorCode::ChecksumMismatch))
        return fail(ErrorCode::WrongPassword);
    return e;
}

// Where a kept file of a decoded block lies in the scratch file.
struct Decoded {
    std::uint64_t offset = 0;
};

// Decodes folder `f` and writes the files `keep` marks to `scratch` (at the
// end of what it holds), each checked against its CRC. Stops after the last
// kept file.
Status decode_folder(File& in, const sevenz::Archive& a, std::uint32_t f,
                     const std::vector<std::size_t>& files, const std::vector<bool>& keep,
                     const sevenz::CoderContext& context, File& scratch, std::uint64_t& scratch_end,
                     std::map<std::size_t, Decoded>& placed, UpdateProgress& progress,
                     const CancelFlag& cancel) {
    const bool encrypted = a.folders[f].encrypted;
    std::size_t last = files.size();
    for (std::size_t k = 0; k < files.size(); ++k)
        if (keep[files[k]]) last = k;
    if (last == files.size()) return {};
    auto stream = sevenz::open_folder(in, a, f, context);
    if (!stream) return decode_failure(std::move(stream).error(), encrypted);
    std::vector<unsigned char> buf(kDecodeBuffer);
    for (std::size_t k = 0; k <= last; ++k) {
        const sevenz::FileItem& item = a.files[files[k]];
        const bool kept = keep[files[k]];
        if (kept) placed[files[k]].offset = scratch_end;
        std::uint64_t left = item.size;
        std::uint32_t crc = 0;
        while (left > 0) {
            if (cancel.is_set()) return cancelled();
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            auto got = (*stream)->read(buf.data(), want);
            if (!got)
                return decode_failure(std::move(got).error().with_entry(item.name), encrypted);
            if (*got == 0)
                return decode_failure(fail(ErrorCode::Truncated).with_entry(item.name), encrypted);
            if (kept) {
                crc = static_cast<std::uint32_t>(crc32_z(crc, buf.data(), *got));
                auto st = scratch.write_all(buf.data(), *got);
                if (!st) return st;
                scratch_end += *got;
            }
            left -= *got;
            progress.bytes(*got, item.name);
        }
        if (kept && item.crc && *item.crc != crc)
            return decode_failure(fail(ErrorCode::ChecksumMismatch).with_entry(item.name),
                                  encrypted);
    }
    return {};
}

// Checks the password against an encrypted block: decoded from its start to
// the end of its first file with data, the cheapest such run in the archive,
// that file's CRC checked.
Status verify_sevenz_password(File& in, const sevenz::Archive& a,
                              const std::vector<std::vector<std::size_t>>& by_folder,
                              const sevenz::CoderContext& context, const CancelFlag& cancel) {
    std::optional<std::uint32_t> best;
    std::size_t best_count = 0;
    std::uint64_t best_cost = 0;
    for (std::uint32_t f = 0; f < a.folders.size(); ++f) {
        if (!a.folders[f].encrypted) continue;
        std::uint64_t cost = 0;
        std::size_t count = 0;
        for (std::size_t i : by_folder[f]) {
            ++count;
            cost += a.files[i].size;
            if (a.files[i].size > 0 && a.files[i].crc) break;
        }
        if (count == 0 || cost == 0) continue;
        if (!best || cost < best_cost) {
            best = f;
            best_cost = cost;
            best_count = count;
        }
    }
    if (!best) return {};
    auto stream = sevenz::open_folder(in, a, *best, context);
    if (!stream) return decode_failure(std::move(stream).error(), true);
    std::vector<unsigned char> buf(kDecodeBuffer);
    for (std::size_t k = 0; k < best_count; ++k) {
        const sevenz::FileItem& item = a.files[by_folder[*best][k]];
        std::uint64_t left = item.size;
        std::uint32_t crc = 0;
        while (left > 0) {
            if (cancel.is_set()) return cancelled();
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            auto got = (*stream)->read(buf.data(), want);
            if (!got) return decode_failure(std::move(got).error(), true);
            if (*got == 0) return fail(ErrorCode::WrongPassword);
            crc = static_cast<std::uint32_t>(crc32_z(crc, buf.data(), *got));
            left -= *got;
        }
        if (item.crc && *item.crc != crc) return fail(ErrorCode::WrongPassword);
    }
    return {};
}

}  // namespace

TaskOutcome update_sevenz(const UpdateContext& ctx) {
    auto opened = File::open_read(ctx.path);
    if (!opened) return system_failure(errno ? errno : EIO, ctx.path);
    File& in = *opened;
    const Password& password = ctx.request.password;
    sevenz::KeyCache keys(file_name(ctx.path));
    auto read = sevenz::read_archive(in, password, keys);
    if (!read) return std::move(read).error();
    const sevenz::Archive& a = *read;
    const sevenz::CoderContext context{&password, &keys};

    std::vector<ExistingEntry> existing;
    existing.reserve(a.files.size());
    for (const auto& f : a.files) {
        // An anti-item deletes a file when an update archive is applied;
        // copying its meaning into a changed archive is not attempted.
        if (f.is_anti)
            return fail(ErrorCode::UnsupportedFeature).with_detail("anti-item").with_entry(f.name);
        existing.push_back({f.name, f.is_dir});
    }
    auto planned = make_plan(existing, ctx.request);
    if (!planned) return std::move(planned).error();
    const Plan& plan = *planned;
    const bool adding = std::find(plan.add.begin(), plan.add.end(), true) != plan.add.end();

    // The files of every folder, in the folder's order; a folder is copied
    // when all of them stay, decoded when some do.
    std::vector<std::vector<std::size_t>> by_folder(a.folders.size());
    std::vector<bool> keep(a.files.size());
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        keep[i] = plan.fates[i].keep;
        if (a.files[i].has_stream) by_folder[a.files[i].folder].push_back(i);
    }
    std::vector<bool> copied(a.folders.size(), false);
    bool decode_encrypted = false;
    std::uint64_t total = 0;
    std::uint32_t files_total = 0;
    for (std::uint32_t f = 0; f < a.folders.size(); ++f) {
        const auto& files = by_folder[f];
        const auto kept = static_cast<std::size_t>(
            std::count_if(files.begin(), files.end(), [&](std::size_t i) { return keep[i]; }));
        if (kept == 0) continue;
        if (kept == files.size()) {
            copied[f] = true;
            const auto& folder = a.folders[f];
            for (std::size_t k = 0; k < folder.packed_in.size(); ++k)
                total += a.pack_sizes[folder.first_pack + k];
            continue;
        }
        decode_encrypted = decode_encrypted || a.folders[f].encrypted;
        // Decoded, then its kept files read again to be packed.
        total += a.folders[f].unpack_size();
        for (std::size_t i : files)
            if (keep[i]) total += a.files[i].size;
    }
    for (std::size_t k = 0; k < ctx.request.add.size(); ++k) {
        if (!plan.add[k]) continue;
        total += ctx.request.add[k].size;
        ++files_total;
    }

    // What is added joins the archive's encryption, and a block with a
    // password is decoded only with it: the password must open what is
    // there before anything is written. An encrypted header was opened with
    // it already.
    const bool any_encrypted =
        a.header_encrypted || std::any_of(a.folders.begin(), a.folders.end(),
                                          [](const sevenz::Folder& f) { return f.encrypted; });
    if ((adding && any_encrypted) || decode_encrypted) {
        if (!password) return fail(ErrorCode::NeedsPassword);
        if (!a.header_encrypted) {
            auto ok = verify_sevenz_password(in, a, by_folder, context, ctx.cancel);
            if (!ok) return std::move(ok).error();
        }
    }

    UpdateProgress progress(ctx.reporter, total, files_total);
    progress.report();
    TaskStats stats;
    stats.output_dir = ctx.path;

    // The kept files of the blocks that lose some, decoded into a scratch
    // file beside the archive.
    std::optional<BesideFile> scratch;
    std::map<std::size_t, Decoded> placed;
    for (std::uint32_t f = 0; f < a.folders.size(); ++f) {
        if (copied[f]) continue;
        if (std::none_of(by_folder[f].begin(), by_folder[f].end(),
                         [&](std::size_t i) { return keep[i]; }))
            continue;
        if (!scratch) {
            auto made = BesideFile::create(ctx.path);
            if (!made) return std::move(made).error();
            scratch.emplace(std::move(*made));
        }
        std::uint64_t end = 0;
        if (auto size = scratch->file().size()) end = *size;
        auto ok = decode_folder(in, a, f, by_folder[f], keep, context, scratch->file(), end, placed,
                                progress, ctx.cancel);
        if (!ok) return std::move(ok).error();
    }

    auto made = BesideFile::create(ctx.path);
    if (!made) return std::move(made).error();
    BesideFile& outfile = *made;
    SevenZipWriteSettings settings;
    settings.preset = level_number(ctx.request.level);
    if (password) settings.password = *password;
    settings.encrypt_header = a.header_encrypted && password;
    auto created = SevenZipWriter::create(outfile.open_path(), settings);
    OPENSSL_cleanse(settings.password.data(), settings.password.size());
    if (!created) return std::move(created).error();
    SevenZipWriter& writer = **created;
    auto step = [&](std::uint64_t n) {
        progress.bytes(n);
        return !ctx.cancel.is_set();
    };

    // The kept entries in their order: folders and empty files as they
    // were, copied blocks where their first file was, the files of decoded
    // blocks into new solid blocks with the added files.
    std::vector<std::string> expected;
    std::vector<SevenZipSolidFile> solid;
    auto name_of = [&](std::size_t i) {
        return plan.fates[i].new_name ? *plan.fates[i].new_name : a.files[i].name;
    };
    std::vector<bool> folder_done(a.folders.size(), false);
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        if (!keep[i]) continue;
        const sevenz::FileItem& item = a.files[i];
        SevenZipItem attrs;
        attrs.attributes = item.attrib;
        if (!item.has_stream) {
            expected.push_back(name_of(i));
            if (item.is_dir)
                writer.add_directory(name_of(i), times_of(item), attrs);
            else
                writer.add_empty_file(name_of(i), times_of(item), attrs);
            continue;
        }
        if (!copied[item.folder]) {
            SevenZipSolidFile s;
            s.name = name_of(i);
            s.path = scratch->open_path();
            s.offset = placed[i].offset;
            s.size = item.size;
            s.times = times_of(item);
            s.attributes = item.attrib;
            solid.push_back(std::move(s));
            expected.push_back(name_of(i));
            continue;
        }
        if (folder_done[item.folder]) continue;
        folder_done[item.folder] = true;
        const sevenz::Folder& folder = a.folders[item.folder];
        SevenZipRawFolder raw;
        raw.record = folder.record;
        raw.unpack_sizes = folder.unpack_sizes;
        std::vector<std::uint64_t> offsets;
        for (std::size_t k = 0; k < folder.packed_in.size(); ++k) {
            raw.pack_sizes.push_back(a.pack_sizes[folder.first_pack + k]);
            offsets.push_back(a.pack_offsets[folder.first_pack + k]);
        }
        std::vector<SevenZipRawFile> files;
        for (std::size_t j : by_folder[item.folder]) {
            const sevenz::FileItem& fi = a.files[j];
            files.push_back({name_of(j), times_of(fi), fi.attrib, fi.size, fi.crc});
            expected.push_back(name_of(j));
        }
        auto ok = writer.add_raw_folder(raw, files, in.fd(), offsets, step);
        if (!ok) return std::move(ok).error();
    }

    for (std::size_t k = 0; k < ctx.request.add.size(); ++k) {
        if (!plan.add[k]) continue;
        if (ctx.cancel.is_set()) return cancelled();
        const UpdateSource& s = ctx.request.add[k];
        const std::string name = entry_key(s.name);
        struct stat st {};
        if (::lstat(s.path.c_str(), &st) != 0) return system_failure(errno, s.path);
        expected.push_back(name);
        if (S_ISDIR(st.st_mode)) {
            SevenZipItem attrs;
            attrs.attributes = attributes_of(st.st_mode, true);
            writer.add_directory(name, sevenz_times_of(s.path), attrs);
            ++stats.dirs;
            progress.file_done();
            continue;
        }
        SevenZipSolidFile f;
        f.name = name;
        if (S_ISLNK(st.st_mode)) {
            // A link's own modification time, as the packing driver keeps it.
            f.times.modified =
                sevenz_time(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
            ssize_t n = ::readlink(s.path.c_str(), target.data(), target.size());
            if (n < 0) return system_failure(errno, s.path);
            target.resize(static_cast<std::size_t>(n));
            f.size = target.size();
            f.data = std::move(target);
            f.attributes = attributes_of(S_IFLNK | 0777, false);
        } else {
            // Opened now so that a file that cannot be read fails before
            // anything is packed, naming it.
            auto probe = File::open_read(s.path);
            if (!probe) return system_failure(errno ? errno : EIO, s.path);
            f.path = s.path;
            f.times = sevenz_times_of(s.path);
            f.size = static_cast<std::uint64_t>(st.st_size);
            f.attributes = attributes_of(S_IFREG | (st.st_mode & 07777), false);
            stats.bytes += f.size;
        }
        ++stats.files;
        solid.push_back(std::move(f));
    }

    if (!solid.empty()) {
        SevenZipSolidOptions options;
        options.threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
        options.cancel = ctx.cancel;
        std::uint64_t seen = 0;
        options.progress = [&](const std::string& current, std::uint64_t bytes, std::uint64_t) {
            if (bytes > seen) progress.bytes(bytes - seen, current);
            seen = std::max(seen, bytes);
        };
        auto ok = writer.add_solid(solid, options);
        if (!ok) return std::move(ok).error();
    }
    if (ctx.cancel.is_set()) return cancelled();
    if (auto ok = writer.finish(); !ok) return std::move(ok).error();
    scratch.reset();

    // Read back: the new header must list exactly what was planned.
    sevenz::KeyCache check_keys(file_name(ctx.path));
    auto check = sevenz::read_archive(outfile.file(), password, check_keys);
    if (!check) return fail(ErrorCode::BadHeader).with_detail(check.message());
    std::vector<std::string> listed;
    for (const auto& f : check->files) listed.push_back(f.name);
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    if (listed != expected) return fail(ErrorCode::BadHeader).with_detail("the new header differs");
    if (ctx.cancel.is_set()) return cancelled();

    progress.report();
    auto ok = outfile.replace(ctx.path, ctx.original);
    if (!ok) return std::move(ok).error();
    return stats;
}

}  // namespace sorvik::update
