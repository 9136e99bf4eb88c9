// The tar family: a tar stream has no index to patch, so the archive is
// decoded and encoded again, in one pass over the entries, by the tar reader
// and the tar writer with the archive's own compression. A first pass reads
// the headers alone (for the plan: what a folder holds, what is missing).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "engine/detect/detect.h"
#include "engine/tarwrite/tar_writer.h"
#include "engine/update/beside_file.h"
#include "engine/update/update_internal.h"
#include "engine/update/update_plan.h"

namespace sorvik::update {

namespace {

// One entry as the first pass saw it: the second pass checks names against these in order, and the
// hard-link pass looks targets up among them.
struct Header {
    std::string name;
    EntryKind kind = EntryKind::File;
    std::string target;
};

// Picks the writer's compression from the detected format, so the new archive is compressed as the
// old one was; plain tar and any other format get none.
TarCompression compression_of(ArchiveFormat format) {
    switch (format) {
        case ArchiveFormat::Gzip:
            return TarCompression::Gzip;
        case ArchiveFormat::Bzip2:
            return TarCompression::Bzip2;
        case ArchiveFormat::Xz:
            return TarCompression::Xz;
        case ArchiveFormat::Zstd:
            return TarCompression::Zstd;
        default:
            return TarCompression::None;
    }
}

// The compress task's levels for each encoder: fast, normal, max.
int level_of(TarCompression c, UpdateLevel level) {
    // Fast picks column 0, Max column 2 and anything else column 1; for example Zstd at Normal
    // gives 10 and gzip at Fast gives 1, while bzip2 is always 9.
    const int i = level == UpdateLevel::Fast ? 0 : level == UpdateLevel::Max ? 2 : 1;
    static constexpr int kZlib[] = {1, 6, 9};
    static constexpr int kXz[] = {1, 6, 9};
    static constexpr int kZstd[] = {3, 10, 19};
    switch (c) {
        case TarCompression::Gzip:
            return kZlib[i];
        case TarCompression::Xz:
            return kXz[i];
        case TarCompression::Zstd:
            return kZstd[i];
        case TarCompression::Bzip2:
            return 9;
        case TarCompression::None:
            break;
    }
    return 6;
}

// An archive entry's data for the writer, holes of a sparse entry as zeros.
class BlockReader {
public:
    // Holds references only, so the stream, cancel flag and progress must outlive it; update_tar
    // builds one per entry.
    BlockReader(EntryStream& stream, const CancelFlag& cancel, UpdateProgress& progress)
        : stream_(stream), cancel_(cancel), progress_(progress) {}

    // Fills at most n bytes and returns the count, or 0 once the stream gives a block of size 0; a
    // call either writes zeros up to the next block or copies from the current one, never both, so
    // the caller loops until 0.
    Result<std::size_t> read(unsigned char* buf, std::size_t n) {
        if (cancel_.is_set()) return cancelled();
        if (!have_ && !ended_) {
            auto b = stream_.read_block();
            if (!b) return std::move(b).error();
            block_ = *b;
            used_ = 0;
            have_ = true;
            if (block_.size == 0) ended_ = true;
        }
        if (ended_) return std::size_t{0};
        // block_.offset is the block's place in the entry's data; for example with pos_ 0, a block
        // at 5000 and n 4096, one call gives 4096 zeros and the next 904, then copying starts.
        // Zeros are not counted as progress.
        if (pos_ < block_.offset) {  // a hole before the block
            const auto zeros =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, block_.offset - pos_));
            std::memset(buf, 0, zeros);
            pos_ += zeros;
            return zeros;
        }
        const std::size_t take = std::min(n, block_.size - used_);
        std::memcpy(buf, block_.data + used_, take);
        used_ += take;
        pos_ += take;
        progress_.bytes(take);
        if (used_ == block_.size) have_ = false;
        return take;
    }

private:
    EntryStream& stream_;
    const CancelFlag& cancel_;
    UpdateProgress& progress_;
    DataBlock block_;
    std::size_t used_ = 0;
    // Offset reached in the entry's data, holes included; compared with block_.offset to find a
    // hole.
    std::uint64_t pos_ = 0;
    bool have_ = false;
    // Set by the zero-size block that ends the entry; later calls return 0 without touching the
    // stream.
    bool ended_ = false;
};

// Opens the archive afresh with no password and an empty selection; update_tar calls it once for
// each of its three passes: headers, rewrite and read-back.
Result<std::unique_ptr<EntryStream>> open_entries(const std::string& path,
                                                  const CancelFlag& cancel) {
    auto reader = open_reader(path);
    if (!reader) return std::move(reader).error();
    auto stream = (*reader)->entries(std::nullopt, {}, cancel);
    if (!stream) return std::move(stream).error();
    return std::move(*stream);
}

