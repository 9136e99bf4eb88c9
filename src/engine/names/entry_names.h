// The rules every extractor applies to entry names, in this order:
// normalize_entry_name, is_junk_entry, entry_selected, safe_entry_path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"

namespace sorvik {

// The words safe_entry_path's failures carry in `message`, for callers that
// still show `message` instead of the catalogue's words for the code
// (EmptyEntryPath, UnsafePath). Code branches on the code, never on these.
inline constexpr const char* kEmptyEntryPathMessage = "包内条目路径为空";
inline constexpr const char* kIllegalEntryPathPrefix = "包内含非法路径(已拦截,防路径穿越): ";

// Unicode Normalization Form C. Invalid UTF-8 is repaired first.
std::string normalize_entry_name(std::string_view name);

// The name without its leading "." components: "./a/b" is "a/b" (what
// `tar -C dir -cf x.tar .` stores), and "." or "./" alone are "" (the
// destination itself, nothing to write).
std::string_view strip_current_dir(std::string_view name);

// True for macOS metadata: "__MACOSX" trees, ".DS_Store" and "._x" files.
bool is_junk_entry(std::string_view name);

// True when the entry is in the selection (or lies inside a selected folder).
// No selection selects everything.
bool entry_selected(std::string_view name,
                    const std::optional<std::vector<std::string>>& selection);

// The path inside dest_dir where the entry goes, or the unsafe-name failure
// (EmptyEntryPath, or UnsafePath with the name as its entry).
// Both "/" and "\" separate components in entry names; the answer uses "/".
Result<std::string> safe_entry_path(std::string_view dest_dir, std::string_view name);

}  // namespace sorvik
