// The 7z reader, on libarchive's 7-Zip format reader (every coder it decodes:
// Copy, LZMA, LZMA2, PPMd, BZip2, Deflate, Delta and the branch filters,
// BCJ2 included). Each operation opens the archive anew; the reader keeps only
// the path.
#include "engine/sevenz/sevenz_reader.h"

#include <algorithm>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"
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

Result<la::ArchiveHandle> open_archive(const std::string& path) {
    la::ArchiveHandle a = la::new_reader();
    if (!a) return fail(std::string(kOpenPrefix) + "Not enough memory");
    archive_read_support_format_7zip(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), kReadBlock) != ARCHIVE_OK)
        return open_error(a.get());
    return a;
}

// The entry's metadata as the model has it: "\" turned into "/", a
// folder's trailing "/" removed. An entry without a usable name gets an
// empty one.
void fill_entry(archive_entry* entry, ArchiveEntry& e) {
    e = ArchiveEntry{};
    const auto type = archive_entry_filetype(entry);
    e.is_dir = type == AE_IFDIR;
    e.name = la::slashes_to_forward(la::entry_path(entry).value_or(""));
    if (e.is_dir)
        while (!e.name.empty() && e.name.back() == '/') e.name.pop_back();
    e.kind = e.is_dir ? EntryKind::Dir : EntryKind::File;
    if (type == AE_IFLNK) {
        e.kind = EntryKind::Symlink;
        const char* target = archive_entry_symlink_utf8(entry);
        if (!target) target = archive_entry_symlink(entry);
        e.target = to_valid_utf8(target ? target : "");
    }
    la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    e.size = e.is_dir || size < 0 ? 0 : static_cast<std::uint64_t>(size);
    if (archive_entry_mtime_is_set(entry) && archive_entry_mtime(entry) >= 0) {
        e.modified = static_cast<std::uint64_t>(archive_entry_mtime(entry));
        const long nsec = archive_entry_mtime_nsec(entry);
        e.modified_nsec = nsec > 0 && nsec < 1000000000 ? static_cast<std::uint32_t>(nsec) : 0;
    }
    // libarchive gives 7z entries without Unix bits a made-up mode.
    e.mode = la::entry_mode(entry);
    e.encrypted = archive_entry_is_data_encrypted(entry) > 0;
}

// Data of an entry left unread (skipped, or a directory) is decoded and
// dropped by libarchive at the next header, so later entries of a solid
// block get their own bytes.
class SevenZEntries : public EntryStream {
public:
    Status open(const std::string& path) {
        auto a = open_archive(path);
        if (!a) return std::move(a).error();
        a_ = std::move(*a);
        return {};
    }

    Result<bool> next(ArchiveEntry& e) override {
        for (;;) {
            archive_entry* entry = nullptr;
            int rc = archive_read_next_header(a_.get(), &entry);
            if (rc == ARCHIVE_EOF) return false;
            if (rc < ARCHIVE_WARN)
                return Error{
                    failure_text(reason_text(la::error_text(a_.get(), "Damaged 7-Zip archive"))),
                    ErrorKind::Damaged};
            fill_entry(entry, e);
            if (e.name.empty()) continue;
            current_ = e;
            end_ = 0;
            done_ = e.kind != EntryKind::File;
            return true;
        }
    }

    Result<DataBlock> read_block() override {
        if (done_) return DataBlock{};
        const void* block = nullptr;
        std::size_t len = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(a_.get(), &block, &len, &offset);
        if (rc == ARCHIVE_EOF) {
            done_ = true;
            if (end_ < current_.size)
                return Error{failure_text("Truncated 7-Zip file data"), ErrorKind::Damaged};
            return DataBlock{};
        }
        // A warning on any read is a failure: 7z reports a bad CRC that way.
        if (rc != ARCHIVE_OK || offset < 0) {
            done_ = true;
            const ErrorKind kind = current_.encrypted ? ErrorKind::Unsupported : ErrorKind::Damaged;
            return Error{failure_text(reason_text(la::error_text(a_.get(), "Read error"))), kind};
        }
        const auto at = static_cast<std::uint64_t>(offset);
        end_ = std::max<std::uint64_t>(end_, at + len);
        if (len == 0) return read_block();
        return DataBlock{static_cast<const unsigned char*>(block), len, at};
    }

    std::string failure_text(std::string reason) const override {
        return kExtractPrefix + std::move(reason);
    }

private:
    // Names are converted as headers are read, for the stream's whole life;
    // made first, so that it switches the thread before anything is read.
    la::Utf8LocaleScope utf8_;
    la::ArchiveHandle a_;
    ArchiveEntry current_;
    std::uint64_t end_ = 0;
    bool done_ = true;
};

class SevenZReader : public ArchiveReader {
public:
    explicit SevenZReader(std::string path) : path_(std::move(path)) {}

    ArchiveFormat format() const override { return ArchiveFormat::SevenZ; }

    Result<std::vector<ArchiveEntry>> list() override {
        la::Utf8LocaleScope utf8;
        auto a = open_archive(path_);
        if (!a) return std::move(a).error();
        std::vector<ArchiveEntry> entries;
        for (;;) {
            archive_entry* entry = nullptr;
            int rc = archive_read_next_header(a->get(), &entry);
            if (rc == ARCHIVE_EOF) break;
            if (rc < ARCHIVE_WARN)
                return fail(kOpenPrefix +
                            reason_text(la::error_text(a->get(), "Damaged 7-Zip archive")));
            ArchiveEntry e;
            fill_entry(entry, e);
            if (e.name.empty()) continue;
            e.name = normalize_entry_name(e.name);
            if (is_junk_entry(e.name)) continue;
            entries.push_back(std::move(e));
        }
        return entries;
    }

    Result<std::unique_ptr<EntryStream>> entries(const Password&, const EntryWanted&,
                                                 const CancelFlag&) override {
        auto stream = std::make_unique<SevenZEntries>();
        if (auto opened = stream->open(path_); !opened) return opened.error();
        return std::unique_ptr<EntryStream>(std::move(stream));
    }

    std::vector<std::string> source_files() const override { return {path_}; }
    bool lists_quickly() const override { return true; }

private:
    std::string path_;
};

}  // namespace

ReaderPtr make_sevenz_reader(const std::string& path) {
    return std::make_unique<SevenZReader>(path);
}

}  // namespace sorvik
