// The RAR reader (RAR 4 and RAR 5, solid and multi-volume) on libarchive's
// RAR readers. Sorvik writes every file itself, so each entry goes through
// the same name rules as the other formats, safe_entry_path included.
// libarchive cannot decrypt RAR; encrypted entries fail with a message that
// does not invite the user to type a password.
#include "engine/rar/rar_reader.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"
#include "engine/libarchive_util/libarchive_util.h"
#include "engine/names/entry_names.h"
#include "engine/rar/rar_volumes.h"

namespace sorvik {

namespace {

constexpr const char* kOpenPrefix = "打开 RAR 失败: ";
constexpr const char* kListPrefix = "读取 RAR 目录失败: ";
constexpr const char* kReadPrefix = "读取 RAR 失败: ";
constexpr const char* kExtractPrefix = "解压 RAR 失败: ";

constexpr const char* kNextVolume = "Could not open next volume";
constexpr const char* kCrcError = "File CRC error";
constexpr const char* kHeaderDamaged = "File header damaged";
constexpr const char* kEncrypted = "不支持解开加密的 RAR 内容";
constexpr const char* kTooManyBroken = "损坏的条目太多，其余条目未解压";
constexpr std::size_t kReadBlock = 64 * 1024;
// How many times one extraction reopens the archive to go on past an entry
// whose data failed part-way (see RarEntries::next).
constexpr unsigned kMaxReopen = 64;

bool contains_nocase(std::string_view text, std::string_view word) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find(word) != std::string::npos;
}

// The archive being read, with what its volumes say about themselves.
struct Volumes {
    std::vector<std::string> paths;
    bool is_volume = false;     // a multi-volume set
    bool next_missing = false;  // the last volume found says another follows
    bool encrypted_headers = false;
};

Volumes find_volumes(const std::string& path) {
    Volumes v;
    v.paths = rar::volume_paths(path);
    rar::VolumeFlags first = rar::read_volume_flags(path);
    v.is_volume = first.is_volume;
    v.encrypted_headers = first.encrypted_headers;
    if (v.is_volume) {
        rar::VolumeFlags last =
            v.paths.size() == 1 ? first : rar::read_volume_flags(v.paths.back());
        v.next_missing = last.next_volume;
    }
    return v;
}

// libarchive's reason turned into the text a RAR user knows where one fits.
std::string reason_text(const Volumes& v, std::string reason) {
    if (la::mentions_password(reason) || contains_nocase(reason, "encrypt")) return kEncrypted;
    if (v.is_volume && contains_nocase(reason, "truncated")) return kNextVolume;
    if (contains_nocase(reason, "crc") || contains_nocase(reason, "checksum")) return kCrcError;
    return reason;
}

class Session {
public:
    explicit Session(const Volumes& v) : volumes_(v) {}

    // Opens all volumes as one stream.
    Status open() {
        a_ = la::new_reader();
        if (!a_) return fail(std::string(kOpenPrefix) + "Not enough memory");
        archive_read_support_format_rar(a_.get());
        archive_read_support_format_rar5(a_.get());
        std::vector<const char*> names;
        for (const auto& p : volumes_.paths) names.push_back(p.c_str());
        names.push_back(nullptr);
        if (archive_read_open_filenames(a_.get(), names.data(), kReadBlock) != ARCHIVE_OK)
            return fail(kOpenPrefix + open_reason());
        return {};
    }

    // Why the archive could not be opened at all.
    std::string open_reason() {
        if (volumes_.encrypted_headers) return kEncrypted;
        std::string reason = la::error_text(a_.get(), "Could not open archive");
        if (contains_nocase(reason, "unrecognized archive format")) return "Not a RAR archive";
        return reason_text(volumes_, std::move(reason));
    }

    archive* get() const { return a_.get(); }
    std::string reason(std::string_view fallback) {
        return reason_text(volumes_, la::error_text(a_.get(), fallback));
    }

private:
    const Volumes& volumes_;
    la::ArchiveHandle a_;
};

struct Header {
    std::string name;  // "\" turned into "/", NFC
    bool is_dir = false;
    bool is_regular = false;
    bool encrypted = false;
    std::uint64_t size = 0;
};

enum class Next { Entry, End, Failed };

// Reads the next header. A header the library gives without any name is a
// damaged one. The very first header of a set is still part of opening it.
Next next_header(Session& s, Header& h, std::string& reason, bool first) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(s.get(), &entry);
    if (rc == ARCHIVE_EOF) return Next::End;
    if (rc < ARCHIVE_WARN) {
        reason = first ? s.open_reason() : s.reason(kHeaderDamaged);
        return Next::Failed;
    }
    auto name = la::entry_path(entry);
    if (!name || name->empty()) {
        reason = kHeaderDamaged;
        return Next::Failed;
    }
    h.name = normalize_entry_name(la::slashes_to_forward(std::move(*name)));
    h.is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    h.is_regular = archive_entry_filetype(entry) == AE_IFREG;
    h.encrypted = archive_entry_is_data_encrypted(entry) != 0;
    la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    h.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    return Next::Entry;
}

