// The ZIP reader: opening (central directory), listing and extraction.
//
// The container code is our own: Debian's libzip fails WinZip AE-2 entries
// (which carry no CRC) with a false CRC error, has no Enhanced Deflate and
// gives times only as local time. Deflate and CRC-32 go through the fast
// decoder of engine/codec (ISA-L where the CPU suits it, zlib otherwise);
// the other methods and the ciphers come from libbz2, liblzma, libzstd,
// libcrypto and the separate Enhanced Deflate decoder.
#include "engine/zip/zip_reader.h"

#include <optional>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/utf8.h"
#include "engine/names/entry_names.h"
#include "engine/text/gbk.h"
#include "engine/zip/zip_directory.h"
#include "engine/zip/zip_entry_reader.h"

namespace sorvik {

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::size_t kLinkTargetMax = 4096;

// The metadata of one directory entry, as the model has it. The name is
// assigned into the entry's own string, so an entry reused for a walk keeps
// its buffer.
void fill_entry(const zip::ZipDirectory& dir, const zip::ZipEntry& z, ArchiveEntry& a) {
    a.name.assign(dir.name(z));
    a.size = z.uncompressed_size;
    a.compressed_size = z.compressed_size;
    a.is_dir = z.is_dir;
    if (z.has_unix_mtime && z.unix_mtime >= 0) {
        a.modified = static_cast<std::uint64_t>(z.unix_mtime);
    } else {
        a.modified = zip::dos_to_unix(z.dos);
    }
    a.modified_nsec = 0;
    const std::uint32_t mode = zip::unix_mode(z);
    a.mode.reset();
    if (mode & 07777) a.mode = mode & 07777;
    a.kind = z.is_dir                      ? EntryKind::Dir
             : (mode & 0170000) == 0120000 ? EntryKind::Symlink
                                           : EntryKind::File;
    a.target.clear();
    a.encrypted = (z.flags & zip::kFlagEncrypted) != 0;
    a.sparse = false;
}

// A symlink's target for the listing: its data, read when it is small,
// stored or deflated and not encrypted. Empty when it is not read (or
// cannot be): the listing then shows no target.
std::string listed_link_target(File& file, std::uint64_t file_size, std::uint64_t base_offset,
                               const zip::ZipEntry& z) {
    if ((z.flags & zip::kFlagEncrypted) != 0 || z.uncompressed_size == 0 ||
        z.uncompressed_size > kLinkTargetMax || z.compressed_size > 2 * kLinkTargetMax ||
        (z.method != zip::kMethodStored && z.method != zip::kMethodDeflate)) {
        return {};
    }
    zip::OpenFailure failure;
    auto reader = zip::open_entry(file, file_size, base_offset, z, nullptr, failure);
    if (!reader) return {};
    std::string target(static_cast<std::size_t>(z.uncompressed_size), '\0');
    std::size_t have = 0;
    unsigned char* out = reinterpret_cast<unsigned char*>(target.data());
    for (;;) {
        // One byte of room past the end: data longer than recorded is damage.
        unsigned char extra = 0;
        auto n = have < target.size() ? reader->read(out + have, target.size() - have)
                                      : reader->read(&extra, 1);
        if (!n) return {};
        if (*n == 0) break;
        if (have == target.size()) return {};
        have += *n;
    }
    if (have != target.size()) return {};
    return target;
}

// The entries in central-directory order with their data. An entry's data
// is only taken (local header, password, method) when it is read, so an
// entry the driver passes over never stops the rest.
class ZipEntries : public EntryStream {
public:
    ZipEntries(const zip::ZipDirectory& dir, File file, std::uint64_t file_size, Password password,
               EntryWanted wanted)
        : dir_(dir),
          file_(std::move(file)),
          file_size_(file_size),
          password_(std::move(password)),
          wanted_(std::move(wanted)),
          buffer_(kCopyBuffer) {}

    Result<bool> next(ArchiveEntry& e) override {
        reader_.reset();
        finished_ = false;
        pos_ = 0;
        if (index_ >= dir_.entries.size()) return false;
        current_ = &dir_.entries[index_++];
        fill_entry(dir_, *current_, e);
        // As stored: names that only NFC makes equal are the driver's to keep apart.
        e.name = decode_zip_name(dir_.stored_name(*current_));
        if (e.kind == EntryKind::Symlink && (!wanted_ || wanted_(e))) {
            // A link's target is its data. A failure leaves the target empty
            // and comes again from read_block.
            std::string target;
            for (;;) {
                auto block = read_block();
                if (!block || block->size == 0 || target.size() > kLinkTargetMax) {
                    if (!block || target.size() > kLinkTargetMax) target.clear();
                    break;
                }
                target.append(reinterpret_cast<const char*>(block->data), block->size);
            }
            e.target = std::move(target);
            reader_.reset();
            finished_ = false;
            pos_ = 0;
        }
        return true;
    }