// Adds one file, folder or link from disk.
Status add_from_disk(TarWriter& w, const UpdateSource& s, const CancelFlag& cancel,
                     UpdateProgress& progress, TaskStats& stats) {
    const std::string name = entry_key(s.name);
    struct stat st {};
    if (::lstat(s.path.c_str(), &st) != 0) return system_failure(errno, s.path);
    if (S_ISDIR(st.st_mode)) {
        ++stats.dirs;
        return w.add_directory(name, st);
    }
    if (S_ISLNK(st.st_mode)) {
        // A link's st_size is its target's length; where that is 0 a 4096-byte buffer is tried,
        // and the text is cut to readlink's count, as readlink adds no terminator.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
        ssize_t n = ::readlink(s.path.c_str(), target.data(), target.size());
        if (n < 0) return system_failure(errno, s.path);
        target.resize(static_cast<std::size_t>(n));
        ++stats.files;
        return w.add_symlink(name, target, st);
    }
    auto in = File::open_read(s.path);
    if (!in) return system_failure(errno ? errno : EIO, s.path);
    ++stats.files;
    std::uint64_t seen = 0;
    // The writer pulls the data through this callback; each call checks for cancel and counts the
    // bytes in the stats and the progress under the entry's name.
    auto ok = w.add_file(name, st, [&](unsigned char* buf, std::size_t n) -> Result<std::size_t> {
        if (cancel.is_set()) return cancelled();
        auto got = in->read(buf, n);
        if (!got) return std::move(got).error().with_path(s.path);
        seen += *got;
        stats.bytes += *got;
        progress.bytes(*got, name);
        return *got;
    });
    return ok;
}

}  // namespace

