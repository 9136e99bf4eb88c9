/*
 * Writes an archive into a private file in its destination's folder, named with the process id and
 * a per-process serial, then either renames it over the destination or moves it to the first free
 * numbered name. Before a private file is created, leftover private files in that folder are
 * removed when this user owns them and their process is gone. The destructor unlinks the private
 * file unless replace or keep_both succeeded, since both clear its path. sync flushes the file's
 * data, and the folder is flushed after a move.
 */
#include "engine/pack/private_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "engine/common/fs.h"

namespace sorvik {

namespace {

// ".sorvik-{pid}-{n}.pack.part"
constexpr std::string_view kPrefix = ".sorvik-";
constexpr std::string_view kSuffix = ".pack.part";

// Shared by every thread, so two outputs created at once in one process get different names.
std::atomic<unsigned> g_serial{0};

std::string folder_of(const std::string& path) {
    std::string folder = parent_path(path);
    return folder.empty() ? "." : folder;
}

// The pid in a private file's name.
std::optional<pid_t> pid_in_name(std::string_view name) {
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
    std::string_view mid =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    auto dash = mid.find('-');
    // The pid must be one to nine digits, so the loop below stays within a 32-bit pid_t. For
    // example, ".sorvik-1234-7.pack.part" leaves mid "1234-7", dash 4, pid 1234.
    if (dash == std::string_view::npos || dash == 0 || dash > 9 || dash + 1 == mid.size())
        return std::nullopt;
    auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(mid.substr(0, dash)) || !digits(mid.substr(dash + 1))) return std::nullopt;
    pid_t pid = 0;
    for (char c : mid.substr(0, dash)) pid = pid * 10 + (c - '0');
    return pid;
}

// Removes this user's private files whose process no longer runs.
void remove_stale(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    const pid_t self = ::getpid();
    while (struct dirent* d = ::readdir(dir)) {
        auto pid = pid_in_name(d->d_name);
        if (!pid || *pid == self || *pid <= 0) continue;
        // Signal 0 only tests whether the process exists. The file is kept unless the answer is
        // ESRCH, so a process this user may not signal (EPERM) counts as running.
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only regular files owned by the effective user are removed. With AT_SYMLINK_NOFOLLOW, a
        // symbolic link with a matching name is not regular and is skipped.
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        (void)::unlinkat(::dirfd(dir), d->d_name, 0);
    }
    ::closedir(dir);
}

// Renames without replacing: false (errno EEXIST) when `to` is taken.
bool rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL or ENOSYS mean the flag or call is unsupported. Any other errno, EEXIST included,
    // goes back to the caller.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link cannot replace either.
    if (::link(from.c_str(), to.c_str()) == 0) {
        (void)::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    // No hard links either: look, then rename (a race remains only here).
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

std::string numbered_path(const std::string& path, unsigned n) {
    std::string stem = path, ext;
    auto dot = path.rfind('.');
    auto slash = path.find_last_of('/');
    // Only a dot after the last slash starts an extension: "x.zip" becomes "x (2).zip", "a.d/file"
    // becomes "a.d/file (2)", and "a.tar.gz" becomes "a.tar (2).gz".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        stem = path.substr(0, dot);
        ext = path.substr(dot);
    }
    return stem + " (" + std::to_string(n) + ")" + ext;
}

bool is_private_output_name(const std::string& name, std::optional<pid_t> pid) {
    auto found = pid_in_name(name);
    // With no pid given, any well-formed private name matches.
    return found && (!pid || *found == *pid);
}

Result<PrivateOutput> PrivateOutput::create(const std::string& dest) {
    const std::string folder = folder_of(dest);
    remove_stale(folder);
    const std::string prefix =
        join_path(folder, std::string(kPrefix)) + std::to_string(::getpid()) + "-";
    for (;;) {
        std::string path = prefix + std::to_string(++g_serial) + std::string(kSuffix);
        // O_EXCL makes each try claim a name nobody holds. On EEXIST the next serial is tried.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return system_failure(errno, folder);
        }
        // A replacement keeps the permissions of the archive it replaces.
        struct stat st {};
        // Only the permission and set-id bits are copied. When dest is missing, the file keeps
        // 0666 less the umask.
        if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            (void)::fchmod(fd, st.st_mode & 07777);
        ::close(fd);
        PrivateOutput out(std::move(path));
        out.dest_ = dest;
        return out;
    }
}

PrivateOutput::PrivateOutput(PrivateOutput&& other) noexcept
    : path_(std::move(other.path_)), dest_(std::move(other.dest_)) {
    // Clearing the moved-from path stops its destructor from unlinking the file this object now
    // owns.
    other.path_.clear();
}

PrivateOutput::~PrivateOutput() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
}

Status PrivateOutput::sync() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_failure(errno, dest_);
    const int rc = ::fsync(fd);
    // errno is saved before close can overwrite it.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return system_failure(err, dest_);
    return {};
}

void PrivateOutput::sync_folder(const std::string& dest) const {
    int fd = ::open(folder_of(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

Status PrivateOutput::replace() {
    // On failure path_ is kept, so the destructor still removes the private file.
    if (::rename(path_.c_str(), dest_.c_str()) != 0) return system_failure(errno, dest_);
    path_.clear();
    sync_folder(dest_);
    return {};
}

Result<std::string> PrivateOutput::keep_both() {
    for (unsigned n = 1;; ++n) {
        std::string candidate;
        if (n == 1) {
            candidate = dest_;
        } else if (n <= 999) {
            candidate = numbered_path(dest_, n);
        } else {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            // After 999 numbered names, the number comes from the clock's milliseconds modulo one
            // billion.
            candidate = numbered_path(dest_, static_cast<unsigned>(ms % 1000000000));
        }
        if (rename_no_replace(path_, candidate)) {
            path_.clear();
            sync_folder(candidate);
            return candidate;
        }
        // Tries end once n passes 1005, so at most six clock-based names are tried. Any error
        // other than EEXIST ends them at once.
        if (errno != EEXIST || n > 1005) return system_failure(errno, candidate);
    }
}

}  // namespace sorvik
