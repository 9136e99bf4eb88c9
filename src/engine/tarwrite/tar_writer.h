// The tar-family writer: a POSIX pax tar archive (ustar headers, with pax
// extended headers where ustar cannot say it: long or non-ASCII names and
// link targets, sizes of 8 GiB and more, sub-second times), plain or
// compressed as gzip, xz, Zstandard or bzip2.
//
// The tar layer is libarchive's pax writer: it already gets every corner of
// the format right (the ustar/pax split, base-256 and octal fields, header
// checksums, record padding) and GNU tar, bsdtar and Python's tarfile read
// what it writes. Only libarchive's output side is replaced: the tar bytes
// come back through a write callback and are compressed here with each
// library's own encoder, so that the levels and threads are exactly ours
// (zlib 1/6/9, liblzma presets 1/6/9 on its threaded encoder, libzstd 3/10/19
// with worker threads, libbz2 9).
//
// Entries keep their permission bits, owner ids and modification time (with
// nanoseconds). Symbolic links are stored as links, never followed. A file
// with several hard links is stored once with its data; later names of the
// same file become hard-link entries pointing at the first.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "engine/common/result.h"

namespace sorvik {

enum class TarCompression { None, Gzip, Xz, Zstd, Bzip2 };

struct TarWriteSettings {
    TarCompression compression = TarCompression::None;
    // The encoder's own level: zlib 1-9, xz preset 0-9, zstd 1-22; bzip2
    // block size 1-9. Ignored without compression.
    int level = 6;
    // Encoder threads (xz and zstd); 1 encodes on the calling thread.
    unsigned threads = 1;
};

class TarWriter {
public:
    // Reads up to n bytes of a file's data into buf; 0 at its end.
    using ReadFn = std::function<Result<std::size_t>(unsigned char* buf, std::size_t n)>;

    // Creates (or truncates) the archive file.
    static Result<std::unique_ptr<TarWriter>> create(const std::string& path,
                                                     const TarWriteSettings& settings);
    // An archive not finished is removed when the writer goes.
    ~TarWriter();
    TarWriter(const TarWriter&) = delete;
    TarWriter& operator=(const TarWriter&) = delete;

    int fd() const;

    // `name`: the entry's name ("/" separators, no trailing "/"); `st`: the
    // lstat of the file on disk, for its type, mode, owner and times.
    Status add_directory(const std::string& name, const struct stat& st);
    Status add_symlink(const std::string& name, const std::string& target, const struct stat& st);
    // A regular file (or a special file, stored as an empty file). Its data
    // is read until `read` gives 0 or st.st_size bytes came: a file that
    // shrank meanwhile is padded with zeros, bytes beyond the size are
    // left out. A second name of a file already stored (same device and
    // inode) becomes a hard link and `read` is not called.
    Status add_file(const std::string& name, const struct stat& st, const ReadFn& read);

    // The same in steps, for a caller that has the data in hand: begin_file
    // writes the header and answers whether data is wanted (false: a hard
    // link to a file already stored), write_file_data adds bytes (those
    // beyond st.st_size are left out), end_file pads a file that shrank.
    Result<bool> begin_file(const std::string& name, const struct stat& st);
    Status write_file_data(const unsigned char* data, std::size_t n);
    Status end_file();

    // Writes the tar's end and flushes the encoder; the archive is complete.
    Status finish();
    // Gives the archive up: closes and removes the file.
    void abandon();

private:
    struct Impl;
    explicit TarWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sorvik