// Pass one gathers headers and sizes, the plan decides each entry's fate, pass two streams kept
// entries into a new tar and appends the additions, and the result is read back and counted before
// it replaces the original.
TaskOutcome update_tar(const UpdateContext& ctx, ArchiveFormat format) {
    // The headers first.
    std::vector<Header> headers;
    std::uint64_t unpacked = 0;
    {
        auto stream = open_entries(ctx.path, ctx.cancel);
        if (!stream) return std::move(stream).error();
        // A stream that reports it ignores the selection is refused as CannotUpdate, with the
        // format's name in the error.
        if ((*stream)->ignores_selection()) {
            Error e = fail(ErrorCode::CannotUpdate);
            e.method = std::string(display_name(format));
            return e;
        }
        ArchiveEntry e;
        for (;;) {
            if (ctx.cancel.is_set()) return cancelled();
            auto more = (*stream)->next(e);
            if (!more) return std::move(more).error();
            if (!*more) break;
            // Includes entries the plan drops, since pass two counts their sizes as progress too.
            unpacked += e.size;
            headers.push_back({std::move(e.name), e.kind, std::move(e.target)});
        }
    }
    std::vector<ExistingEntry> existing;
    existing.reserve(headers.size());
    // In archive order, so plan.fates[i] belongs to headers[i].
    for (const auto& h : headers) existing.push_back({h.name, h.kind == EntryKind::Dir});
    auto planned = make_plan(existing, ctx.request);
    if (!planned) return std::move(planned).error();
    const Plan& plan = *planned;

    // Hard links name a file stored before them. The writer joins names of
    // one file by device and inode, so the kept targets get an inode each
    // and their links the same one: a renamed target takes its links along.
    std::unordered_map<std::string, std::size_t> index_of;  // key -> last header of that name
    // Among duplicate names the last wins, so a target name that appears again after its link is
    // found at or after the link and rejected below.
    for (std::size_t i = 0; i < headers.size(); ++i) index_of[entry_key(headers[i].name)] = i;
    std::vector<ino_t> inode(headers.size(), 0);
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (headers[i].kind != EntryKind::Hardlink || !plan.fates[i].keep) continue;
        auto it = index_of.find(entry_key(headers[i].target));
        // The target must exist, come before the link and be kept; otherwise EntryNotFound names
        // it.
        if (it == index_of.end() || it->second >= i || !plan.fates[it->second].keep) {
            Error e = fail(ErrorCode::EntryNotFound);
            e.entry = entry_key(headers[i].target);
            return e;
        }
        // Index plus one, because inode 0 means no group (see the nlink test below); a target at 3
        // and its link at 7 both get inode 4.
        inode[it->second] = static_cast<ino_t>(it->second + 1);
        inode[i] = static_cast<ino_t>(it->second + 1);
    }

    // Every entry's size plus the walk-time sizes of the additions the plan keeps; only those
    // additions count as files.
    std::uint64_t total = unpacked;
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

    auto made = BesideFile::create(ctx.path);
    if (!made) return std::move(made).error();
    BesideFile& outfile = *made;
    TarWriteSettings settings;
    settings.compression = compression_of(format);
    settings.level = level_of(settings.compression, ctx.request.level);
    settings.threads = std::max(1u, std::thread::hardware_concurrency());
    auto writer = TarWriter::create(outfile.open_path(), settings);
    if (!writer) return std::move(writer).error();
    TarWriter& w = **writer;

    auto stream = open_entries(ctx.path, ctx.cancel);
    if (!stream) return std::move(stream).error();
    ArchiveEntry e;
    std::size_t written = 0;
    for (std::size_t i = 0;; ++i) {
        if (ctx.cancel.is_set()) return cancelled();
        auto more = (*stream)->next(e);
        if (!more) return std::move(more).error();
        if (!*more) break;
        // A name that differs from pass one, or an entry beyond pass one's count, means the stream
        // no longer matches the plan: BadHeader.
        if (i >= headers.size() || e.name != headers[i].name)
            return fail(ErrorCode::BadHeader).with_entry(e.name);
        if (!plan.fates[i].keep) {
            progress.bytes(e.size);
            continue;
        }
        // The plan's new name if it has one; trailing slashes are then cut, keeping a lone "/".
        std::string name = plan.fates[i].new_name ? *plan.fates[i].new_name : e.name;
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        struct stat st {};
        // Owner is the running process, mtime the entry's or 0 when it has none.
        st.st_uid = ::getuid();
        st.st_gid = ::getgid();
        st.st_nlink = 1;
        st.st_ino = inode[i];
        st.st_size = static_cast<off_t>(e.size);
        st.st_mtim.tv_sec = static_cast<time_t>(e.modified.value_or(0));
        st.st_mtim.tv_nsec = e.modified_nsec;
        Status ok;
        switch (e.kind) {
            case EntryKind::Dir:
                // Where the entry has no mode, folders get 0755, links 0777 and files 0644.
                st.st_mode = S_IFDIR | e.mode.value_or(0755);
                ok = w.add_directory(name, st);
                break;
            case EntryKind::Symlink:
                st.st_mode = S_IFLNK | e.mode.value_or(0777);
                ok = w.add_symlink(name, e.target, st);
                break;
            case EntryKind::Hardlink:
            case EntryKind::File:
            // Hard links, files and other kinds all go in as regular files with their data; a
            // link-group member gets nlink 2 and its shared inode so the writer joins it with the
            // others.
            case EntryKind::Other: {
                st.st_mode = S_IFREG | e.mode.value_or(0644);
                if (inode[i]) st.st_nlink = 2;
                BlockReader data(**stream, ctx.cancel, progress);
                ok = w.add_file(name, st, [&data](unsigned char* buf, std::size_t n) {
                    return data.read(buf, n);
                });
                break;
            }
        }
        if (!ok) return std::move(ok).error();
        ++written;
    }

    // Additions come after every kept entry, in request order, skipping those the plan dropped.
    for (std::size_t a = 0; a < ctx.request.add.size(); ++a) {
        if (!plan.add[a]) continue;
        if (ctx.cancel.is_set()) return cancelled();
        auto ok = add_from_disk(w, ctx.request.add[a], ctx.cancel, progress, stats);
        if (!ok) return std::move(ok).error();
        progress.file_done();
        ++written;
    }
    if (auto ok = w.finish(); !ok) return std::move(ok).error();
    if (ctx.cancel.is_set()) return cancelled();

    // Read back: the whole new stream decodes and holds what was planned.
    {
        // Decodes the whole new file; any decode error fails the update, and the entry count must
        // equal what was written.
        auto check = open_entries(outfile.open_path(), ctx.cancel);
        if (!check) return std::move(check).error();
        std::size_t count = 0;
        for (;;) {
            auto more = (*check)->next(e);
            if (!more) return std::move(more).error();
            if (!*more) break;
            ++count;
        }
        if (count != written)
            return fail(ErrorCode::BadHeader).with_detail("the new archive differs");
    }
    progress.report();
    // Only now does the new file take the original's name.
    auto ok = outfile.replace(ctx.path, ctx.original);
    if (!ok) return std::move(ok).error();
    return stats;
}

}  // namespace sorvik::update
