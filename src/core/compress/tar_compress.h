// The compress task's tar branch: "tar", "tar.gz", "tar.xz", "tar.zst" and
// "tar.bz2" written by the tar-family writer from the same source walk as
// the ZIP and 7z writers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/common/task_context.h"

namespace sorvik {

// True for the format values this branch writes.
bool is_tar_format(std::string_view format);

// Writes `dest` in one of the tar formats at level "fast", "normal" or "max"
// (any other text is normal). A failure or a cancel removes the unfinished
// archive: a compressed tar cut short is no use to anyone.
TaskOutcome write_tar_archive(const std::vector<std::string>& sources, const std::string& dest,
                              std::string_view format, std::string_view level,
                              const ProgressReporter& reporter, const CancelFlag& cancel);

}  // namespace sorvik
