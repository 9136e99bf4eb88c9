// The tar family's PackFormat: "tar", "tar.gz", "tar.xz", "tar.zst" and
// "tar.bz2" through the tar-family writer (engine/tarwrite). The stream is
// compressed by the writer itself (xz and zstd on their own threads), so the
// driver's jobs only read the files' bytes ahead, in parallel, in order.
#include <algorithm>
#include <thread>

#include "engine/pack/pack_formats.h"
#include "engine/tarwrite/tar_writer.h"

namespace sorvik {

namespace {

// Files are read ahead in parts of this size.
constexpr std::uint64_t kTarPart = std::uint64_t{4} << 20;

TarCompression compression_of(ArchiveFormat format) {
    switch (format) {
        case ArchiveFormat::Gzip:
            return TarCompression::Gzip;
        case ArchiveFormat::Xz:
            return TarCompression::Xz;
        case ArchiveFormat::Zstd:
            return TarCompression::Zstd;
        case ArchiveFormat::Bzip2:
            return TarCompression::Bzip2;
        default:
            return TarCompression::None;
    }
}

class TarFormat : public PackFormat {
public:
    explicit TarFormat(std::unique_ptr<TarWriter> writer) : writer_(std::move(writer)) {}

    WalkRules rules() const override {
        WalkRules r;
        r.follow_source_folder_links = true;
        r.report_bytes = true;
        r.count_directories = true;
        r.cancel_before_each_source = true;
        return r;
    }
    std::optional<FileIdentity> output_identity() const override {
        return identity_of_fd(writer_->fd());
    }
    void set_slots(unsigned n) override { buffers_.resize(n); }
    std::uint64_t part_size() const override { return kTarPart; }

    // The bytes as they are: the writer compresses the whole stream.
    void encode(unsigned slot, const PieceJob& job, EncodedPiece& out,
                const StopSignal& stop) override {
        auto& buf = buffers_.get(
            slot, [] { return std::make_unique<std::vector<unsigned char>>(kPackReadBuffer); });
        PieceReader reader(job, out);
        if (!reader.open()) return;
        for (;;) {
            if (!job.whole && stop.is_set()) {
                out.cancelled = true;
                return;
            }
            // No more than the header announced (a file that grows meanwhile
            // is cut there).
            std::size_t want = buf.size();
            if (job.whole) {
                if (out.size >= job.length) break;
                want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(want, job.length - out.size));
            }
            std::size_t n = reader.next(buf.data(), want);
            if (n == 0) break;
            out.data.insert(out.data.end(), buf.data(), buf.data() + n);
            out.size += n;
        }
        out.ended = reader.ends_stream();
    }

    Status add_directory(const WalkEntry& entry) override {
        return writer_->add_directory(entry.name, entry.st);
    }

    Status add_link(const WalkEntry& entry, const std::string& target) override {
        return writer_->add_symlink(entry.name, target, entry.st);
    }

    Result<bool> begin_file(const WalkEntry& entry, EncodedPiece&) override {
        return writer_->begin_file(entry.name, entry.st);
    }

    Status write_piece(const WalkEntry&, const EncodedPiece& piece) override {
        return writer_->write_file_data(piece.data.data(), piece.data.size());
    }

    Status end_file(const WalkEntry&, std::uint32_t, std::uint64_t, bool) override {
        return writer_->end_file();
    }

    Status finish() override { return writer_->finish(); }

private:
    std::unique_ptr<TarWriter> writer_;
    SlotEncoders<std::vector<unsigned char>> buffers_;
};

}  // namespace

Result<std::unique_ptr<PackFormat>> make_tar_pack(const std::string& path,
                                                  const PackSettings& settings) {
    TarWriteSettings ts;
    ts.compression = compression_of(settings.format.format);
    ts.level = settings.level;
    ts.threads = std::max(1u, std::thread::hardware_concurrency());
    auto writer = TarWriter::create(path, ts);
    if (!writer) return std::move(writer).error();
    return std::unique_ptr<PackFormat>(std::make_unique<TarFormat>(std::move(*writer)));
}

}  // namespace sorvik
