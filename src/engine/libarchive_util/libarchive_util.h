// Helpers shared by the readers built on libarchive (7z, RAR, tar): an owning
// handle, a per-thread UTF-8 locale for name conversion, entry names, and the
// loop that copies one entry's data into a file.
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

// The entry's path as valid UTF-8 (invalid bytes become U+FFFD); nothing when
// the entry carries no name libarchive can give.
std::optional<std::string> entry_path(archive_entry* entry);

// Replaces every "\" with "/".
std::string slashes_to_forward(std::string name);

// Why copying an entry stopped.
enum class CopyFailure { None, Library, Write, Cancelled };

struct CopyResult {
    CopyFailure failure = CopyFailure::None;
    std::string text;        // the library's or the system's reason
    std::uint64_t size = 0;  // logical size written (holes included)
    bool ok() const { return failure == CopyFailure::None; }
};

// Copies the current entry's data blocks into `out`, checking the cancel flag
// after each block. A warning on any read (7z reports a bad CRC that way) is a
// failure. Holes of sparse entries are left as holes (seek, then truncate).
// When `crc` is given, the CRC32 of the data written is accumulated into it.
CopyResult copy_entry_data(archive* a, File& out, const CancelFlag& cancel,
                           std::uint32_t* crc = nullptr);

// Copies a file already on disk into `out` through a 256 KiB buffer.
CopyResult copy_file_content(const std::string& from, File& out, const CancelFlag& cancel);

// The archive files an extraction reads from. Writing an entry over one of
// them (an entry named like the archive, extracted beside it) would destroy
// the archive while it is read; extractors refuse that.
class SourceFiles {
public:
    void add(const std::string& path);
    // True when `path` exists and is one of the archive files.
    bool contains(const std::string& path) const;

private:
    std::vector<std::pair<unsigned long long, unsigned long long>> ids_;  // device, inode
};

// The reason given when an entry would replace the archive being read.
std::string overwrites_archive_text(std::string_view name);

// True when the text mentions a password in any case or language the page
// reacts to ("password", "密码"); such a text would make it ask for one.
bool mentions_password(std::string_view text);

}  // namespace sorvik::la
