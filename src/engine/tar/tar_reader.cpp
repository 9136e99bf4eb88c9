// The tar-family reader: plain tar, and gzip, bzip2 and xz streams that hold
// either a tar archive or a single file. The stream is decoded by this
// program (stream_decoder.h) and handed to libarchive's tar reader (ustar,
// GNU and PAX) through its read callback; the sniff decides between "tar"
// and "single" from the decoded bytes, whatever the file's name says.
#include "engine/tar/tar_reader.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"
#include "engine/libarchive_util/libarchive_util.h"
#include "engine/names/entry_names.h"
#include "engine/tar/stream_decoder.h"

namespace sorvik {

namespace {

constexpr const char* kTruncated = "truncated tar archive";
constexpr std::size_t kSniffSize = 512;
constexpr std::size_t kReadBlock = 64 * 1024;
// The bytes before the current chunk of a decoded stream that are kept, so
// that the headers of the entry just read (long names included) can be
// looked at again; copied once per chunk, never the whole stream.
constexpr std::size_t kHeaderWindow = 8 * 1024;
// The bytes of a plain tar read at once to look at its headers again.
constexpr std::size_t kHeaderBlock = 64 * 1024;

// A failure of the tar layer: the code, libarchive's words as detail.
Error coded(ErrorCode code, std::string words) {
    Error e = fail(code);
    e.message = words;
    e.detail = std::move(words);
    return e;
}

// The archive's file name without its last extension ("x.tar" for
// "x.tar.gz"), invalid Unicode repaired; "" when the path has no file name.
std::string stem_of(const std::string& path) {
    std::string name = file_name(path);
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return to_valid_utf8(name);
}

}  // namespace

bool looks_like_tar_header(std::string_view h) {
    if (h.size() < 512) return false;
    if (h.compare(257, 5, "ustar") == 0) return true;
    std::uint32_t stored = 0;
    bool digits = false;
    for (std::size_t i = 148; i < 156; ++i) {
        const char c = h[i];
        if (c == ' ' || c == '\0') {
            if (digits) break;
            continue;
        }
        if (c < '0' || c > '7') return false;
        stored = stored * 8 + static_cast<std::uint32_t>(c - '0');
        digits = true;
    }
    if (!digits || h[0] == '\0') return false;
    std::uint32_t sum = 0;
    std::int32_t signed_sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        const char c = (i >= 148 && i < 156) ? ' ' : h[i];
        sum += static_cast<unsigned char>(c);
        signed_sum += static_cast<signed char>(c);
    }
    return stored == sum || static_cast<std::int32_t>(stored) == signed_sum;
}

namespace {

// The decoded stream with the sniff's verdict; the bytes the sniff looked
// at are given again by the stream.
struct Sniffed {
    bool is_tar = false;
    std::unique_ptr<DecodedStream> stream;  // none for a plain tar file
};

// The formats that are one compressed stream (a tar or a single file
// inside); the others are archives libarchive reads from the file itself.
bool is_stream_format(ArchiveFormat format) {
    switch (format) {
        case ArchiveFormat::Gzip:
        case ArchiveFormat::Bzip2:
        case ArchiveFormat::Xz:
        case ArchiveFormat::Zstd:
        case ArchiveFormat::Compress:
        case ArchiveFormat::Lz4:
        case ArchiveFormat::Lzip:
            return true;
        default:
            return false;
    }
}

Result<Sniffed> sniff_stream(const std::string& path, ArchiveFormat format) {
    Sniffed s;
    if (!is_stream_format(format)) {
        s.is_tar = true;  // read as an archive from the file
        return s;
    }
    auto stream = open_decoded_stream(path, format);
    if (!stream) return std::move(stream).error();
    auto head = (*stream)->peek(kSniffSize);
    if (!head) return std::move(head).error();
    s.is_tar = looks_like_tar_header(*head);
    s.stream = std::move(*stream);
    return s;
}

// A libarchive tar reader over a plain file or a decoded stream.
class TarSession {
public:
    Status open(const std::string& path, std::unique_ptr<DecodedStream> stream,
                ArchiveFormat format) {
        stream_ = std::move(stream);
        a_ = la::new_reader();
        if (!a_) return fail(ErrorCode::OutOfMemory);
        archive* a = a_.get();
        switch (format) {
            case ArchiveFormat::Iso:
                archive_read_support_format_iso9660(a);
                break;
            case ArchiveFormat::Cab:
                archive_read_support_format_cab(a);
                break;
            case ArchiveFormat::Cpio:
                archive_read_support_format_cpio(a);
                break;
            case ArchiveFormat::Ar:
            case ArchiveFormat::Deb:
                // A Debian package is listed as its members (debian-binary,
                // control.tar.*, data.tar.*), as 7-Zip and bsdtar show it:
                // nothing of it is hidden, and data.tar.* opens on its own.
                archive_read_support_format_ar(a);
                break;
            case ArchiveFormat::Rpm:
                // The lead and headers are a filter over the compressed cpio.
                archive_read_support_filter_all(a);
                archive_read_support_format_cpio(a);
                break;
            case ArchiveFormat::Xar:
                archive_read_support_format_xar(a);
                break;
            case ArchiveFormat::Lha:
                archive_read_support_format_lha(a);
                break;
            default:
                archive_read_support_format_tar(a);
                break;
        }
        int rc = stream_ ? archive_read_open(a_.get(), this, nullptr, &TarSession::read, nullptr)
                         : archive_read_open_filename(a_.get(), path.c_str(), kReadBlock);
        if (rc != ARCHIVE_OK) return failure();
        if (!stream_) {
            auto file = File::open_read(path);
            if (!file) return std::move(file).error();
            file_.emplace(std::move(*file));
        }
        return {};
    }

