#include "engine/libarchive_util/libarchive_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <langinfo.h>
#include <zlib.h>
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <vector>

#include "engine/common/utf8.h"

namespace sorvik::la {

ArchiveHandle new_reader() {
    return ArchiveHandle(archive_read_new());
}

namespace {

// Created once and kept for the life of the process (locale objects are
// cheap and uselocale needs them to outlive every thread using them).
locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (!l) l = newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

bool codeset_is_utf8() {
    const char* cs = nl_langinfo(CODESET);
    return cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf-8") == 0 ||
                  std::strcmp(cs, "utf8") == 0);
}

}  // namespace

Utf8LocaleScope::Utf8LocaleScope() {
    if (codeset_is_utf8()) return;
    locale_t loc = utf8_locale();
    if (!loc) return;
    previous_ = uselocale(loc);
    switched_ = previous_ != static_cast<locale_t>(nullptr);
}

Utf8LocaleScope::~Utf8LocaleScope() {
    if (switched_) uselocale(previous_);
}

std::string error_text(archive* a, std::string_view fallback) {
    const char* text = a ? archive_error_string(a) : nullptr;
    if (text && *text) return to_valid_utf8(text);
    return std::string(fallback);
}

std::optional<std::string> entry_path(archive_entry* entry) {
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name) name = archive_entry_pathname(entry);
    if (!name) return std::nullopt;
    return to_valid_utf8(name);
}

std::string slashes_to_forward(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

namespace {

CopyResult failure(CopyFailure kind, std::string text) {
    CopyResult r;
    r.failure = kind;
    r.text = std::move(text);
    return r;
}

}  // namespace

CopyResult copy_entry_data(archive* a, File& out, const CancelFlag& cancel, std::uint32_t* crc) {
    std::uint64_t pos = 0;  // where the file's write position stands
    std::uint64_t end = 0;  // logical end of the data seen so far
    for (;;) {
        const void* block = nullptr;
        std::size_t len = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(a, &block, &len, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return failure(CopyFailure::Library, error_text(a, "Read error"));
        if (offset < 0) return failure(CopyFailure::Library, "Invalid data offset");
        const auto at = static_cast<std::uint64_t>(offset);
        if (len > 0) {
            if (at != pos) {
                auto moved = out.seek(at);
                if (!moved) return failure(CopyFailure::Write, moved.message());
                pos = at;
            }
            auto put = out.write_all(block, len);
            if (!put) return failure(CopyFailure::Write, put.message());
            pos += len;
            if (crc)
                *crc = static_cast<std::uint32_t>(
                    crc32(*crc, static_cast<const Bytef*>(block), static_cast<uInt>(len)));
        }
        end = std::max(end, at + len);
        if (rc == ARCHIVE_WARN) return failure(CopyFailure::Library, error_text(a, "Read error"));
        if (cancel.is_set()) {
            CopyResult r = failure(CopyFailure::Cancelled, kCancelledMessage);
            r.size = end;
            return r;
        }
    }
    if (end > pos) {
        // A trailing hole: extend the file without writing zeros.
        if (::ftruncate(out.fd(), static_cast<off_t>(end)) != 0)
            return failure(CopyFailure::Write, system_error_text(errno));
    }
    CopyResult r;
    r.size = end;
    return r;
}

CopyResult copy_file_content(const std::string& from, File& out, const CancelFlag& cancel) {
    auto in = File::open_read(from);
    if (!in) return failure(CopyFailure::Write, in.message());
    std::vector<unsigned char> buf(256 * 1024);
    CopyResult r;
    for (;;) {
        auto got = in->read(buf.data(), buf.size());
        if (!got) return failure(CopyFailure::Write, got.message());
        if (*got == 0) break;
        auto put = out.write_all(buf.data(), *got);
        if (!put) return failure(CopyFailure::Write, put.message());
        r.size += *got;
        if (cancel.is_set()) {
            CopyResult c = failure(CopyFailure::Cancelled, kCancelledMessage);
            c.size = r.size;
            return c;
        }
    }
    return r;
}

void SourceFiles::add(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) ids_.emplace_back(st.st_dev, st.st_ino);
}

bool SourceFiles::contains(const std::string& path) const {
    struct stat st {};
    if (ids_.empty() || ::stat(path.c_str(), &st) != 0) return false;
    for (const auto& [dev, ino] : ids_)
        if (dev == st.st_dev && ino == st.st_ino) return true;
    return false;
}

std::string overwrites_archive_text(std::string_view name) {
    return "解压出的文件会覆盖正在读取的压缩包: " + std::string(name);
}

bool mentions_password(std::string_view text) {
    if (text.find("密码") != std::string_view::npos) return true;
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("password") != std::string::npos;
}

}  // namespace sorvik::la
