// The one extraction path shared by every format: a reader yields entries and
// their bytes (EntryStream); the driver applies the entry-name rules, makes
// each path safe, resolves conflicts with what is on disk, writes the data,
// restores times, permission bits and links, reports progress, checks cancel
// and counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/archive_model.h"
#include "engine/common/result.h"
#include "engine/common/task_context.h"

namespace sorvik {

// What to do when an entry would land on something that exists (a file, a
// folder where a file goes or the reverse, a link, or a path an earlier entry
// of the same archive wrote).
enum class ConflictPolicy { Overwrite, Skip, Rename, Ask };
enum class ConflictChoice { Overwrite, Skip, Rename, Cancel };

struct FileFacts {
    std::uint64_t size = 0;
    std::optional<std::uint64_t> modified;  // seconds since 1970 UTC
};

struct Conflict {
    std::string entry_name;  // the entry's name after the name rules
    std::string path;        // where it would be written
    FileFacts existing;
    FileFacts incoming;
};

struct ConflictAnswer {
    ConflictChoice choice = ConflictChoice::Cancel;
    bool apply_to_all = false;
};

// Asked with ConflictPolicy::Ask; blocks until the user answers. Returning
// ConflictChoice::Cancel cancels the extraction.
using ConflictAsker = std::function<ConflictAnswer(const Conflict&)>;

// Where the entries go. Disk writes them under dest_dir. Check reads every
// entry's data to its end (so the reader verifies its CRCs and authentication
// codes) and validates names and links as Disk would, as if the destination
// were empty, and creates nothing anywhere: what a test of the archive needs.
enum class ExtractSink { Disk, Check };

// Paths deeper than this many components fail by name: a tree of folders
// nested without end costs neither memory nor handles per level.
inline constexpr std::size_t kMaxEntryDepth = 1024;

struct ExtractOptions {
    std::string dest_dir;  // outputDir of the result is this as given (unused by Check)
    ExtractSink sink = ExtractSink::Disk;
    // The last folder of dest_dir was named by the program (smart extract's
    // folder after the archive), not picked by the user: it is made in its
    // parent and opened without following a link; a link standing there is
    // refused by name. A folder the user picked may be a link.
    bool dest_named_by_us = false;
    Password password;
    Selection selection;
    ConflictPolicy on_conflict = ConflictPolicy::Overwrite;
    ConflictAsker ask;         // required with ConflictPolicy::Ask
    bool keep_broken = false;  // keep the partial file of an entry that failed
};

// Extracts the reader's entries under options.dest_dir (or checks them, see
// ExtractSink). On failure the error's `stats` holds what was written before
// (and besides) the failure; when several entries failed the error is the
// first one's and stats->failed names them all. Failures and notes carry
// codes and parameters, no words (core/texts has the words).
Result<TaskStats> extract_entries(ArchiveReader& reader, const ExtractOptions& options,
                                  const ProgressReporter& reporter, const CancelFlag& cancel);

}  // namespace sorvik