    archive* get() const { return a_.get(); }

    // Up to n bytes of the archive's (decoded) bytes at `offset`, when they
    // can still be had: from the file, or from the stream's recent bytes.
    std::string_view bytes_at(std::uint64_t offset, std::size_t n) {
        if (file_) {
            // Read a block at a time: the headers of many small members
            // share one read.
            if (offset < file_block_start_ || offset + n > file_block_start_ + file_block_.size()) {
                file_block_.resize(std::max<std::size_t>(n, kHeaderBlock));
                auto got = file_->read_full_at(file_block_.data(), file_block_.size(), offset);
                if (!got) {
                    file_block_.clear();
                    return {};
                }
                file_block_.resize(*got);
                file_block_start_ = offset;
            }
            const auto from = static_cast<std::size_t>(offset - file_block_start_);
            return std::string_view(file_block_).substr(from, n);
        }
        // The tail kept of the earlier chunks, then the current chunk.
        scratch_.clear();
        const std::uint64_t cur_start = tail_start_ + tail_.size();
        for (std::uint64_t at = offset; scratch_.size() < n;) {
            if (at >= tail_start_ && at < cur_start) {
                const auto from = static_cast<std::size_t>(at - tail_start_);
                const std::size_t take = std::min(n - scratch_.size(), tail_.size() - from);
                scratch_.append(tail_, from, take);
                at += take;
            } else if (at >= cur_start && at < cur_start + cur_len_) {
                const auto from = static_cast<std::size_t>(at - cur_start);
                const std::size_t take = std::min(n - scratch_.size(), cur_len_ - from);
                scratch_.append(cur_ + from, take);
                at += take;
            } else {
                break;
            }
        }
        return scratch_;
    }

    // Decodes what follows the tar's end marker up to the end of the
    // stream, so that a truncated or corrupt stream (a bad check at its
    // end) is reported even when every entry came out before it.
    Status drain() {
        if (!stream_) return {};
        for (;;) {
            auto chunk = stream_->next();
            if (!chunk) return std::move(chunk).error();
            if (chunk->empty()) return {};
        }
    }

