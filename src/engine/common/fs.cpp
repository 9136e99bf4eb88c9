#include "engine/common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace sorvik {

std::string system_error_text(int err) {
    return std::generic_category().message(err);
}

namespace {
Error errno_error(const std::string& path = {}) {
    const int err = errno;
    return system_failure(err, path);
}
}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

void File::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Result<File> File::open_read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error(path);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return system_failure(EISDIR, path);
    }
    return File(fd);
}

Result<File> File::create(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno_error(path);
    return File(fd);
}

Result<File> File::create_new(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno_error(path);
    return File(fd);
}

Result<std::size_t> File::read(void* buf, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return errno_error();
    }
}

Result<std::size_t> File::read_at(void* buf, std::size_t n, std::uint64_t offset) {
    for (;;) {
        ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return errno_error();
    }
}

Result<std::size_t> File::read_full(void* buf, std::size_t n) {
    std::size_t done = 0;
    auto* p = static_cast<unsigned char*>(buf);
    while (done < n) {
        auto got = read(p + done, n - done);
        if (!got) return got;
        if (*got == 0) break;
        done += *got;
    }
    return done;
}

Result<std::size_t> File::read_full_at(void* buf, std::size_t n, std::uint64_t offset) {
    std::size_t done = 0;
    auto* p = static_cast<unsigned char*>(buf);
    while (done < n) {
        auto got = read_at(p + done, n - done, offset + done);
        if (!got) return got;
        if (*got == 0) break;
        done += *got;
    }
    return done;
}

Status File::write_all(const void* buf, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        ssize_t put = ::write(fd_, p, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno_error();
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return {};
}

Status File::seek(std::uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return errno_error();
    return {};
}

Result<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno_error();
    return static_cast<std::uint64_t>(st.st_size);
}

Status File::sync() {
    if (::fsync(fd_) != 0) return errno_error();
    return {};
}

Status create_directories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path), ec);
    if (ec) {
        Error e = system_failure(ec.value(), path);
        e.code = ErrorCode::CreateFolderFailed;
        return e;
    }
    // create_directories reports an existing non-folder as success on some
    // libraries; check what is there.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno_error(path);
    if (!S_ISDIR(st.st_mode)) {
        Error e = system_failure(ENOTDIR, path);
        e.code = ErrorCode::CreateFolderFailed;
        return e;
    }
    return {};
}

std::string join_path(std::string_view dir, std::string_view rel) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/' && !rel.empty()) out.push_back('/');
    out.append(rel);
    return out;
}

std::string parent_path(std::string_view path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string_view::npos) return "";
    if (pos == 0) return "/";
    return std::string(path.substr(0, pos));
}

std::string file_name(std::string_view path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string_view::npos) return std::string(path);
    return std::string(path.substr(pos + 1));
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace sorvik
