#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "engine/pack/pack_formats.h"
#include "engine/sevenzwrite/sevenz_writer.h"

namespace sorvik {

namespace {

// 7z attributes on Unix: the Windows bits (folder, archive, read-only), then
// 0x8000 saying the high 16 bits hold the Unix mode.
std::optional<std::uint32_t> sevenz_attributes(std::uint32_t mode, bool is_dir) {
    if (mode == 0) return std::nullopt;
    std::uint32_t attrib = is_dir ? 0x10 : 0x20;
    if ((mode & S_IWUSR) == 0) attrib |= 0x01;
    return attrib | 0x8000 | (mode << 16);
}

std::optional<std::uint64_t> sevenz_time_of(const struct timespec& t) {
    return sevenz_time(t.tv_sec, static_cast<std::uint32_t>(t.tv_nsec));
}

// The times the walk read: modified, created and accessed.
SevenZipTimes sevenz_times(const WalkEntry& e) {
    SevenZipTimes t;
    if (!e.examined) return t;
    t.modified = sevenz_time_of(e.st.st_mtim);
    if (e.birth) t.created = sevenz_time_of(*e.birth);
    t.accessed = sevenz_time_of(e.st.st_atim);
    return t;
}

// Times of a link itself: only when it was changed.
SevenZipTimes sevenz_link_times(const WalkEntry& e) {
    SevenZipTimes t;
    if (e.examined) t.modified = sevenz_time_of(e.st.st_mtim);
    return t;
}

// The 7z format packs solid: the walk only lists the files (and reads the
// links' targets); finish() hands the list to the writer, which orders the
// files, lays them out in solid blocks and encodes the blocks on the task's
// threads (SevenZipWriter::add_solid, sevenz_solid.h). Progress during the
// walk names the entries without counting bytes; the bytes are counted while
// the blocks are encoded.
class SevenZipFormat : public PackFormat {
public:
    SevenZipFormat(std::unique_ptr<SevenZipWriter> writer, const PackSettings& settings)
        : writer_(std::move(writer)),
          threads_(encode_threads(settings.threads)),
          reporter_(settings.reporter),
          cancel_(settings.cancel) {}

    WalkRules rules() const override {
        WalkRules r;
        r.walk_folder_without_name = true;
        r.report_directories = true;
        r.cancel_before_each_source = true;
        return r;
    }
    std::optional<FileIdentity> output_identity() const override {
        return identity_of_fd(writer_->fd());
    }
    void set_slots(unsigned) override {}
    // Files are never cut by the driver: the writer lays them out.
    std::uint64_t part_size() const override { return UINT64_MAX; }

    // Only opened here (a file that cannot be opened fails the task as it
    // is met); its bytes are read when the blocks are encoded. The size is
    // the walk's.
    void encode(unsigned, const PieceJob& job, EncodedPiece& out, const StopSignal&) override {
        PieceReader reader(job, out);
        if (!reader.open()) return;
        out.size = job.length;
        out.ended = true;
    }

    Status add_directory(const WalkEntry& entry) override {
        SevenZipItem item;
        item.attributes = sevenz_attributes(entry.mode, true);
        writer_->add_directory(entry.name, sevenz_times(entry), item);
        return {};
    }

    Status add_link(const WalkEntry& entry, const std::string& target) override {
        SevenZipSolidFile f;
        f.name = entry.name;
        f.data = target;
        f.size = target.size();
        f.times = sevenz_link_times(entry);
        f.attributes = sevenz_attributes(S_IFLNK | 0777, false);
        files_.push_back(std::move(f));
        return {};
    }

    Result<bool> begin_file(const WalkEntry&, EncodedPiece&) override { return true; }
    Status write_piece(const WalkEntry&, const EncodedPiece&) override { return {}; }

    Status end_file(const WalkEntry& entry, std::uint32_t, std::uint64_t size, bool) override {
        SevenZipSolidFile f;
        f.name = entry.name;
        f.path = entry.path;
        f.size = size;
        f.times = sevenz_times(entry);
        if (entry.mode != 0)
            f.attributes = sevenz_attributes(S_IFREG | (entry.mode & 07777), false);
        files_.push_back(std::move(f));
        return {};
    }

    Status finish() override {
        SevenZipSolidOptions options;
        options.threads = threads_;
        options.cancel = cancel_;
        if (reporter_) {
            const ProgressReporter& reporter = reporter_;
            const CancelFlag cancel = cancel_;
            options.progress = [&reporter, cancel](const std::string& current, std::uint64_t bytes,
                                                   std::uint64_t files) {
                // Nothing is reported once the task is asked to stop.
                if (cancel.is_set()) return;
                TaskProgress p;
                p.current_file = current;
                p.processed_bytes = bytes;
                p.files_done = static_cast<std::uint32_t>(files);
                reporter(p);
            };
        }
        auto st = writer_->add_solid(files_, options);
        if (!st) return st;
        // A stop asked for at the last report still stops the task.
        if (cancel_.is_set()) return cancelled();
        return writer_->finish();
    }

private:
    std::unique_ptr<SevenZipWriter> writer_;
    unsigned threads_;
    ProgressReporter reporter_;
    CancelFlag cancel_;
    std::vector<SevenZipSolidFile> files_;
};

}  // namespace

Result<std::unique_ptr<PackFormat>> make_sevenz_pack(const std::string& path,
                                                     const PackSettings& settings) {
    SevenZipWriteSettings ss;
    ss.preset = settings.level;
    ss.password = settings.password.text();
    ss.encrypt_header = settings.encrypt_names && !settings.password.empty();
    auto writer = SevenZipWriter::create(path, ss);
    OPENSSL_cleanse(ss.password.data(), ss.password.size());
    if (!writer) return std::move(writer).error();
    return std::unique_ptr<PackFormat>(
        std::make_unique<SevenZipFormat>(std::move(*writer), settings));
}

}  // namespace sorvik
