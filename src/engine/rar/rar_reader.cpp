// The RAR reader (RAR 4 and RAR 5, solid and multi-volume) on libarchive's
// RAR readers. Sorvik writes every file itself, so each entry goes through
// the same name rules as the other formats, safe_entry_path included.
// libarchive cannot decrypt RAR; encrypted entries fail with a message that
// does not invite the user to type a password.
#include "engine/rar/rar_reader.h"

#include <vector>

#include "engine/common/fs.h"
#include "engine/libarchive_util/libarchive_util.h"
#include "engine/names/entry_names.h"
#include "engine/rar/rar_volumes.h"

namespace sorvik {

namespace {

constexpr const char* kOpenPrefix = "打开 RAR 失败: ";
constexpr const char* kListPrefix = "读取 RAR 目录失败: ";
constexpr const char* kReadPrefix = "读取 RAR 失败: ";
constexpr const char* kSkipPrefix = "跳过条目失败: ";
constexpr const char* kSkipDirPrefix = "跳过目录项失败: ";
constexpr const char* kExtractPrefix = "解压 RAR 失败: ";

constexpr const char* kNextVolume = "Could not open next volume";
constexpr const char* kCrcError = "File CRC error";
constexpr const char* kHeaderDamaged = "File header damaged";
constexpr const char* kEncrypted = "不支持解开加密的 RAR 内容";
constexpr std::size_t kReadBlock = 64 * 1024;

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

    Result<TaskStats> extract(const std::string& dest_dir, const Password&,
                              const Selection& selection, const ProgressReporter& reporter,
                              const CancelFlag& cancel) override {
        la::Utf8LocaleScope utf8;
        Volumes v = find_volumes(path_);

        // Totals from a listing. A missing volume is reported when the
        // extraction reaches it, after the files before it are written.
        std::uint32_t files_total = 0;
        std::uint64_t bytes_total = 0;
        // libarchive copies stored RAR 4 data without checking its CRC; the
        // headers' CRCs are checked here instead (single-volume archives).
        std::vector<rar::Rar4FileCheck> checks;
        {
            Listing l = list_archive(v);
            if (!v.is_volume) {
                checks = rar::rar4_file_checks(path_);
                if (checks.size() != l.headers) checks.clear();
            }
            const bool volume_gap = l.error.ends_with(kNextVolume);
            if (!l.error.empty() && !volume_gap) return fail(l.error);
            for (const auto& e : l.entries) {
                if (e.is_dir || !entry_selected(e.name, selection)) continue;
                ++files_total;
                bytes_total += e.size;
            }
        }

        Session s(v);
        auto opened = s.open();
        if (!opened) return opened.error();
        if (cancel.is_set()) return cancelled();

        la::SourceFiles sources;
        for (const auto& p : v.paths) sources.add(p);

        TaskStats stats;
        stats.output_dir = dest_dir;
        Header h;
        std::string reason;
        std::size_t index = 0;
        for (bool first = true;; first = false, ++index) {
            Next n = next_header(s, h, reason, first);
            if (n == Next::End) break;
            if (n == Next::Failed) {
                if (reason == kNextVolume) return fail(std::string(kExtractPrefix) + kNextVolume);
                return fail((first ? kOpenPrefix : kReadPrefix) + reason);
            }
            if (is_junk_entry(h.name) || !entry_selected(h.name, selection)) {
                if (archive_read_data_skip(s.get()) < ARCHIVE_WARN)
                    return skip_failure(s, kSkipPrefix);
                if (cancel.is_set()) return cancelled();
                continue;
            }
            auto target = safe_entry_path(dest_dir, h.name);
            if (!target) return target.error();
            if (reporter)
                reporter(TaskProgress{h.name, stats.bytes, bytes_total, stats.files, files_total});
            if (h.is_dir) {
                auto made = create_directories(*target);
                if (!made) return fail(std::string(kExtractPrefix) + "Could not create file");
                if (archive_read_data_skip(s.get()) < ARCHIVE_WARN)
                    return skip_failure(s, kSkipDirPrefix);
                ++stats.dirs;
            } else {
                const rar::Rar4FileCheck* check = index < checks.size() ? &checks[index] : nullptr;
                auto written = extract_file(s, v, h, *target, sources, check, cancel);
                if (!written) return std::move(written).error();
                ++stats.files;
                stats.bytes += h.size;
            }
            if (cancel.is_set()) return cancelled();
        }
        if (v.next_missing) return fail(std::string(kExtractPrefix) + kNextVolume);
        return stats;
    }

private:
    Error skip_failure(Session& s, const char* prefix) {
        std::string reason = s.reason("Read error");
        if (reason == kNextVolume) return fail(std::string(kExtractPrefix) + kNextVolume);
        return fail(prefix + reason);
    }

    Status extract_file(Session& s, const Volumes& v, const Header& h, const std::string& target,
                        const la::SourceFiles& sources, const rar::Rar4FileCheck* check,
                        const CancelFlag& cancel) {
        auto failed = [](std::string reason) { return fail(kExtractPrefix + std::move(reason)); };
        // libarchive reports RAR 4 encrypted data as such and then decodes
        // it to junk: never read it.
        if (h.encrypted) return failed(kEncrypted);
        std::string parent = parent_path(target);
        if (!parent.empty() && !create_directories(parent)) return failed("Could not create file");
        if (sources.contains(target)) return failed(la::overwrites_archive_text(h.name));
        auto out = File::create(target);
        if (!out) return failed("Could not create file");
        std::uint32_t crc = 0;
        const bool verify = check && check->stored && h.is_regular;
        la::CopyResult copied = la::copy_entry_data(s.get(), *out, cancel, verify ? &crc : nullptr);
        switch (copied.failure) {
            case la::CopyFailure::None:
                break;
            case la::CopyFailure::Cancelled:
                return cancelled();
            case la::CopyFailure::Write:
                return failed("Write error");
            case la::CopyFailure::Library:
                return failed(s.reason("Read error"));
        }
        // A missing RAR 5 volume can end an entry early without an error.
        if (copied.size < h.size)
            return failed(v.is_volume ? kNextVolume : "Truncated RAR file data");
        if (verify && crc != check->crc) return failed(kCrcError);
        return {};
    }

    std::string path_;
};

}  // namespace

ReaderPtr make_rar_reader(const std::string& path) {
    return std::make_unique<RarReader>(path);
}

}  // namespace sorvik
