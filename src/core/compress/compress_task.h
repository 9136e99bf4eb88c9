// The compression task: its argument record, the choice of writer, and the
// two writers' drivers that feed the source walk into a ZIP or 7z archive
// with progress reports and cancellation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/common/task_context.h"

namespace sorvik {

inline constexpr const char* kUnsupportedFormatMessage = "不支持的压缩格式";
inline constexpr const char* kInvalidSourceMessage = "无效的源路径";

// The argument record of compress_files.
struct CompressArgs {
    std::vector<std::string> sources;
    std::string dest;
    std::string format;  // "zip" or "7z"
    std::string level;   // "fast", "normal" or "max"
};

enum class CompressionLevel { fast, normal, max };

// Exact, case-sensitive: "fast" and "max"; every other text is normal.
CompressionLevel compression_level_from(std::string_view level);

// Deflate levels: fast 1, normal 6, max 9.
int deflate_level(CompressionLevel level);

// The compress task's worker: "7z" runs the 7z writer, "zip" the ZIP writer,
// anything else fails with "不支持的压缩格式".
TaskOutcome run_compress_task(const CompressArgs& args, const ProgressReporter& reporter,
                              const CancelFlag& cancel);

TaskOutcome write_zip_archive(const std::vector<std::string>& sources, const std::string& dest,
                              CompressionLevel level, const ProgressReporter& reporter,
                              const CancelFlag& cancel);

TaskOutcome write_7z_archive(const std::vector<std::string>& sources, const std::string& dest,
                             const ProgressReporter& reporter, const CancelFlag& cancel);

}  // namespace sorvik