struct Listing {
    std::vector<ArchiveEntry> entries;
    std::string error;        // empty when the whole archive was listed
    std::size_t headers = 0;  // every header read, junk included
};

Listing list_archive(const Volumes& v) {
    Listing out;
    Session s(v);
    auto opened = s.open();
    if (!opened) {
        out.error = opened.message();
        return out;
    }
    Header h;
    std::string reason;
    for (bool first = true;; first = false) {
        Next n = next_header(s, h, reason, first);
        if (n == Next::End) break;
        if (n == Next::Failed) {
            out.error = (first ? kOpenPrefix : kListPrefix) + reason;
            return out;
        }
        ++out.headers;
        if (!is_junk_entry(h.name)) {
            ArchiveEntry e;
            e.name = h.name;
            e.size = h.size;
            e.is_dir = h.is_dir;
            out.entries.push_back(std::move(e));
        }
        if (archive_read_data_skip(s.get()) < ARCHIVE_WARN) {
            out.error = kListPrefix + s.reason("Read error");
            return out;
        }
    }
    if (v.next_missing) out.error = std::string(kListPrefix) + kNextVolume;
    return out;
}

// The entry's metadata as the model has it.
void fill_entry(archive_entry* entry, const Header& h, ArchiveEntry& e) {
    e = ArchiveEntry{};
    e.name = h.name;
    e.size = h.size;
    e.is_dir = h.is_dir;
    e.kind = h.is_dir ? EntryKind::Dir : EntryKind::File;
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        e.kind = EntryKind::Symlink;
        const char* target = archive_entry_symlink_utf8(entry);
        if (!target) target = archive_entry_symlink(entry);
        e.target = la::slashes_to_forward(to_valid_utf8(target ? target : ""));
    }
    if (archive_entry_mtime_is_set(entry) && archive_entry_mtime(entry) >= 0) {
        e.modified = static_cast<std::uint64_t>(archive_entry_mtime(entry));
        const long nsec = archive_entry_mtime_nsec(entry);
        e.modified_nsec = nsec > 0 && nsec < 1000000000 ? static_cast<std::uint32_t>(nsec) : 0;
    }
    e.mode = la::entry_mode(entry);
    e.encrypted = h.encrypted;
}

Error extract_failure(std::string reason) {
    const ErrorKind kind = reason == kNextVolume ? ErrorKind::MissingVolume : ErrorKind::Damaged;
    return Error{kExtractPrefix + std::move(reason), kind};
}

// All volumes as one stream of entries.
class RarEntries : public EntryStream {
public:
    RarEntries(Volumes v, std::vector<rar::Rar4FileCheck> checks)
        : v_(std::move(v)), checks_(std::move(checks)), s_(std::make_unique<Session>(v_)) {}

    Status open() { return s_->open(); }

    Result<bool> next(ArchiveEntry& e) override {
        if (reading_) {
            if (auto reopened = reopen_past_seen(); !reopened) return reopened.error();
        }
        const bool first = index_ == 0;
        Header h;
        std::string reason;
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(s_->get(), &entry);
        if (rc == ARCHIVE_EOF) {
            if (v_.next_missing) return extract_failure(kNextVolume);
            return false;
        }
        if (rc < ARCHIVE_WARN) {
            reason = first ? s_->open_reason() : s_->reason(kHeaderDamaged);
            if (reason == kNextVolume) return extract_failure(kNextVolume);
            return Error{(first ? kOpenPrefix : kReadPrefix) + reason, ErrorKind::Damaged};
        }
        auto name = la::entry_path(entry);
        if (!name || name->empty())
            return Error{std::string(kReadPrefix) + kHeaderDamaged, ErrorKind::Damaged};
        h.name = la::slashes_to_forward(std::move(*name));
        h.is_dir = archive_entry_filetype(entry) == AE_IFDIR;
        h.is_regular = archive_entry_filetype(entry) == AE_IFREG;
        h.encrypted = archive_entry_is_data_encrypted(entry) != 0;
        la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        h.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
        fill_entry(entry, h, e);
        check_ = index_ < checks_.size() && checks_[index_].stored && h.is_regular
                     ? &checks_[index_]
                     : nullptr;
        ++index_;
        current_ = h;
        crc_ = 0;
        end_ = 0;
        done_ = h.is_dir || e.kind == EntryKind::Symlink;
        return true;
    }

