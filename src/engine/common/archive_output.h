// Buffered sequential output for archive writers. Bytes still in the buffer
// can be patched there; bytes already written are patched with pwrite; the
// tail can be cut back so that a failed entry leaves no partial data.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/result.h"

namespace sorvik {

class ArchiveOutput {
public:
    static constexpr std::size_t kOutBuffer = 1 << 20;

    explicit ArchiveOutput(File file) : file_(std::move(file)) { buf_.reserve(kOutBuffer); }

    int fd() const { return file_.fd(); }
    std::uint64_t position() const { return written_ + buf_.size(); }

    Status write(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        if (buf_.size() + n > kOutBuffer) {
            auto st = flush();
            if (!st) return st;
            if (n >= kOutBuffer) {
                st = file_.write_all(p, n);
                if (!st) return st;
                written_ += n;
                return {};
            }
        }
        buf_.insert(buf_.end(), p, p + n);
        return {};
    }

    Status flush() {
        if (buf_.empty()) return {};
        auto st = file_.write_all(buf_.data(), buf_.size());
        if (!st) return st;
        written_ += buf_.size();
        buf_.clear();
        return {};
    }

    Status patch(std::uint64_t offset, const unsigned char* data, std::size_t n) {
        // Split between the written part and the buffered part.
        while (n > 0 && offset < written_) {
            std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, written_ - offset));
            ssize_t put = ::pwrite(file_.fd(), data, part, static_cast<off_t>(offset));
            if (put < 0) {
                if (errno == EINTR) continue;
                return system_failure(errno);
            }
            offset += static_cast<std::uint64_t>(put);
            data += put;
            n -= static_cast<std::size_t>(put);
        }
        if (n > 0) std::memcpy(buf_.data() + (offset - written_), data, n);
        return {};
    }

    // Drops everything after `offset` (buffered or written) and goes on there.
    Status cut_back(std::uint64_t offset) {
        if (offset >= written_) {
            buf_.resize(static_cast<std::size_t>(offset - written_));
            return {};
        }
        buf_.clear();
        if (::ftruncate(file_.fd(), static_cast<off_t>(offset)) != 0) return system_failure(errno);
        auto st = file_.seek(offset);
        if (!st) return st;
        written_ = offset;
        return {};
    }

    void close() { file_.close(); }

private:
    File file_;
    std::vector<unsigned char> buf_;
    std::uint64_t written_ = 0;
};

}  // namespace sorvik
