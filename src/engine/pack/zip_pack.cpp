#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "engine/pack/pack_formats.h"
#include "engine/zipwrite/zip_writer.h"

namespace sorvik {

namespace {

// The Unix mode stored for an entry: what the walk saw (a special file is
// stored as an empty regular file, with its permissions).
std::uint32_t zip_mode(const WalkEntry& e, std::uint32_t fallback) {
    if (e.mode == 0) return fallback;
    const std::uint32_t perms = e.mode & 07777;
    return (e.is_dir ? S_IFDIR : S_IFREG) | perms;
}

// One DOS date and time for the whole archive: now, in UTC.
zip::DosDateTime zip_time_now() {
    return zip::unix_to_dos(static_cast<std::int64_t>(std::time(nullptr)));
}

// A big file's Deflate parts (1 MiB each). Each part but the first is primed
// with the 32 KiB before it, so matches reach back across the seam as they
// would in one stream; each part but the last ends with a sync flush (the
// block ends there, plus an empty stored block of 5 bytes). The cost is that
// byte-aligned block end once per MiB: the bench's 256 MiB text grows by
// 0.005% (127,261,257 -> 127,267,472 bytes at the normal level).
constexpr std::uint64_t kDeflatePart = 1 << 20;

class ZipFormat : public PackFormat {
public:
    ZipFormat(std::unique_ptr<ZipWriter> writer, int level, const SecretText& password)
        : writer_(std::move(writer)), level_(level), password_(password) {}

    WalkRules rules() const override {
        WalkRules r;
        r.report_bytes = true;
        return r;
    }
    std::optional<FileIdentity> output_identity() const override {
        return identity_of_fd(writer_->fd());
    }
    void set_slots(unsigned n) override { slots_.resize(n); }
    std::uint64_t part_size() const override { return kDeflatePart; }

    void encode(unsigned slot, const PieceJob& job, EncodedPiece& out,
                const StopSignal& cancel) override {
        Slot& s = slots_.get(slot, [this] { return std::make_unique<Slot>(level_); });
        PieceReader reader(job, out);
        if (!reader.open()) return;
        Status st;
        if (job.first) {
            st = s.encoder.start();
        } else {
            // The window before the part: its preset dictionary.
            const std::uint64_t back = std::min<std::uint64_t>(job.offset, 32 * 1024);
            auto got = reader.file().read_at(s.buffer.data(), back, job.offset - back);
            if (!got) {
                out.read_error = std::move(got).error();
                out.ended = true;
                return;
            }
            st = s.encoder.start(s.buffer.data(), *got);
        }
        auto sink = [&out](const unsigned char* d, std::size_t n) -> Status {
            out.data.insert(out.data.end(), d, d + n);
            return {};
        };
        while (st) {
            if (!job.whole && cancel.is_set()) {
                out.cancelled = true;
                return;
            }
            std::size_t n = reader.next(s.buffer.data(), s.buffer.size());
            if (n == 0) break;
            st = s.encoder.feed(s.buffer.data(), n, sink);
        }
        out.ended = reader.ends_stream();
        if (st) st = out.ended ? s.encoder.finish(sink) : s.encoder.finish_piece(sink);
        if (!st) {
            out.encode_error = std::move(st).error();
            return;
        }
        out.crc = s.encoder.crc();
        out.size = s.encoder.uncompressed_size();
        if (job.first && !password_.empty()) {
            auto enc = ZipAesEncryptor::create(password_.text(), out.aes_prefix);
            if (!enc) {
                out.encode_error = std::move(enc).error();
                return;
            }
            out.aes = std::move(*enc);
        }
    }

    Status add_directory(const WalkEntry& entry) override {
        auto st = writer_->add_directory(entry.name + "/", zip_mode(entry, kZipDirMode));
        return st;
    }

    Status add_link(const WalkEntry& entry, const std::string& target) override {
        auto st = writer_->start_file(entry.name, S_IFLNK | 0777);
        if (!st) return st;
        return writer_->write(reinterpret_cast<const unsigned char*>(target.data()), target.size());
    }

    Result<bool> begin_file(const WalkEntry& entry, EncodedPiece& first) override {
        auto st = writer_->begin_encoded_file(entry.name, zip_mode(entry, kZipFileMode),
                                              std::move(first.aes), first.aes_prefix);
        if (!st) return std::move(st).error();
        return true;
    }

    Status write_piece(const WalkEntry&, const EncodedPiece& piece) override {
        return writer_->write_encoded(piece.data.data(), piece.data.size());
    }

    Status end_file(const WalkEntry&, std::uint32_t crc, std::uint64_t size, bool) override {
        return writer_->end_encoded_file(crc, size);
    }

    Status finish() override { return writer_->finish(); }

private:
    struct Slot {
        explicit Slot(int level) : encoder(level), buffer(kPackReadBuffer) {}
        DeflateEntryEncoder encoder;
        std::vector<unsigned char> buffer;
    };
    std::unique_ptr<ZipWriter> writer_;
    int level_;
    SecretText password_;
    SlotEncoders<Slot> slots_;
};

}  // namespace

Result<std::unique_ptr<PackFormat>> make_zip_pack(const std::string& path,
                                                  const PackSettings& settings) {
    ZipWriteSettings zs;
    zs.deflate_level = settings.level;
    zs.time = zip_time_now();
    zs.password = settings.password.text();
    auto writer = ZipWriter::create(path, zs);
    OPENSSL_cleanse(zs.password.data(), zs.password.size());
    if (!writer) return std::move(writer).error();
    return std::unique_ptr<PackFormat>(
        std::make_unique<ZipFormat>(std::move(*writer), settings.level, settings.password));
}

}  // namespace sorvik
