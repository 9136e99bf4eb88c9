/*
 * Picks the format a new archive is written in from its file name: the last path component is
 * lowercased, matched against the writable extensions, then against the one-word tar spellings.
 */
#include "engine/formats/format_table.h"

#include <string>

namespace sorvik {

std::optional<WriteFormat> write_format_for_name(std::string_view path) {
    auto slash = path.rfind('/');
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    // Only ASCII letters are lowered, so matching needs no locale.
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The one-word spellings of the compressed tars.
    static constexpr std::pair<std::string_view, std::string_view> kShort[] = {{"tgz", "tar.gz"},
                                                                               {"txz", "tar.xz"},
                                                                               {"tzst", "tar.zst"},
                                                                               {"tbz2", "tar.bz2"},
                                                                               {"tbz", "tar.bz2"}};
    std::optional<WriteFormat> best;
    for (const auto& row : kWriteFormats) {
        const std::string ending = "." + std::string(row.extension);
        // Something must precede the dot, and among matches the longest extension wins.
        if (name.size() > ending.size() && name.ends_with(ending) &&
            (!best || row.extension.size() > best->extension.size()))
            best = row;
    }
    if (best) return best;
    // For example "a.tgz" maps to "tar.gz", while a bare ".tgz" is too short and yields nothing.
    for (const auto& [ext, value] : kShort)
        if (name.size() > ext.size() + 1 && name.ends_with("." + std::string(ext)))
            return write_format(value);
    return std::nullopt;
}

}  // namespace sorvik
