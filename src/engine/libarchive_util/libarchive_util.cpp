/*
 * Wraps libarchive for the archive readers. new_reader makes the owning handle, and
 * Utf8LocaleScope switches the calling thread to a UTF-8 locale only while the current codeset is
 * not already UTF-8. error_text and failure turn a handle's error state into an Error. entry_path
 * and entry_mode read an entry's name, preferring libarchive's UTF-8 form, and its permission
 * bits; slashes_to_forward and mentions_password work on plain text.
 */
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
    // The lambda runs once, on first use. If neither locale exists, loc stays null and every
    // Utf8LocaleScope does nothing.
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
    // Already UTF-8: no switch, so switched_ stays false and the destructor restores nothing.
    if (codeset_is_utf8()) return;
    locale_t loc = utf8_locale();
    if (!loc) return;
    previous_ = uselocale(loc);
    // uselocale returns a null locale on failure, so switched_ is set only when the switch
    // happened; previous_ may be LC_GLOBAL_LOCALE, which the destructor puts back.
    switched_ = previous_ != static_cast<locale_t>(nullptr);
}

Utf8LocaleScope::~Utf8LocaleScope() {
    if (switched_) uselocale(previous_);
}

std::string error_text(archive* a, std::string_view fallback) {
    const char* text = a ? archive_error_string(a) : nullptr;
    // An empty message counts as none and yields the fallback.
    if (text && *text) return to_valid_utf8(text);
    return std::string(fallback);
}

Error failure(archive* a, ErrorCode code) {
    // A null handle gives errno 0, which matches no listed value, so the result is fail(code).
    const int err = a ? archive_errno(a) : 0;
    // libarchive gives its own conditions errno values too (EILSEQ for a bad
    // format, EINVAL for misuse, -1 for the rest): only these come from the
    // system.
    bool system = false;
    for (int io : {EIO, ENOSPC, EACCES, EPERM, ENOENT, ENOMEM, EROFS, EDQUOT, EFBIG, EMFILE, ENFILE,
                   EISDIR, ENOTDIR})
        system = system || err == io;
    Error e = system ? system_failure(err) : fail(code);
    e.detail = error_text(a, "");
    // When the chosen failure carries no message, libarchive's words serve as both message and
    // detail.
    if (e.message.empty()) e.message = e.detail;
    return e;
}

std::optional<std::string> entry_path(archive_entry* entry) {
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name) name = archive_entry_pathname(entry);
    if (!name) return std::nullopt;
    return to_valid_utf8(name);
}

std::optional<std::uint32_t> entry_mode(archive_entry* entry) {
    // Only permission, setuid/setgid and sticky bits are kept: 0100644 gives 0644. A stored mode
    // of 0000 is reported as no mode at all.
    const auto perm = static_cast<std::uint32_t>(archive_entry_perm(entry)) & 07777;
    if (perm == 0) return std::nullopt;
    return perm;
}

std::string slashes_to_forward(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

bool mentions_password(std::string_view text) {
    std::string lower(text);
    // Only ASCII letters are lowered, so "PassWord" matches; other bytes are left as they are.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("password") != std::string::npos;
}

}  // namespace sorvik::la
