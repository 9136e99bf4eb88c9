// Small RAII file handles and file-system helpers whose failures are
// system_failure values (errno and, where known, the path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"

namespace sorvik {

// The system's own (English) text for an errno value ("No such file or
// directory"): internal words for logs and details, never a user's sentence.
std::string system_error_text(int err);

// A byte range of a file: `length` bytes from `offset` on (to the file's
// end when `length` is absent).
struct FileSegment {
    FileSegment(std::string file, std::uint64_t from = 0,
                std::optional<std::uint64_t> size = std::nullopt)
        : path(std::move(file)), offset(from), length(size) {}
    std::string path;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length;
};

// An open file descriptor, closed when the object goes; or, made by
// open_joined, a read-only view of several files' ranges one after another.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();

    static Result<File> open_read(const std::string& path);
    // The segments read as one file: a volume set (x.7z.001, x.7z.002, ...)
    // or an archive after a stub (one segment from the stub's end). The
    // view has no descriptor (fd() is -1); reads at any offset, size and
    // sequential reads work across the segments. A missing segment file
    // fails with its path.
    static Result<File> open_joined(const std::vector<FileSegment>& segments);
    // Creates the file or truncates an existing one, for writing.
    static Result<File> create(const std::string& path);
    // Creates a new file; fails when it exists.
    static Result<File> create_new(const std::string& path);

    bool is_open() const { return fd_ >= 0 || joined_ != nullptr; }
    int fd() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close();

    // Reads up to n bytes; 0 at the end of the file. Retries on EINTR.
    Result<std::size_t> read(void* buf, std::size_t n);
    // Reads up to n bytes at offset without moving the file position.
    Result<std::size_t> read_at(void* buf, std::size_t n, std::uint64_t offset);
    // Reads until n bytes were read or the file ends.
    Result<std::size_t> read_full(void* buf, std::size_t n);
    Result<std::size_t> read_full_at(void* buf, std::size_t n, std::uint64_t offset);
    Status write_all(const void* buf, std::size_t n);
    Status seek(std::uint64_t offset);
    Result<std::uint64_t> size() const;
    Status sync();

private:
    struct Joined;
    Result<std::size_t> joined_read_at(void* buf, std::size_t n, std::uint64_t offset);

    int fd_ = -1;
    std::shared_ptr<Joined> joined_;  // shared_ptr: Joined is complete only in fs.cpp
};

// Creates the folder and every missing parent; an existing folder is fine.
// Fails with CreateFolderFailed naming the folder.
Status create_directories(const std::string& path);

// Joins a folder and a relative path with one "/" between them.
std::string join_path(std::string_view dir, std::string_view rel);

// The path without its last component; "" when it has none.
std::string parent_path(std::string_view path);

// The last component of the path ("" for a path ending in "/").
std::string file_name(std::string_view path);

bool path_exists(const std::string& path);

}  // namespace sorvik
