// Decoded byte streams over gzip, bzip2, xz and Zstandard files, read chunk
// by chunk. Every stream is decoded to its end: all members of a
// multi-member gzip file, all streams of a multi-stream bzip2 file (as
// pbzip2 writes), of an xz file and all frames of a Zstandard file, as
// gzip -d, bzip2 -d, xz -d and zstd -d do.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/common/archive_model.h"
#include "engine/common/result.h"

namespace sorvik {

class DecodedStream {
public:
    virtual ~DecodedStream() = default;

    // The next chunk of decoded bytes; empty at the end of the stream. The
    // bytes stay valid until the next call. A failure carries the decoder's
    // text.
    Result<std::span<const unsigned char>> next();

    // Up to n bytes from the current position (fewer when the stream ends
    // or fails first), without consuming them: next() gives them again, and
    // then the failure, if one stopped the peek.
    Result<std::string> peek(std::size_t n);

protected:
    virtual Result<std::span<const unsigned char>> decode() = 0;

private:
    std::string pending_;            // bytes peeked and not yet given out
    std::string held_;               // the pending bytes while the caller reads them
    std::optional<Error> deferred_;  // a failure met by peek, given after the pending bytes
};

// Opens the file and puts the format's decoder over it (Gzip, Bzip2, Xz or
// Zstd;
// Tar gives the file's own bytes). A failure carries the system's text.
Result<std::unique_ptr<DecodedStream>> open_decoded_stream(const std::string& path,
                                                           ArchiveFormat format);

}  // namespace sorvik