    // Why the last libarchive call failed: the decoder's failure first,
    // else libarchive's words as the detail of a damaged archive.
    // A plain tar that ends before `needed` bytes is cut short.
    Error failure(std::uint64_t needed = 0) const {
        if (stream_error_) return *stream_error_;
        bool cut = false;
        if (file_ && needed > 0) {
            auto size = file_->size();
            cut = size.ok() && *size < needed;
        }
        return coded(cut ? ErrorCode::Truncated : ErrorCode::CorruptData,
                     la::error_text(a_.get(), kTruncated));
    }

private:
    static la_ssize_t read(archive* a, void* self, const void** buf) {
        auto* s = static_cast<TarSession*>(self);
        // The last bytes of the current chunk are kept first: asking for
        // the next chunk may reuse or free the buffer that holds them.
        if (s->cur_len_ >= kHeaderWindow) {
            s->tail_start_ += s->tail_.size() + s->cur_len_ - kHeaderWindow;
            s->tail_.assign(s->cur_ + s->cur_len_ - kHeaderWindow, kHeaderWindow);
        } else {
            s->tail_.append(s->cur_, s->cur_len_);
            if (s->tail_.size() > kHeaderWindow) {
                const std::size_t drop = s->tail_.size() - kHeaderWindow;
                s->tail_.erase(0, drop);
                s->tail_start_ += drop;
            }
        }
        s->cur_ = nullptr;
        s->cur_len_ = 0;
        auto chunk = s->stream_->next();
        if (!chunk) {
            s->stream_error_ = std::move(chunk).error();
            archive_set_error(a, EIO, "%s", s->stream_error_->message.c_str());
            return -1;
        }
        s->cur_ = reinterpret_cast<const char*>(chunk->data());
        s->cur_len_ = chunk->size();
        *buf = chunk->data();
        return static_cast<la_ssize_t>(chunk->size());
    }

    la::ArchiveHandle a_;
    std::unique_ptr<DecodedStream> stream_;
    std::optional<Error> stream_error_;
    std::optional<File> file_;  // a plain tar: read again for its headers
    std::string file_block_;    // the bytes from file_block_start_ on
    std::uint64_t file_block_start_ = 0;
    std::string scratch_;
    // The decoded bytes libarchive has now: the current chunk, and a copy of
    // the last bytes before it.
    std::string tail_;
    std::uint64_t tail_start_ = 0;
    const char* cur_ = nullptr;
    std::size_t cur_len_ = 0;
};

// The value of a numeric header field: octal digits (spaces and NULs around
// them), or GNU's base-256 form. Nothing for a field that is neither.
std::optional<std::uint64_t> header_number(std::string_view f) {
    if (f.empty()) return std::nullopt;
    if (static_cast<unsigned char>(f[0]) & 0x80) {
        std::uint64_t v = static_cast<unsigned char>(f[0]) & 0x3F;
        for (std::size_t i = 1; i < f.size(); ++i) {
            if (v >> 56) return std::nullopt;
            v = (v << 8) | static_cast<unsigned char>(f[i]);
        }
        return v;
    }
    std::size_t i = 0;
    while (i < f.size() && f[i] == ' ') ++i;
    std::uint64_t v = 0;
    bool digits = false;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
        if (v >> 60) return std::nullopt;
        v = v * 8 + static_cast<std::uint64_t>(f[i] - '0');
        digits = true;
    }
    for (; i < f.size(); ++i)
        if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
    return digits ? std::optional<std::uint64_t>(v) : std::nullopt;
}

// The size of the member's data as its own header's size field gives it,
// when libarchive took another: a header with GNU's magic whose "real size"
// field (the sparse files' full size) holds something on a member that is
// not sparse. Other writers (star, old Eyefi cards) put other fields there;
// GNU tar only reads it for sparse members, and so does this.
std::optional<std::uint64_t> stored_size(TarSession& s) {
    std::uint64_t at = static_cast<std::uint64_t>(archive_read_header_position(s.get()));
    // Past the long-name and extended headers in front of the member's own.
    for (int hop = 0; hop < 8; ++hop) {
        const std::string_view h = s.bytes_at(at, 512);
        if (h.size() < 512) return std::nullopt;
        const char type = h[156];
        auto size = header_number(h.substr(124, 12));
        if (!size) return std::nullopt;
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g' || type == 'X') {
            if (type != 'L' && type != 'K') return std::nullopt;  // pax may set the size
            at += 512 + ((*size + 511) / 512) * 512;
            continue;
        }
        if (h.substr(257, 8) != std::string_view("ustar  \0", 8) || type == 'S')
            return std::nullopt;
        if (h[483] == '\0') return std::nullopt;  // no real size: libarchive used the size field
        return size;
    }
    return std::nullopt;
}

