// Packing files and folders into a new archive: the compress task's argument
// record and its worker. The format value picks a row of the format table
// (engine/formats), whose writer family picks the PackFormat the packing
// driver (pack_driver.h) feeds.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/task_context.h"
#include "engine/formats/format_table.h"

namespace sorvik {

// A password held only as long as the task: wiped from memory when the last
// copy goes away, never printed.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText& other) : text_(other.text_) {}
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

// What happens when something already has the archive's name.
enum class DestConflict {
    Overwrite,  // the new archive replaces it
    Rename,     // both are kept: the new one as "name (2).ext"
    Ask,        // the asker decides (and nothing is replaced unasked)
};
enum class DestChoice { Overwrite, Rename, Cancel };
// Asked with DestConflict::Ask before anything is packed: `dest` exists.
using DestAsker = std::function<DestChoice(const std::string& dest)>;

// The argument record of compress_files.
struct CompressArgs {
    std::vector<std::string> sources;
    std::string dest;
    std::string format;  // a format value of the format table: "zip", "7z", "tar.gz", ...
    std::string level;   // "fast", "normal" or "max"
    // Not empty: the archive is encrypted (ZIP: WinZip AES-256; 7z: AES-256).
    SecretText password;
    bool encrypt_names = false;  // 7z with a password: the header too
    // Threads that encode ZIP and 7z entries; 0: SORVIK_COMPRESS_THREADS when
    // set, else one per hardware thread. The archive is the same with any.
    unsigned threads = 0;
    DestConflict on_conflict = DestConflict::Overwrite;
    DestAsker ask;  // required with DestConflict::Ask
};

enum class CompressionLevel { fast, normal, max };

// Exact, case-sensitive: "fast" and "max"; every other text is normal.
CompressionLevel compression_level_from(std::string_view level);

// The encoder's level of a written format at the user's level (the format
// table's levels).
int encoder_level(const WriteFormat& format, CompressionLevel level);

// The compress task's worker: packs args.sources into args.dest in the
// format args.format names. Fails with UnsupportedWriteFormat for a value
// the table does not list, PasswordNotSupported for a password the format
// cannot keep.
//
// The archive is written to a private file beside args.dest and takes its
// name only when it is complete, flushed and checked (its directory read
// back where the format has one); a failure or a cancel leaves whatever was
// at args.dest as it was and removes the private file. The stats' output_dir
// is the archive's final path.
TaskOutcome run_compress_task(const CompressArgs& args, const ProgressReporter& reporter,
                              const CancelFlag& cancel);

// True when the bytes start an x86 or x86-64 executable (ELF or PE), the
// files 7-Zip passes through its BCJ x86 filter.
bool is_x86_executable(const unsigned char* head, std::size_t n);

}  // namespace sorvik