    Result<DataBlock> read_block() override {
        if (!current_ || finished_) return DataBlock{};
        if (!reader_) {
            zip::OpenFailure failure;
            const std::string* pw = password_ ? &*password_ : nullptr;
            reader_ = zip::open_entry(file_, file_size_, dir_.base_offset, *current_, pw, failure,
                                      &scratch_);
            if (!reader_) {
                if (failure.wrong_password) {
                    Error e = fail(pw ? ErrorCode::WrongPassword : ErrorCode::NeedsPassword);
                    e.message = zip::kWrongPasswordMessage;
                    return std::move(e).with_entry(current_name());
                }
                Error e = std::move(failure.error);
                if (e.entry.empty()) e.entry = current_name();
                return e;
            }
        }
        auto n = reader_->read(buffer_.data(), buffer_.size());
        if (!n) {
            Error e = std::move(n).error();
            if (e.code == ErrorCode::Unspecified) {
                // A read error of the file itself, or a decoder's own words.
                e.code = e.kind == ErrorKind::Io ? ErrorCode::SystemError : ErrorCode::CorruptData;
                e.kind = error_code_kind(e.code);
                if (e.detail.empty()) e.detail = e.message;
            }
            if (e.entry.empty()) e.entry = current_name();
            return e;
        }
        if (*n == 0) {
            finished_ = true;
            reader_.reset();
            return DataBlock{};
        }
        DataBlock b{buffer_.data(), *n, pos_};
        pos_ += *n;
        return b;
    }

private:
    std::string current_name() const {
        return current_ ? std::string(dir_.name(*current_)) : std::string();
    }

    const zip::ZipDirectory& dir_;
    File file_;
    std::uint64_t file_size_;
    Password password_;
    EntryWanted wanted_;
    std::vector<unsigned char> buffer_;
    std::size_t index_ = 0;
    const zip::ZipEntry* current_ = nullptr;
    zip::InflateScratch scratch_;  // declared before reader_, which uses it
    std::unique_ptr<zip::EntryReader> reader_;
    bool finished_ = false;
    std::uint64_t pos_ = 0;
};

class ZipReader : public ArchiveReader {
public:
    ZipReader(std::vector<FileSegment> parts, zip::ZipDirectory dir)
        : parts_(std::move(parts)), dir_(std::move(dir)) {}

    ArchiveFormat format() const override { return ArchiveFormat::Zip; }

    // Answers from the directory read at opening, in central-directory
    // order, macOS metadata left out as in every other format.
    Result<std::vector<ArchiveEntry>> list() override {
        std::vector<ArchiveEntry> out;
        out.reserve(dir_.entries.size());
        auto walked = visit_listing([&out](const ArchiveEntry& a) { out.push_back(a); });
        if (!walked) return std::move(walked).error();
        return out;
    }

    // The same walk without a list: one entry object, refilled for each.
    bool walks_listing() const override { return true; }
    Status visit_listing(const EntryVisitor& visit) override {
        std::optional<File> file;  // opened for the first link whose target is read
        std::uint64_t file_size = 0;
        bool file_failed = false;
        ArchiveEntry a;
        for (const zip::ZipEntry& e : dir_.entries) {
            if (is_junk_entry(dir_.name(e))) continue;
            fill_entry(dir_, e, a);
            if (a.kind == EntryKind::Symlink && !file_failed) {
                if (!file) {
                    auto opened = open_archive_file(parts_);
                    if (opened) {
                        if (auto size = opened->size()) {
                            file_size = *size;
                            file.emplace(std::move(*opened));
                        }
                    }
                    file_failed = !file;
                }
                if (file) a.target = listed_link_target(*file, file_size, dir_.base_offset, e);
            }
            visit(a);
        }
        return {};
    }

    Result<std::unique_ptr<EntryStream>> entries(const Password& password,
                                                 const EntryWanted& wanted,
                                                 const CancelFlag&) override {
        auto opened = open_archive_file(parts_);
        if (!opened) return std::move(opened).error();
        auto size = opened->size();
        if (!size) return std::move(size).error();
        if (dir_.entries.empty()) return fail(ErrorCode::EmptyArchive);
        if (dir_.refusal) return *dir_.refusal;
        return std::unique_ptr<EntryStream>(
            std::make_unique<ZipEntries>(dir_, std::move(*opened), *size, password, wanted));
    }

    std::vector<std::string> source_files() const override {
        std::vector<std::string> files;
        for (const auto& p : parts_) files.push_back(p.path);
        return files;
    }
    bool lists_quickly() const override { return true; }

private:
    std::vector<FileSegment> parts_;
    zip::ZipDirectory dir_;
};

}  // namespace

Result<File> open_archive_file(const std::vector<FileSegment>& parts) {
    if (parts.size() == 1 && parts[0].offset == 0 && !parts[0].length) {
        auto f = File::open_read(parts[0].path);
        if (!f) return std::move(f).error().with_path(parts[0].path);
        return f;
    }
    return File::open_joined(parts);
}

Result<ReaderPtr> open_zip_reader(const std::string& path) {
    return open_zip_reader(std::vector<FileSegment>{FileSegment{path}}, {});
}

Result<ReaderPtr> open_zip_reader(const std::vector<FileSegment>& parts,
                                  const std::vector<std::uint64_t>& disk_starts) {
    auto opened = open_archive_file(parts);
    if (!opened) return std::move(opened).error();
    auto dir = zip::read_directory(*opened, disk_starts);
    if (!dir) return std::move(dir).error();
    return ReaderPtr(std::make_unique<ZipReader>(parts, std::move(*dir)));
}

namespace {

// Code page 437, the ZIP format's own default, for bytes 0x80..0xFF.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::string decode_cp437(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            append_utf8(out, kCp437High[b - 0x80]);
        }
    }
    return out;
}

}  // namespace

std::string decode_zip_name(std::string_view stored) {
    if (is_valid_utf8(stored)) return std::string(stored);
    std::string gbk = text::decode_gbk(stored);
    // Names that are not GBK either are read as the format's own default,
    // which decodes every byte: distinct names never collapse into one.
    if (gbk.find("\xEF\xBF\xBD") == std::string::npos) return gbk;
    return decode_cp437(stored);
}

}  // namespace sorvik
