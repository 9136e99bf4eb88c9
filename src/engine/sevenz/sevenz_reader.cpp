// The 7z reader, on libarchive's 7-Zip format reader (every coder it decodes:
// Copy, LZMA, LZMA2, PPMd, BZip2, Deflate, Delta and the branch filters,
// BCJ2 included). Each operation opens the archive anew; the reader keeps only
// the path.
#include "engine/sevenz/sevenz_reader.h"

#include "engine/common/fs.h"
#include "engine/libarchive_util/libarchive_util.h"
#include "engine/names/entry_names.h"

namespace sorvik {

namespace {

constexpr const char* kOpenPrefix = "打开 7Z 失败: ";
constexpr const char* kExtractPrefix = "解压 7Z 失败: ";
constexpr std::size_t kReadBlock = 64 * 1024;

// Library reasons that speak of a password would make the page ask for one,
// which cannot help: no encryption coder is supported.
std::string reason_text(std::string reason) {
    if (la::mentions_password(reason)) return "encrypted content is not supported (7zAES)";
    return reason;
}

Error open_error(archive* a) {
    return fail(kOpenPrefix + reason_text(la::error_text(a, "Damaged 7-Zip archive")));
}

Error extract_error(std::string reason) {
    if (reason.find(kCancelledMessage) != std::string::npos) return cancelled();
    return fail(kExtractPrefix + reason_text(std::move(reason)));
}

Result<la::ArchiveHandle> open_archive(const std::string& path) {
    la::ArchiveHandle a = la::new_reader();
    if (!a) return fail(std::string(kOpenPrefix) + "Not enough memory");
    archive_read_support_format_7zip(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), kReadBlock) != ARCHIVE_OK)
        return open_error(a.get());
    return a;
}

// One header as this reader sees it.
struct Header {
    bool is_dir = false;
    std::string name;  // "\" turned into "/", a directory's trailing "/" removed
    std::uint64_t size = 0;
};

// Reads the next header: true with `out` filled, false at the end, or the
// library's failure reason. An entry without a usable name gets an empty one.
Result<bool> next_header(archive* a, Header& out) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return false;
    if (rc < ARCHIVE_WARN) return fail(la::error_text(a, "Damaged 7-Zip archive"));
    out.is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    out.name = la::slashes_to_forward(la::entry_path(entry).value_or(""));
    if (out.is_dir)
        while (!out.name.empty() && out.name.back() == '/') out.name.pop_back();
    la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    out.size = out.is_dir || size < 0 ? 0 : static_cast<std::uint64_t>(size);
    return true;
}

class SevenZReader : public ArchiveReader {
public:
    explicit SevenZReader(std::string path) : path_(std::move(path)) {}

    ArchiveFormat format() const override { return ArchiveFormat::SevenZ; }

    Result<std::vector<ArchiveEntry>> list() override {
        la::Utf8LocaleScope utf8;
        auto a = open_archive(path_);
        if (!a) return std::move(a).error();
        std::vector<ArchiveEntry> entries;
        Header h;
        for (;;) {
            auto more = next_header(a->get(), h);
            if (!more) return fail(kOpenPrefix + reason_text(more.message()));
            if (!*more) break;
            if (h.name.empty()) continue;
            std::string name = normalize_entry_name(h.name);
            if (is_junk_entry(name)) continue;
            ArchiveEntry e;
            e.name = std::move(name);
            e.size = h.size;
            e.is_dir = h.is_dir;
            entries.push_back(std::move(e));
        }
        return entries;
    }

    Result<TaskStats> extract(const std::string& dest_dir, const Password&,
                              const Selection& selection, const ProgressReporter& reporter,
                              const CancelFlag& cancel) override {
        la::Utf8LocaleScope utf8;
        // Totals first, from the headers alone (no data is decoded for this).
        std::uint32_t files_total = 0;
        std::uint64_t bytes_total = 0;
        {
            auto a = open_archive(path_);
            if (!a) return std::move(a).error();
            Header h;
            for (;;) {
                auto more = next_header(a->get(), h);
                if (!more) return fail(kOpenPrefix + reason_text(more.message()));
                if (!*more) break;
                if (h.is_dir || !entry_selected(normalize_entry_name(h.name), selection)) continue;
                ++files_total;
                bytes_total += h.size;
            }
        }

        auto a = open_archive(path_);
        if (!a) return std::move(a).error();
        TaskStats stats;
        stats.output_dir = dest_dir;
        la::SourceFiles sources;
        sources.add(path_);
        Header h;
        for (;;) {
            if (cancel.is_set()) return cancelled();
            // Data of an entry left unread (skipped, or a directory) is
            // decoded and dropped here, so later entries of a solid block
            // get their own bytes.
            auto more = next_header(a->get(), h);
            if (!more) return extract_error(more.message());
            if (!*more) break;
            if (h.name.empty() || is_junk_entry(h.name)) continue;
            std::string name = normalize_entry_name(h.name);
            if (!entry_selected(name, selection)) continue;
            auto target = safe_entry_path(dest_dir, name);
            if (!target) return extract_error(target.message());

            if (h.is_dir) {
                auto made = create_directories(*target);
                if (!made) return extract_error(made.message());
                ++stats.dirs;
                continue;
            }
            std::string parent = parent_path(*target);
            if (!parent.empty()) {
                auto made = create_directories(parent);
                if (!made) return extract_error(made.message());
            }
            if (reporter)
                reporter(TaskProgress{name, stats.bytes, bytes_total, stats.files, files_total});
            if (sources.contains(*target)) return extract_error(la::overwrites_archive_text(name));
            auto out = File::create(*target);
            if (!out) return extract_error(out.message());
            if (cancel.is_set()) return cancelled();
            la::CopyResult copied = la::copy_entry_data(a->get(), *out, cancel);
            if (copied.failure == la::CopyFailure::Cancelled) return cancelled();
            if (!copied.ok()) return extract_error(copied.text);
            if (copied.size < h.size) return extract_error("Truncated 7-Zip file data");
            out->close();
            ++stats.files;
            stats.bytes += h.size;
        }
        return stats;
    }

private:
    std::string path_;
};

}  // namespace

ReaderPtr make_sevenz_reader(const std::string& path) {
    return std::make_unique<SevenZReader>(path);
}

}  // namespace sorvik
