// What the format branches of update_archive share: the output with raw
// range copies, progress, the password check and the branches themselves.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "engine/common/archive_model.h"
#include "engine/common/fs.h"
#include "engine/update/update.h"

namespace sorvik::update {

// Sequential output to a file descriptor: small records buffered, ranges of
// another file copied in the kernel (copy_file_range; read and write where
// the two files do not allow it).
class RawOutput {
public:
    explicit RawOutput(int fd) : fd_(fd) {}
    std::uint64_t position() const { return written_ + buf_.size(); }
    Status write(const void* data, std::size_t n);
    Status write(std::string_view s) { return write(s.data(), s.size()); }
    // Copies [offset, offset + n) of `in`. `step` is told each piece's size
    // and answers false to stop (a cancel).
    Status copy(int in, std::uint64_t offset, std::uint64_t n,
                const std::function<bool(std::uint64_t)>& step);
    Status flush();

private:
    Status copy_plain(int in, std::uint64_t offset, std::uint64_t n,
                      const std::function<bool(std::uint64_t)>& step);
    int fd_;
    std::uint64_t written_ = 0;
    std::string buf_;
    bool kernel_copy_ = true;
};

// Progress of one update: bytes copied or encoded out of a total known in
// advance, reported at most every few megabytes.
class UpdateProgress {
public:
    UpdateProgress(const ProgressReporter& reporter, std::uint64_t total_bytes,
                   std::uint32_t total_files);
    void bytes(std::uint64_t n, const std::string& current = {});
    void file_done();
    void report();

private:
    const ProgressReporter& reporter_;
    TaskProgress p_;
    std::uint64_t last_ = 0;
};

// Checks the password against the smallest encrypted file entry of the
// archive by reading it whole: WrongPassword when it does not open it.
Status verify_password(const std::string& path, const std::string& password,
                       std::uint64_t smallest_encrypted, const CancelFlag& cancel);

struct UpdateContext {
    const std::string& path;  // the archive (links resolved)
    const struct stat& original;
    const UpdateRequest& request;
    const ProgressReporter& reporter;
    const CancelFlag& cancel;
};

// A level as the writers number theirs (Deflate's and LZMA's presets agree).
inline int level_number(UpdateLevel level) {
    switch (level) {
        case UpdateLevel::Fast:
            return 1;
        case UpdateLevel::Max:
            return 9;
        case UpdateLevel::Normal:
            break;
    }
    return 6;
}

TaskOutcome update_zip(const UpdateContext& ctx);
TaskOutcome update_tar(const UpdateContext& ctx, ArchiveFormat format);
TaskOutcome update_sevenz(const UpdateContext& ctx);

}  // namespace sorvik::update
