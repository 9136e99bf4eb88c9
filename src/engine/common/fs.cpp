/*
 * Wraps POSIX descriptors in File, a move-only handle whose failures come back as system_failure
 * values carrying errno and, where known, the path, and adds small path helpers. A File either
 * owns one descriptor or, after open_joined, holds a Joined list of opened segment Files laid end
 * to end in one offset space. read and read_at send such a view to joined_read_at, with read using
 * the Joined's own position that seek sets. read_full and read_full_at repeat those single reads
 * until the count is met or a read returns 0.
 */
#include "engine/common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace sorvik {

std::string system_error_text(int err) {
    return std::generic_category().message(err);
}

namespace {
// errno is copied first, before building the Error can make calls that change it; the default path
// leaves Error::path empty.
Error errno_error(const std::string& path = {}) {
    const int err = errno;
    return system_failure(err, path);
}
}  // namespace

// Parts keep the order given, each start being the sum of the earlier lengths, so part ends never
// decrease and joined_read_at can binary-search them.
struct File::Joined {
    struct Part {
        File file;
        std::uint64_t file_offset = 0;  // where the range starts in its file
        std::uint64_t start = 0;        // where it starts in the view
        std::uint64_t length = 0;
    };
    std::vector<Part> parts;
    std::uint64_t total = 0;
    std::uint64_t pos = 0;  // for read()
};

// release() sets other's descriptor to -1, so other's destructor no longer closes the one now
// owned here.
File::File(File&& other) noexcept : fd_(other.release()), joined_(std::move(other.joined_)) {}

File::~File() {
    close();
}

File& File::operator=(File&& other) noexcept {
    // Without the self check, close() would shut the descriptor before it is taken from the same
    // object.
    if (this != &other) {
        close();
        fd_ = other.release();
        joined_ = std::move(other.joined_);
    }
    return *this;
}

void File::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    joined_.reset();
}

Result<File> File::open_joined(const std::vector<FileSegment>& segments) {
    auto joined = std::make_shared<Joined>();
    for (const auto& seg : segments) {
        auto opened = open_read(seg.path);
        if (!opened) return std::move(opened).error().with_path(seg.path);
        struct stat st {};
        if (::fstat(opened->fd(), &st) != 0) return system_failure(errno, seg.path);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Offset and length are clamped to the file's real size: with size 40, offset 10 and
        // length 50 give from 10 and len 30, while offset 100 gives from 40 and len 0, an empty
        // part.
        const std::uint64_t from = std::min(seg.offset, size);
        const std::uint64_t len = std::min(seg.length.value_or(size - from), size - from);
        joined->parts.push_back(Joined::Part{std::move(*opened), from, joined->total, len});
        joined->total += len;
    }
    File f;
    f.joined_ = std::move(joined);
    return f;
}

Result<std::size_t> File::joined_read_at(void* buf, std::size_t n, std::uint64_t offset) {
    const auto& parts = joined_->parts;
    // Reading at or past the end, or asking for nothing, returns 0 without a system call.
    if (offset >= joined_->total || n == 0) return std::size_t{0};
    // The part holding `offset`: the first that ends after it.
    auto it = std::partition_point(parts.begin(), parts.end(), [offset](const Joined::Part& p) {
        return p.start + p.length <= offset;
    });
    // With parts of lengths 30 and 40 (starts 0 and 30), offset 45 skips the first, which ends at
    // 30, and lands in the second with within 15; an empty part is always skipped since it ends
    // where it starts.
    if (it != parts.end()) {
        const std::uint64_t within = offset - it->start;
        // One call reads from one part only: the count is cut at that part's end, so a read
        // crossing a boundary returns short and read_full_at continues at the next offset.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, it->length - within));
        for (;;) {
            ssize_t got =
                ::pread(it->file.fd(), buf, want, static_cast<off_t>(it->file_offset + within));
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) return errno_error();
        }
    }
    return std::size_t{0};
}

Result<File> File::open_read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error(path);
    struct stat st {};
    // open with O_RDONLY succeeds on a folder, so a folder is refused here with EISDIR rather than
    // at its first read.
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
    // O_EXCL makes open fail with EEXIST when anything, a symbolic link included, already has that
    // name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno_error(path);
    return File(fd);
}

Result<std::size_t> File::read(void* buf, std::size_t n) {
    if (joined_) {
        auto got = joined_read_at(buf, n, joined_->pos);
        if (got) joined_->pos += *got;
        return got;
    }
    for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return errno_error();
    }
}

Result<std::size_t> File::read_at(void* buf, std::size_t n, std::uint64_t offset) {
    if (joined_) return joined_read_at(buf, n, offset);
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
        // A read of 0 bytes is the end of the file: the loop stops and returns fewer than n bytes.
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
    if (joined_) {
        // Any offset is accepted; at or past total, later reads return 0.
        joined_->pos = offset;
        return {};
    }
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return errno_error();
    return {};
}

Result<std::uint64_t> File::size() const {
    // The sum of the clamped part lengths, not the segment files' sizes.
    if (joined_) return joined_->total;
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
        // The errno stays in sys_errno while the code becomes CreateFolderFailed.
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
    // ("a", "b") and ("a/", "b") both give "a/b", ("", "b") gives "b" and ("a", "") gives "a".
    if (!out.empty() && out.back() != '/' && !rel.empty()) out.push_back('/');
    out.append(rel);
    return out;
}

std::string parent_path(std::string_view path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string_view::npos) return "";
    // "/x" gives "/", "a/b/c" gives "a/b" and "a/b/" gives "a/b".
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
    // stat follows symbolic links, so a link whose target is missing counts as absent.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace sorvik
