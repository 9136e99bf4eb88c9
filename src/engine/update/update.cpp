/*
 * Holds what the format branches share and the entry point that picks one. RawOutput writes at an
 * offset it tracks itself with pwrite, buffering small records and copying ranges of another file
 * with copy_file_range until the kernel refuses, then with pread and pwrite. UpdateProgress adds
 * up bytes and calls the reporter after each 8 MiB of new bytes or on a direct report call.
 * verify_password decodes one encrypted file to test a password, and update_archive resolves and
 * checks the path, detects the format and passes a context of references to the branch.
 */
#include "engine/update/update.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "engine/detect/detect.h"
#include "engine/update/update_internal.h"

namespace sorvik {

namespace update {

namespace {
// Buffered records are written once they reach 1 MiB.
constexpr std::size_t kRecordBuffer = 1 << 20;
// Largest piece per copy_file_range call, so step, and with it cancel, is asked at least every 16
// MiB.
constexpr std::uint64_t kCopyPiece = 16u << 20;
constexpr std::uint64_t kReportEvery = 8u << 20;
}  // namespace

Status RawOutput::write(const void* data, std::size_t n) {
    buf_.append(static_cast<const char*>(data), n);
    if (buf_.size() >= kRecordBuffer) return flush();
    return {};
}

Status RawOutput::flush() {
    std::size_t done = 0;
    while (done < buf_.size()) {
        // Writes at written_ + done, not the descriptor's own position, retrying on EINTR and
        // short writes; written_ grows only once the whole buffer is out, so on an error the bytes
        // stay in buf_.
        ssize_t put = ::pwrite(fd_, buf_.data() + done, buf_.size() - done,
                               static_cast<off_t>(written_ + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            return system_failure(errno);
        }
        done += static_cast<std::size_t>(put);
    }
    written_ += buf_.size();
    buf_.clear();
    return {};
}

Status RawOutput::copy(int in, std::uint64_t offset, std::uint64_t n,
                       const std::function<bool(std::uint64_t)>& step) {
    // Buffered records go out first so the copied range lands after them.
    auto st = flush();
    if (!st) return st;
    while (n > 0 && kernel_copy_) {
        // Local offsets, so neither descriptor's file position moves.
        loff_t from = static_cast<loff_t>(offset);
        loff_t to = static_cast<loff_t>(written_);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, kCopyPiece));
        ssize_t got = ::copy_file_range(in, &from, fd_, &to, want, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // These errors mean the kernel copy cannot serve these files; it is turned off for
            // this output for good, and the rest goes through copy_plain.
            if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                errno == EBADF) {
                kernel_copy_ = false;
                break;
            }
            return system_failure(errno);
        }
        // A zero return before n is done means the source ends early.
        if (got == 0) return fail(ErrorCode::Truncated);
        // The copy goes to the disk while the next piece is copied, so the
        // fsync before the new archive replaces the old one finds little
        // left to write.
        (void)::sync_file_range(fd_, static_cast<off64_t>(written_), got, SYNC_FILE_RANGE_WRITE);
        offset += static_cast<std::uint64_t>(got);
        written_ += static_cast<std::uint64_t>(got);
        n -= static_cast<std::uint64_t>(got);
        if (step && !step(static_cast<std::uint64_t>(got))) return cancelled();
    }
    if (n == 0) return {};
    // For example, 40 MiB asked, 16 MiB copied in the kernel, then EXDEV: copy_plain gets the next
    // offset and 24 MiB.
    return copy_plain(in, offset, n, step);
}

Status RawOutput::copy_plain(int in, std::uint64_t offset, std::uint64_t n,
                             const std::function<bool(std::uint64_t)>& step) {
    // At most 1 MiB, less for a short range.
    std::vector<unsigned char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 20)));
    while (n > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
        ssize_t got = ::pread(in, buf.data(), want, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return system_failure(errno);
        }
        if (got == 0) return fail(ErrorCode::Truncated);
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(got)) {
            ssize_t put = ::pwrite(fd_, buf.data() + done, static_cast<std::size_t>(got) - done,
                                   static_cast<off_t>(written_ + done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return system_failure(errno);
            }
            done += static_cast<std::size_t>(put);
        }
        offset += static_cast<std::uint64_t>(got);
        written_ += static_cast<std::uint64_t>(got);
        n -= static_cast<std::uint64_t>(got);
        if (step && !step(static_cast<std::uint64_t>(got))) return cancelled();
    }
    return {};
}