// The entry's metadata as the model has it; the name as stored (valid
// UTF-8), the driver applies the name rules.
void fill_entry(TarSession& s, archive_entry* entry, ArchiveEntry& e) {
    e = ArchiveEntry{};
    e.name = la::slashes_to_forward(la::entry_path(entry).value_or(""));
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink_utf8(entry);
    if (!hardlink) hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
        e.kind = EntryKind::Hardlink;
        e.target = la::slashes_to_forward(to_valid_utf8(hardlink));
    } else if (type == AE_IFDIR) {
        e.kind = EntryKind::Dir;
    } else if (type == AE_IFLNK) {
        e.kind = EntryKind::Symlink;
        const char* target = archive_entry_symlink_utf8(entry);
        if (!target) target = archive_entry_symlink(entry);
        e.target = to_valid_utf8(target ? target : "");
    } else if (type == AE_IFREG || type == 0) {
        e.kind = EntryKind::File;
    } else {
        e.kind = EntryKind::Other;
    }
    e.is_dir = e.kind == EntryKind::Dir;
    la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    e.size = size < 0 || e.is_dir ? 0 : static_cast<std::uint64_t>(size);
    if (archive_entry_mtime_is_set(entry) && archive_entry_mtime(entry) >= 0) {
        e.modified = static_cast<std::uint64_t>(archive_entry_mtime(entry));
        const long nsec = archive_entry_mtime_nsec(entry);
        e.modified_nsec = nsec > 0 && nsec < 1000000000 ? static_cast<std::uint32_t>(nsec) : 0;
    }
    e.mode = la::entry_mode(entry);
    e.sparse = archive_entry_sparse_count(entry) > 0;
    if (!e.sparse && e.kind == EntryKind::File &&
        archive_format(s.get()) == ARCHIVE_FORMAT_TAR_GNUTAR)
        if (auto stored = stored_size(s)) e.size = *stored;
}

// The tar entries one after another over one decoding of the stream.
class TarEntries : public EntryStream {
public:
    Status open(const std::string& path, std::unique_ptr<DecodedStream> stream,
                ArchiveFormat format) {
        return s_.open(path, std::move(stream), format);
    }

    Result<bool> next(ArchiveEntry& e) override {
        if (failed_) return *failed_;
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(s_.get(), &entry);
        if (rc == ARCHIVE_EOF) {
            auto drained = s_.drain();
            if (!drained) return remember(std::move(drained).error());
            return false;
        }
        if (rc < ARCHIVE_WARN) return remember(s_.failure());
        fill_entry(s_, entry, e);
        current_ = e;
        end_ = 0;
        done_ = e.kind != EntryKind::File && e.kind != EntryKind::Hardlink;
        return true;
    }

    Result<DataBlock> read_block() override {
        if (failed_) return *failed_;
        if (done_) return DataBlock{};
        const void* block = nullptr;
        std::size_t len = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(s_.get(), &block, &len, &offset);
        if (rc == ARCHIVE_EOF) {
            done_ = true;
            // A member shorter than its header says is never whole.
            if (current_.kind == EntryKind::File && !current_.sparse && end_ < current_.size)
                return remember(coded(ErrorCode::Truncated, kTruncated).with_entry(current_.name));
            return DataBlock{};
        }
        if (rc < ARCHIVE_WARN || offset < 0) {
            const auto header = static_cast<std::uint64_t>(archive_read_header_position(s_.get()));
            Error err = s_.failure(header + 512 + current_.size);
            if (err.entry.empty()) err.entry = current_.name;
            return remember(std::move(err));
        }
        const auto at = static_cast<std::uint64_t>(offset);
        end_ = std::max<std::uint64_t>(end_, at + len);
        if (len == 0) return read_block();
        return DataBlock{static_cast<const unsigned char*>(block), len, at};
    }

private:
    Error remember(Error e) {
        failed_ = e;
        return e;
    }

    // Names are converted as headers are read, for the stream's whole life;
    // made first, so that it switches the thread before anything is read.
    la::Utf8LocaleScope utf8_;
    TarSession s_;
    ArchiveEntry current_;
    std::uint64_t end_ = 0;
    bool done_ = true;
    std::optional<Error> failed_;  // tar cannot be resynchronised after a failure
};

