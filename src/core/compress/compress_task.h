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

// A password held only as long as the task: wiped from memory when the last
// copy goes away, never printed.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText&) = default;
    SecretText& operator=(const SecretText& other);
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText();

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }

private:
    void wipe();
    std::string text_;
};

// The argument record of compress_files.
struct CompressArgs {
    std::vector<std::string> sources;
    std::string dest;
    std::string format;  // "zip", "7z", "tar", "tar.gz", "tar.xz", "tar.zst" or "tar.bz2"
    std::string level;   // "fast", "normal" or "max"
    // Not empty: the archive is encrypted (ZIP: WinZip AES-256; 7z: AES-256).
    SecretText password;
    bool encrypt_names = false;  // 7z with a password: the header too
    // Threads that encode ZIP and 7z entries; 0: SORVIK_COMPRESS_THREADS when
    // set, else one per hardware thread. The archive is the same with any.
    unsigned threads = 0;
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

// LZMA2 presets of the 7z levels: fast 1, normal 6, max 9.
int lzma2_preset(CompressionLevel level);

// True when the bytes start an x86 or x86-64 executable (ELF or PE), the
// files 7-Zip passes through its BCJ x86 filter.
bool is_x86_executable(const unsigned char* head, std::size_t n);

}  // namespace sorvik
