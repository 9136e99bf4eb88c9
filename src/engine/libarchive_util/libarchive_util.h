// Helpers shared by the readers built on libarchive (7z, RAR, tar): an owning
// handle, a per-thread UTF-8 locale for name conversion, entry names and
// modes.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/result.h"
#include "engine/common/task_context.h"

namespace sorvik::la {

struct ArchiveFree {
    void operator()(archive* a) const {
        if (a) archive_read_free(a);
    }
};

// An archive opened for reading; freed (and closed) with the object.
using ArchiveHandle = std::unique_ptr<archive, ArchiveFree>;

// A new read handle; nullptr only when memory runs out.
ArchiveHandle new_reader();

// libarchive converts stored names to the character set of the calling
// thread's locale and gives up on non-ASCII names in the "C" locale. This
// switches the calling thread (only) to a UTF-8 locale for the object's life,
// whatever the process locale is, so that names come back as UTF-8.
class Utf8LocaleScope {
public:
    Utf8LocaleScope();
    ~Utf8LocaleScope();
    Utf8LocaleScope(const Utf8LocaleScope&) = delete;
    Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

private:
    locale_t previous_ = nullptr;
    bool switched_ = false;
};

// The handle's error text, or `fallback` when libarchive gives none.
std::string error_text(archive* a, std::string_view fallback);

// A failure with the code and libarchive's own words as its detail; a
// failure libarchive had from the system (its errno) is that system failure,
// with libarchive's words as detail.
Error failure(archive* a, ErrorCode code);

// The entry's path as valid UTF-8 (invalid bytes become U+FFFD); nothing when
// the entry carries no name libarchive can give.
std::optional<std::string> entry_path(archive_entry* entry);

// The entry's permission bits, when it has any.
std::optional<std::uint32_t> entry_mode(archive_entry* entry);

// Replaces every "\" with "/".
std::string slashes_to_forward(std::string name);

// True when libarchive's own (English) words mention a password in any
// letter case: libarchive reports encrypted data only in its words.
bool mentions_password(std::string_view text);

}  // namespace sorvik::la
