// The entry-name rules on arbitrary names. safe_entry_path must answer a
// path strictly inside the destination (no "..", no leading separator, no
// NUL, not the destination itself) or one of its two messages;
// is_junk_entry must ignore leading separators; entry_selected must select
// a name by itself and everything without a selection.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/names/entry_names.h"

namespace {

constexpr std::string_view kDest = "/dest/dir";

void check_inside(std::string_view path) {
    if (path.size() <= kDest.size() + 1 || path.substr(0, kDest.size()) != kDest ||
        path[kDest.size()] != '/')
        std::abort();
    std::string_view rel = path.substr(kDest.size() + 1);
    if (rel.front() == '/' || rel.find('\0') != std::string_view::npos) std::abort();
    bool first = true;
    bool any = false;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view comp = rel.substr(start, end - start);
        if (comp == "..") std::abort();
        if (!comp.empty()) {
            if (first && comp == ".") std::abort();
            if (comp != ".") any = true;
            first = false;
        }
        start = end + 1;
    }
    if (!any) std::abort();  // would name the destination itself
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = in.find('\n');
    const std::string name(in.substr(0, nl));

    auto safe = sorvik::safe_entry_path(kDest, name);
    if (safe) {
        check_inside(*safe);
    } else if (safe.error().code != sorvik::ErrorCode::EmptyEntryPath &&
               safe.error().code != sorvik::ErrorCode::UnsafePath) {
        std::abort();
    }

    const bool junk = sorvik::is_junk_entry(name);
    if (sorvik::is_junk_entry("/\\" + name) != junk) std::abort();

    if (!sorvik::entry_selected(name, std::nullopt)) std::abort();
    std::vector<std::string> selection;
    if (nl != std::string_view::npos) {
        std::string_view rest = in.substr(nl + 1);
        while (!rest.empty()) {
            const std::size_t next = rest.find('\n');
            selection.emplace_back(rest.substr(0, next));
            if (next == std::string_view::npos) break;
            rest.remove_prefix(next + 1);
        }
    }
    (void)sorvik::entry_selected(name, selection);
    const bool self = sorvik::entry_selected(name, std::vector<std::string>{name});
    if (name.find_first_not_of("/\\") != std::string::npos && !self) std::abort();
    return 0;
}