// A compressed stream that holds one file: one entry named after the
// archive, its data the decoded stream.
class SingleEntry : public EntryStream {
public:
    SingleEntry(std::string name, std::unique_ptr<DecodedStream> stream)
        : name_(std::move(name)), stream_(std::move(stream)) {}

    Result<bool> next(ArchiveEntry& e) override {
        if (given_) return false;
        given_ = true;
        e = ArchiveEntry{};
        e.name = name_;
        return true;
    }

    Result<DataBlock> read_block() override {
        if (!given_ || ended_) return DataBlock{};
        auto chunk = stream_->next();
        if (!chunk) {
            Error err = std::move(chunk).error();
            if (err.entry.empty()) err.entry = name_;
            return err;
        }
        if (chunk->empty()) {
            ended_ = true;
            return DataBlock{};
        }
        DataBlock b{chunk->data(), chunk->size(), pos_};
        pos_ += chunk->size();
        return b;
    }

    bool ignores_selection() const override { return true; }

private:
    std::string name_;
    std::unique_ptr<DecodedStream> stream_;
    bool given_ = false;
    bool ended_ = false;
    std::uint64_t pos_ = 0;
};

class TarReader : public ArchiveReader {
public:
    TarReader(std::string path, ArchiveFormat format) : path_(std::move(path)), format_(format) {}

    ArchiveFormat format() const override { return format_; }

    Result<std::vector<ArchiveEntry>> list() override {
        la::Utf8LocaleScope utf8;
        auto sniffed = sniff_stream(path_, format_);
        if (!sniffed) return std::move(sniffed).error();
        std::vector<ArchiveEntry> entries;
        if (!sniffed->is_tar) {
            std::uint64_t on_disk = 0;
            if (auto f = File::open_read(path_)) on_disk = f->size().ok() ? *f->size() : 0;
            ArchiveEntry e;
            e.name = stem_of(path_);
            e.compressed_size = on_disk;
            entries.push_back(std::move(e));
            return entries;
        }
        TarSession s;
        auto opened = s.open(path_, std::move(sniffed->stream), format_);
        if (!opened) return opened.error();
        for (;;) {
            archive_entry* entry = nullptr;
            int rc = archive_read_next_header(s.get(), &entry);
            if (rc == ARCHIVE_EOF) break;
            if (rc < ARCHIVE_WARN) return s.failure();
            ArchiveEntry e;
            fill_entry(s, entry, e);
            // Listed under the names the extraction writes: NFC, without a
            // leading "./", the entry "." (the destination itself) left out.
            std::string nfc = normalize_entry_name(e.name);
            std::string_view name = strip_current_dir(nfc);
            if (name.empty() || is_junk_entry(name)) continue;
            e.name = std::string(name);
            entries.push_back(std::move(e));
        }
        return entries;
    }

    Result<std::unique_ptr<EntryStream>> entries(const Password&, const EntryWanted&,
                                                 const CancelFlag&) override {
        auto sniffed = sniff_stream(path_, format_);
        if (!sniffed) return std::move(sniffed).error();
        if (!sniffed->is_tar) {
            std::string name = stem_of(path_);
            if (name.empty()) return fail(ErrorCode::EmptyEntryPath);
            return std::unique_ptr<EntryStream>(
                std::make_unique<SingleEntry>(std::move(name), std::move(sniffed->stream)));
        }
        auto stream = std::make_unique<TarEntries>();
        if (auto opened = stream->open(path_, std::move(sniffed->stream), format_); !opened)
            return opened.error();
        return std::unique_ptr<EntryStream>(std::move(stream));
    }

    std::vector<std::string> source_files() const override { return {path_}; }
    // A plain tar's headers (and the other archives' directories) are read
    // by seeking past the data.
    bool lists_quickly() const override {
        return !is_stream_format(format_) && format_ != ArchiveFormat::Rpm;
    }

private:
    std::string path_;
    ArchiveFormat format_;
};

}  // namespace

ReaderPtr make_tar_reader(const std::string& path, ArchiveFormat format) {
    return std::make_unique<TarReader>(path, format);
}

}  // namespace sorvik
