#include "engine/update/beside_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace sorvik::update {

namespace {

std::string dir_of(const std::string& target) {
    std::string dir = parent_path(target);
    return dir.empty() ? std::string(".") : dir;
}

std::string random_suffix() {
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 10; ++i) s.push_back(kDigits[rd() % (sizeof kDigits - 1)]);
    return s;
}

// A hidden name in `dir` that no file has yet, for the file system without
// unnamed files and for the last step before the rename.
Result<std::pair<File, std::string>> create_named(const std::string& dir, const std::string& base) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = join_path(dir, "." + base + ".sorvik-" + random_suffix());
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return std::pair{File(fd), name};
        if (errno != EEXIST) return system_failure(errno, dir);
    }
    return system_failure(EEXIST, dir);
}

}  // namespace

Result<BesideFile> BesideFile::create(const std::string& target) {
    std::string dir = dir_of(target);
    int fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0) return BesideFile(File(fd), dir, {});
    // Not every file system has unnamed files (EOPNOTSUPP, EISDIR on old
    // kernels); other refusals (permissions, a full disk) are the answer.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return system_failure(errno, dir);
    auto named = create_named(dir, file_name(target));
    if (!named) return std::move(named).error();
    return BesideFile(std::move(named->first), dir, std::move(named->second));
}

BesideFile::BesideFile(BesideFile&& other) noexcept
    : file_(std::move(other.file_)),
      dir_(std::move(other.dir_)),
      named_(std::move(other.named_)),
      done_(other.done_) {
    other.named_.clear();
    other.done_ = true;
}

BesideFile::~BesideFile() {
    if (!done_ && !named_.empty()) ::unlink(named_.c_str());
}

std::string BesideFile::open_path() const {
    if (!named_.empty()) return named_;
    return "/proc/self/fd/" + std::to_string(file_.fd());
}

Status BesideFile::replace(const std::string& target, const struct stat& original) {
    const int fd = file_.fd();
    if (::fchmod(fd, original.st_mode & 07777) != 0) return system_failure(errno, target);
    // The owner stays where the process may keep it (root, or the same user).
    if (original.st_uid != ::geteuid() || original.st_gid != ::getegid())
        (void)::fchown(fd, original.st_uid, original.st_gid);
    if (::fsync(fd) != 0) return system_failure(errno, target);

    std::string named = named_;
    if (named.empty()) {
        // An unnamed file gets a hidden name only now, for the rename.
        const std::string proc = open_path();
        for (int attempt = 0; attempt < 16 && named.empty(); ++attempt) {
            std::string name =
                join_path(dir_, "." + file_name(target) + ".sorvik-" + random_suffix());
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                named = name;
            } else if (errno != EEXIST) {
                return system_failure(errno, dir_);
            }
        }
        if (named.empty()) return system_failure(EEXIST, dir_);
        named_ = named;
    }
    if (::rename(named.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(named.c_str());
        named_.clear();
        return system_failure(err, target);
    }
    done_ = true;
    named_.clear();
    // The rename itself is made durable with the folder.
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace sorvik::update
