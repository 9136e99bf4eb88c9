#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "engine/pack/pack_formats.h"
#include "engine/sevenzwrite/lzma2_block_cache.h"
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

// A big file's LZMA2 parts: each starts with a fresh dictionary, so the
// matches a part could have found in the part before it are lost, and the
// part's first megabytes compress as if the file started there. Parts are
// eight dictionaries long (64 MiB at the normal level) to keep that small;
// what it costs is measured in bench/README.md ("Parallel packing"). Files the
// BCJ x86 filter goes through are never split: the filter's state runs
// across the whole file.
std::uint64_t lzma2_part_size(int preset) {
    return std::max<std::uint64_t>(std::uint64_t{8} << 20,
                                   std::uint64_t{8} * sevenz_preset_dict(preset));
}

class SevenZipFormat : public PackFormat {
public:
    explicit SevenZipFormat(std::unique_ptr<SevenZipWriter> writer)
        : writer_(std::move(writer)), preset_(writer_->preset()) {}

    WalkRules rules() const override {
        WalkRules r;
        r.walk_folder_without_name = true;
        r.report_directories = true;
        r.report_bytes = true;
        r.cancel_before_each_source = true;
        return r;
    }
    std::optional<FileIdentity> output_identity() const override {
        return identity_of_fd(writer_->fd());
    }
    void set_slots(unsigned n) override { slots_.resize(n); }
    std::uint64_t part_size() const override { return lzma2_part_size(preset_); }
    bool keep_whole(const unsigned char* head, std::size_t n) const override {
        return preset_ >= 9 && is_x86_executable(head, n);
    }

    void encode(unsigned slot, const PieceJob& job, EncodedPiece& out,
                const StopSignal& cancel) override {
        Slot& s = slots_.get(slot, [] { return std::make_unique<Slot>(); });
        PieceReader reader(job, out);
        if (!reader.open()) return;
        if (job.whole && preset_ >= 9) {
            unsigned char head[512];
            out.x86 = is_x86_executable(head, reader.file().peek(head, sizeof head));
        }
        // A whole file up to a few MiB is read first: when it all came in,
        // its block may be one made already for a copy of it (see
        // Lzma2BlockCache).
        std::size_t buffered = 0;
        bool at_end = false;
        if (job.whole && job.length < kWholeReadLimit) {
            const auto cap = static_cast<std::size_t>(job.length) + 1;
            if (s.whole.size() < cap) s.whole.resize(cap);
            while (buffered < cap) {
                std::size_t n = reader.next(s.whole.data() + buffered, cap - buffered);
                if (n == 0) {
                    at_end = true;
                    break;
                }
                buffered += n;
            }
            if (at_end && !out.read_error) {
                auto st = blocks_.encode(s.encoder, s.whole.data(), buffered, job.length, preset_,
                                         out.x86, out.data, out.crc);
                if (!st) out.encode_error = std::move(st).error();
                out.size = buffered;
                out.ended = true;
                return;
            }
        }
        auto st = s.encoder.start(job.length, preset_, out.x86);
        auto sink = [&out](const unsigned char* d, std::size_t n) -> Status {
            out.data.insert(out.data.end(), d, d + n);
            return {};
        };
        if (st && buffered > 0) st = s.encoder.feed(s.whole.data(), buffered, sink);
        while (st && !at_end) {
            if (!job.whole && cancel.is_set()) {
                out.cancelled = true;
                return;
            }
            std::size_t n = reader.next(s.buffer.data(), s.buffer.size());
            if (n == 0) break;
            st = s.encoder.feed(s.buffer.data(), n, sink);
        }
        out.ended = reader.ends_stream();
        if (st) st = s.encoder.finish(sink);
        if (!st) {
            out.encode_error = std::move(st).error();
            return;
        }
        // Parts are joined without the end marker of all but the last.
        if (!out.ended && !out.data.empty() && out.data.back() == 0) out.data.pop_back();
        out.crc = s.encoder.crc();
        out.size = s.encoder.unpack_size();
    }

    Status add_directory(const WalkEntry& entry) override {
        SevenZipItem item;
        item.attributes = sevenz_attributes(entry.mode, true);
        writer_->add_directory(entry.name, sevenz_times(entry), item);
        return {};
    }

    Status add_link(const WalkEntry& entry, const std::string& target) override {
        SevenZipItem item;
        item.attributes = sevenz_attributes(S_IFLNK | 0777, false);
        std::size_t pos = 0;
        auto st = writer_->add_file(
            entry.name, sevenz_link_times(entry), target.size(),
            [&target, &pos](unsigned char* buf, std::size_t n) -> Result<std::size_t> {
                std::size_t take = std::min(n, target.size() - pos);
                std::memcpy(buf, target.data() + pos, take);
                pos += take;
                return take;
            },
            item);
        return st;
    }

    Result<bool> begin_file(const WalkEntry& entry, EncodedPiece&) override {
        auto st = writer_->begin_encoded_file(entry.name);
        if (!st) return std::move(st).error();
        return true;
    }

    Status write_piece(const WalkEntry&, const EncodedPiece& piece) override {
        return writer_->write_encoded(piece.data.data(), piece.data.size());
    }

    Status end_file(const WalkEntry& entry, std::uint32_t crc, std::uint64_t size,
                    bool x86) override {
        SevenZipItem item;
        if (entry.mode != 0)
            item.attributes = sevenz_attributes(S_IFREG | (entry.mode & 07777), false);
        item.x86 = x86;
        auto st = writer_->end_encoded_file(entry.name, sevenz_times(entry), size, crc, item);
        return st;
    }

    Status finish() override { return writer_->finish(); }

private:
    struct Slot {
        Slot() : buffer(kPackReadBuffer) {}
        Lzma2BlockEncoder encoder;
        std::vector<unsigned char> buffer;
        std::vector<unsigned char> whole;  // a whole small file
    };
    // Files below this size are read whole before encoding (per thread).
    static constexpr std::uint64_t kWholeReadLimit = std::uint64_t{8} << 20;
    std::unique_ptr<SevenZipWriter> writer_;
    int preset_;
    SlotEncoders<Slot> slots_;
    Lzma2BlockCache blocks_;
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
    return std::unique_ptr<PackFormat>(std::make_unique<SevenZipFormat>(std::move(*writer)));
}

}  // namespace sorvik