    Result<DataBlock> read_block() override {
        if (done_) return DataBlock{};
        // libarchive reports RAR 4 encrypted data as such and then decodes
        // it to junk: never read it.
        if (current_.encrypted) {
            done_ = true;
            return Error{std::string(kExtractPrefix) + kEncrypted, ErrorKind::Unsupported};
        }
        const void* block = nullptr;
        std::size_t len = 0;
        la_int64_t offset = 0;
        reading_ = true;
        int rc = archive_read_data_block(s_->get(), &block, &len, &offset);
        if (rc == ARCHIVE_EOF) {
            done_ = true;
            reading_ = false;
            // A missing RAR 5 volume can end an entry early without an error.
            if (end_ < current_.size)
                return extract_failure(v_.is_volume ? kNextVolume : "Truncated RAR file data");
            if (check_ && crc_ != check_->crc) return extract_failure(kCrcError);
            return DataBlock{};
        }
        if (rc != ARCHIVE_OK || offset < 0) {
            done_ = true;
            return extract_failure(s_->reason("Read error"));
        }
        const auto at = static_cast<std::uint64_t>(offset);
        end_ = std::max<std::uint64_t>(end_, at + len);
        if (len == 0) return read_block();
        if (check_)
            crc_ = static_cast<std::uint32_t>(
                crc32(crc_, static_cast<const Bytef*>(block), static_cast<uInt>(len)));
        return DataBlock{static_cast<const unsigned char*>(block), len, at};
    }

    std::string failure_text(std::string reason) const override {
        return kExtractPrefix + std::move(reason);
    }

private:
    // libarchive's RAR readers keep decoder state between calls that only
    // an entry read to its end leaves sound. The RAR 5 reader queues decoded
    // blocks that point into its window; an entry whose data fails part-way
    // (more output than its header gives, a bad block) can leave one queued,
    // the next file header may grow the window with realloc, and the first
    // read of the next entry then hands out the freed block. So after an
    // entry whose data was not read to its end, the archive is opened again
    // and the entries already seen are skipped on the fresh handle; only the
    // failed entry's data is read again (skipped) there. A hostile archive
    // of many broken entries makes this quadratic, hence the bound.
    Status reopen_past_seen() {
        reading_ = false;
        if (++reopened_ > kMaxReopen)
            return Error{std::string(kExtractPrefix) + kTooManyBroken, ErrorKind::Damaged};
        s_ = std::make_unique<Session>(v_);
        if (auto opened = s_->open(); !opened) return opened;
        for (std::size_t i = 0; i < index_; ++i) {
            archive_entry* entry = nullptr;
            if (archive_read_next_header(s_->get(), &entry) < ARCHIVE_WARN)
                return Error{kReadPrefix + s_->reason(kHeaderDamaged), ErrorKind::Damaged};
        }
        return {};
    }

    // Names are converted as headers are read, for the stream's whole life;
    // made first, so that it switches the thread before anything is read.
    la::Utf8LocaleScope utf8_;
    Volumes v_;
    std::vector<rar::Rar4FileCheck> checks_;
    std::unique_ptr<Session> s_;
    std::size_t index_ = 0;
    bool reading_ = false;  // the current entry's data is read but not to its end
    unsigned reopened_ = 0;
    Header current_;
    const rar::Rar4FileCheck* check_ = nullptr;
    std::uint32_t crc_ = 0;
    std::uint64_t end_ = 0;
    bool done_ = true;
};

class RarReader : public ArchiveReader {
public:
    explicit RarReader(std::string path) : path_(std::move(path)) {}

    ArchiveFormat format() const override { return ArchiveFormat::Rar; }

    Result<std::vector<ArchiveEntry>> list() override {
        la::Utf8LocaleScope utf8;
        Volumes v = find_volumes(path_);
        Listing l = list_archive(v);
        if (!l.error.empty()) return fail(l.error);
        return std::move(l.entries);
    }

    Result<std::unique_ptr<EntryStream>> entries(const Password&, const EntryWanted&,
                                                 const CancelFlag&) override {
        Volumes v = find_volumes(path_);
        // libarchive copies stored RAR 4 data without checking its CRC; the
        // headers' CRCs are checked here instead (single-volume archives).
        std::vector<rar::Rar4FileCheck> checks;
        if (!v.is_volume) {
            checks = rar::rar4_file_checks(path_);
            if (!checks.empty()) {
                la::Utf8LocaleScope utf8;
                if (checks.size() != list_archive(v).headers) checks.clear();
            }
        }
        auto stream = std::make_unique<RarEntries>(std::move(v), std::move(checks));
        if (auto opened = stream->open(); !opened) return opened.error();
        return std::unique_ptr<EntryStream>(std::move(stream));
    }

    std::vector<std::string> source_files() const override { return rar::volume_paths(path_); }
    bool lists_quickly() const override { return true; }

private:
    std::string path_;
};

}  // namespace

ReaderPtr make_rar_reader(const std::string& path) {
    return std::make_unique<RarReader>(path);
}

}  // namespace sorvik
