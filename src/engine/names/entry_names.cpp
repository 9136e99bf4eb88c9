/*
 * Applies the entry-name rules. normalize_entry_name repairs a name and composes it to NFC;
 * strip_current_dir and is_junk_entry drop leading "./" and macOS metadata. entry_selected matches
 * a name against the user's selection, and safe_entry_path maps a name to a path under the
 * destination or refuses it. Both "/" and "\" count as separators throughout, and the selection
 * and path results use "/" only.
 */
#include "engine/names/entry_names.h"

#include <utf8proc.h>

#include <cstdlib>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"

namespace sorvik {

std::string normalize_entry_name(std::string_view name) {
    // Repair runs only on invalid input; valid names are copied unchanged.
    std::string valid = is_valid_utf8(name) ? std::string(name) : to_valid_utf8(name);
    bool ascii = true;
    for (char c : valid) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) return valid;  // ASCII is already NFC
    utf8proc_uint8_t* out = nullptr;
    // STABLE with COMPOSE gives NFC: "e" followed by U+0301 becomes U+00E9. utf8proc allocates out
    // with malloc, hence the std::free below.
    utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                     static_cast<utf8proc_ssize_t>(valid.size()), &out,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // On a utf8proc error the repaired but uncomposed name is kept rather than failing.
    if (n < 0 || out == nullptr) return valid;
    std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    std::free(out);
    return result;
}

namespace {

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

std::string_view trim_seps(std::string_view s) {
    while (!s.empty() && is_sep(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_sep(s.back())) s.remove_suffix(1);
    return s;
}

std::string trimmed_for_selection(std::string_view s) {
    // Trimming both ends lets "a/b/", "\a\b" and "a/b" all compare as "a/b".
    std::string out(trim_seps(s));
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

}  // namespace

std::string_view strip_current_dir(std::string_view name) {
    for (;;) {
        if (name == ".") return {};
        // Each pass drops one "./" and any separators after it: "././/a" gives "a", and "./" gives
        // "". "..x" and ".a" are returned unchanged.
        if (name.size() < 2 || name[0] != '.' || !is_sep(name[1])) return name;
        name.remove_prefix(2);
        while (!name.empty() && is_sep(name.front())) name.remove_prefix(1);
    }
}

bool is_junk_entry(std::string_view name) {
    while (!name.empty() && is_sep(name.front())) name.remove_prefix(1);
    // Only a top-level "__MACOSX" counts; a deeper one is caught only if its last component
    // matches below.
    if (name == "__MACOSX" || name.starts_with("__MACOSX/")) return true;
    auto pos = name.find_last_of("/\\");
    std::string_view last = pos == std::string_view::npos ? name : name.substr(pos + 1);
    if (last == ".DS_Store") return true;
    // size > 2 keeps a file named exactly "._".
    return last.size() > 2 && last.starts_with("._");
}

bool entry_selected(std::string_view name,
                    const std::optional<std::vector<std::string>>& selection) {
    if (!selection) return true;
    const std::string entry = trimmed_for_selection(name);
    // A name made only of separators is never selected when a selection exists.
    if (entry.empty()) return false;
    for (const auto& selected : *selection) {
        const std::string sel = trimmed_for_selection(selected);
        // An item made only of separators is skipped rather than selecting everything.
        if (sel.empty()) continue;
        if (entry == sel) return true;
        // The separator check makes selection "a" take "a/b" but not "ab".
        if (entry.size() > sel.size() && entry.starts_with(sel) && entry[sel.size()] == '/')
            return true;
    }
    return false;
}

Result<std::string> safe_entry_path(std::string_view dest_dir, std::string_view name) {
    std::string_view r = name;
    while (!r.empty() && r.front() == '/') r.remove_prefix(1);
    while (!r.empty() && r.front() == '\\') r.remove_prefix(1);
    if (r.empty()) {
        Error e = fail(ErrorCode::EmptyEntryPath);
        e.message = kEmptyEntryPathMessage;
        return e;
    }

    auto illegal = [&] {
        Error e = fail(ErrorCode::UnsafePath).with_entry(std::string(r));
        e.message = std::string(kIllegalEntryPathPrefix) + std::string(r);
        return e;
    };
    if (is_sep(r.front())) return illegal();
    // A drive prefix such as "C:x" is refused.
    if (r.size() >= 2 && r[1] == ':' &&
        ((r[0] >= 'A' && r[0] <= 'Z') || (r[0] >= 'a' && r[0] <= 'z')))
        return illegal();
    // A NUL byte would cut the path short in every system call.
    if (r.find('\0') != std::string_view::npos) return illegal();

    bool first = true;
    std::size_t start = 0;
    // `<=` visits the trailing piece too; empty pieces from doubled separators are skipped. "." is
    // refused only as the first component, so "./a" fails here but "a/./b" passes, while ".."
    // fails anywhere.
    while (start <= r.size()) {
        std::size_t end = r.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = r.size();
        std::string_view comp = r.substr(start, end - start);
        if (!comp.empty()) {
            if (first && comp == ".") return illegal();
            if (comp == "..") return illegal();
            first = false;
        }
        start = end + 1;
    }

    // On this platform "\" is not a separator; entry names use it as one.
    std::string rel(r);
    for (char& c : rel)
        if (c == '\\') c = '/';
    return join_path(dest_dir, rel);
}

}  // namespace sorvik