UpdateProgress::UpdateProgress(const ProgressReporter& reporter, std::uint64_t total_bytes,
                               std::uint32_t total_files)
    : reporter_(reporter) {
    p_.total_bytes = total_bytes;
    p_.files_total = total_files;
}

void UpdateProgress::bytes(std::uint64_t n, const std::string& current) {
    p_.processed_bytes += n;
    if (!current.empty()) p_.current_file = current;
    // With last_ at 0, three calls of 3 MiB report on the third, at 9 MiB, and last_ becomes 9
    // MiB.
    if (p_.processed_bytes - last_ >= kReportEvery) report();
}

void UpdateProgress::file_done() {
    ++p_.files_done;
}

void UpdateProgress::report() {
    last_ = p_.processed_bytes;
    if (reporter_) reporter_(p_);
}

Status verify_password(const std::string& path, const std::string& password,
                       std::uint64_t smallest_encrypted, const CancelFlag& cancel) {
    const Password given = password;
    auto reader = open_reader(path, given);
    if (!reader) return std::move(reader).error();
    bool taken = false;
    auto wanted = [&](const ArchiveEntry& e) {
        return e.encrypted && e.kind == EntryKind::File && e.size == smallest_encrypted;
    };
    // The stream is asked for matching entries, yet each is tested again below before it is read.
    auto stream = (*reader)->entries(given, wanted, cancel);
    if (!stream) return std::move(stream).error();
    ArchiveEntry entry;
    while (!taken) {
        auto more = (*stream)->next(entry);
        if (!more) return std::move(more).error();
        if (!*more) break;
        if (!wanted(entry)) continue;
        taken = true;
        // Decodes the entry whole, until a zero-size block, so its check value is tested.
        for (;;) {
            if (cancel.is_set()) return cancelled();
            auto block = (*stream)->read_block();
            if (!block) {
                // A check value that fails after the key was accepted is,
                // with a short verifier, far more likely a wrong password.
                if (block.error().code == ErrorCode::ChecksumMismatch)
                    return fail(ErrorCode::WrongPassword);
                return std::move(block).error();
            }
            if (block->size == 0) break;
        }
    }
    return {};
}

}  // namespace update

TaskOutcome update_archive(const std::string& path, const UpdateRequest& request,
                           const ProgressReporter& reporter, const CancelFlag& cancel) {
    // The new file goes beside the real file, not beside a link to it.
    char resolved[PATH_MAX];
    // realpath resolves links, so the new file goes beside the real file; a missing file is
    // NotFound.
    if (!::realpath(path.c_str(), resolved)) {
        if (errno == ENOENT) return fail(ErrorCode::NotFound).with_path(path);
        return system_failure(errno, path);
    }
    const std::string real = resolved;
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return system_failure(errno, path);
    // Anything that is not a regular file is reported as EISDIR.
    if (!S_ISREG(st.st_mode)) return system_failure(EISDIR, path);

    auto format = detect_format(real);
    if (!format) return std::move(format).error();
    // The context holds references to real and st, which live until the branch returns.
    const update::UpdateContext ctx{real, st, request, reporter, cancel};
    switch (*format) {
        case ArchiveFormat::Zip:
            return update::update_zip(ctx);
        case ArchiveFormat::SevenZ:
            return update::update_sevenz(ctx);
        case ArchiveFormat::Tar:
        case ArchiveFormat::Gzip:
        case ArchiveFormat::Bzip2:
        case ArchiveFormat::Xz:
        case ArchiveFormat::Zstd:
            return update::update_tar(ctx, *format);
        default:
            break;
    }
    // Any other detected format is refused, with its name in the error.
    Error e = fail(ErrorCode::CannotUpdate);
    e.method = std::string(display_name(*format));
    return e;
}

}  // namespace sorvik
