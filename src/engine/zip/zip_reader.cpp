// The ZIP reader: opening (central directory), listing and extraction.
//
// The container code is our own: Debian's libzip fails WinZip AE-2 entries
// (which carry no CRC) with a false CRC error, has no Enhanced Deflate and
// gives times only as local time. Decompression and ciphers come from zlib,
// libbz2, liblzma, libzstd, libcrypto and the separate Enhanced Deflate
// decoder.
#include "engine/zip/zip_reader.h"

#include <vector>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"
#include "engine/libarchive_util/libarchive_util.h"
#include "engine/names/entry_names.h"
#include "engine/text/gbk.h"
#include "engine/zip/zip_directory.h"
#include "engine/zip/zip_entry_reader.h"

namespace sorvik {

namespace {

constexpr const char* kOpenPrefix = "打开 ZIP 失败: ";
constexpr const char* kEntryPrefix = "读取条目失败: ";
constexpr const char* kEmptyArchiveMessage = "压缩包为空";
constexpr std::size_t kCopyBuffer = 256 * 1024;

struct PlanItem {
    std::size_t index;  // into the entries
    bool is_dir;
};

class ZipReader : public ArchiveReader {
public:
    ZipReader(std::string path, zip::ZipDirectory dir)
        : path_(std::move(path)), dir_(std::move(dir)) {
        plan_.reserve(dir_.entries.size());
        for (std::size_t i = 0; i < dir_.entries.size(); ++i) {
            const zip::ZipEntry& e = dir_.entries[i];
            if (!is_junk_entry(e.name)) plan_.push_back(PlanItem{i, e.is_dir});
        }
    }

    ArchiveFormat format() const override { return ArchiveFormat::Zip; }

    // Answers from the directory read at opening: every entry, metadata
    // junk included, in central-directory order.
    Result<std::vector<ArchiveEntry>> list() override {
        std::vector<ArchiveEntry> out;
        out.reserve(dir_.entries.size());
        for (const zip::ZipEntry& e : dir_.entries) {
            ArchiveEntry a;
            a.name = e.name;
            a.size = e.uncompressed_size;
            a.compressed_size = e.compressed_size;
            a.is_dir = e.is_dir;
            a.modified = zip::dos_to_unix(e.dos);
            out.push_back(std::move(a));
        }
        return out;
    }

    Result<TaskStats> extract(const std::string& dest_dir, const Password& password,
                              const Selection& selection, const ProgressReporter& reporter,
                              const CancelFlag& cancel) override;

private:
    std::string path_;
    zip::ZipDirectory dir_;
    std::vector<PlanItem> plan_;
};

Result<TaskStats> ZipReader::extract(const std::string& dest_dir, const Password& password,
                                     const Selection& selection, const ProgressReporter& reporter,
                                     const CancelFlag& cancel) {
    auto opened = File::open_read(path_);
    if (!opened) return std::move(opened).error();
    File file = std::move(*opened);
    auto size = file.size();
    if (!size) return std::move(size).error();
    const std::uint64_t file_size = *size;

    if (dir_.entries.empty()) return fail(kEmptyArchiveMessage);

    std::uint32_t files_total = 0;
    std::uint64_t bytes_total = 0;
    for (const PlanItem& item : plan_) {
        const zip::ZipEntry& e = dir_.entries[item.index];
        if (!item.is_dir && entry_selected(e.name, selection)) {
            ++files_total;
            bytes_total += e.uncompressed_size;
        }
    }

    TaskStats stats;
    stats.output_dir = dest_dir;
    std::uint64_t processed = 0;
    std::vector<unsigned char> buffer(kCopyBuffer);
    const std::string* pw = password ? &*password : nullptr;
    la::SourceFiles sources;
    sources.add(path_);

    for (const zip::ZipEntry& e : dir_.entries) {
        if (cancel.is_set()) return cancelled();
        // Entries that are not extracted are never taken: one that cannot be
        // read (another password, an unknown method) does not stop the rest.
        if (is_junk_entry(e.name)) continue;
        if (!entry_selected(e.name, selection)) continue;

        zip::OpenFailure failure;
        auto reader = zip::open_entry(file, file_size, dir_.base_offset, e, pw, failure);
        if (!reader) {
            if (failure.wrong_password) return fail(zip::kWrongPasswordMessage);
            return fail(kEntryPrefix + failure.reason);
        }

        auto target = safe_entry_path(dest_dir, e.name);
        if (!target) return std::move(target).error();

        if (e.is_dir) {
            if (auto st = create_directories(*target); !st) return std::move(st).error();
            ++stats.dirs;
            continue;
        }

        const std::string parent = parent_path(*target);
        if (!parent.empty()) {
            if (auto st = create_directories(parent); !st) return std::move(st).error();
        }
        if (reporter) {
            TaskProgress p;
            p.current_file = e.name;
            p.processed_bytes = processed;
            p.total_bytes = bytes_total;
            p.files_done = stats.files;
            p.files_total = files_total;
            reporter(p);
        }
        if (sources.contains(*target)) return fail(la::overwrites_archive_text(e.name));
        auto created = File::create(*target);
        if (!created) return std::move(created).error();
        File out = std::move(*created);
        if (cancel.is_set()) return cancelled();
        for (;;) {
            auto n = reader->read(buffer.data(), buffer.size());
            if (!n) return std::move(n).error();
            if (*n == 0) break;
            if (auto st = out.write_all(buffer.data(), *n); !st) return std::move(st).error();
            processed += *n;
            if (cancel.is_set()) return cancelled();
        }
        out.close();
        ++stats.files;
        stats.bytes += e.uncompressed_size;
    }
    return stats;
}

}  // namespace

Result<ReaderPtr> open_zip_reader(const std::string& path) {
    auto opened = File::open_read(path);
    if (!opened) return std::move(opened).error();
    auto dir = zip::read_directory(*opened);
    if (!dir) return fail(kOpenPrefix + dir.message());
    return ReaderPtr(std::make_unique<ZipReader>(path, std::move(*dir)));
}

std::string decode_zip_name(std::string_view stored) {
    if (is_valid_utf8(stored)) return std::string(stored);
    return text::decode_gbk(stored);
}

}  // namespace sorvik
