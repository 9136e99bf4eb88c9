/*
 * Serves a 7z archive's entries in order with their bytes, decoding each folder's stream only when
 * it is needed, through a Prefetcher. The constructor works out each file's byte offset inside its
 * folder and marks the folders that hold a wanted entry. next() moves to the next named, non-anti
 * file and, for a symlink, reads its data as the target. read_block() then hands out the entry's
 * bytes in blocks and checks the CRC at the end. seek_entry() keeps using the open folder decoder
 * while reading moves forward, and reopens the folder from its start otherwise. Every failure
 * passes through entry_error(), which can mark the folder broken for the entries after it.
 */
#include "engine/sevenz/sevenz_stream.h"

#include <sys/stat.h>

#include <algorithm>

#include "engine/codec/inflate.h"
#include "engine/sevenz/sevenz_prefetch.h"

namespace sorvik::sevenz {

namespace {

// Size of the one reusable buffer; it bounds every block handed out and every skip read in
// seek_entry().
constexpr std::size_t kBlock = 256 * 1024;
// A symlink whose stored size is over 64 KiB is refused before any of its data is read into
// memory.
constexpr std::uint64_t kMaxLinkTarget = 64 * 1024;
constexpr std::uint64_t kFiletimeUnixEpoch =
    116444736000000000ull;  // 1970-01-01 in 100 ns since 1601

class Stream : public EntryStream {
public:
    Stream(File file, Archive archive, Password password, std::shared_ptr<KeyCache> keys,
           EntryWanted wanted, CancelFlag cancel)
        : file_(std::make_unique<File>(std::move(file))),
          a_(std::move(archive)),
          password_(std::move(password)),
          keys_(std::move(keys)),
          wanted_(std::move(wanted)),
          cancel_(std::move(cancel)),
          buf_(kBlock) {
        // Where each file starts inside its folder, and which folders hold
        // a wanted file (the others are never decoded unless read).
        offsets_.resize(a_.files.size());
        // Running end of each folder's unpacked stream. Files with data are laid out back to back
        // in file order, so a folder holding sizes 10 then 5 gives offsets 0 and 10.
        std::vector<std::uint64_t> pos(a_.folders.size(), 0);
        folder_wanted_.assign(a_.folders.size(), false);
        for (std::size_t i = 0; i < a_.files.size(); ++i) {
            const FileItem& f = a_.files[i];
            // Items without a stream take no bytes and keep offset 0.
            if (!f.has_stream) continue;
            offsets_[i] = pos[f.folder];
            pos[f.folder] += f.size;
            // Anti items never make a folder wanted. With no filter, each folder that holds a
            // non-anti file with data is wanted.
            if (!f.is_anti && (!wanted_ || wanted_(entry_of(a_, f))))
                folder_wanted_[f.folder] = true;
        }
        // Built only after folder_wanted_ is complete. It takes a reference to *file_, and
        // prefetch_ is declared after file_, so it is destroyed first.
        prefetch_ = std::make_unique<Prefetcher>(*file_, a_, CoderContext{&password_, keys_.get()},
                                                 folder_wanted_, cancel_);
    }

    Result<bool> next(ArchiveEntry& entry) override {
        for (;;) {
            // index_ starts at kNone, so the first call lands on file 0.
            index_ = index_ == kNone ? 0 : index_ + 1;
            if (index_ >= a_.files.size()) {
                // Clamped so that further calls keep returning false without index_ wrapping.
                index_ = a_.files.size();
                cur_ = nullptr;
                return false;
            }
            const FileItem& f = a_.files[index_];
            // Anti items and unnamed items are never shown as entries.
            if (f.is_anti || f.name.empty()) continue;
            cur_ = &f;
            break;
        }
        entry = entry_of(a_, *cur_);
        // Per-entry state is reset here; done_ is true for an entry without data, so read_block()
        // returns an empty block at once.
        left_ = cur_->has_stream ? cur_->size : 0;
        done_ = !cur_->has_stream;
        crc_ = 0;
        delivered_ = 0;
        if (entry.kind == EntryKind::Symlink) {
            // done_ is set before failing, so read_block() yields nothing more for this entry.
            if (cur_->size > kMaxLinkTarget) {
                done_ = true;
                return entry_error(fail(ErrorCode::LinkTargetTooLong), false);
            }
            std::string target;
            // The target is read through read_block(), so its CRC is checked and its data is
            // consumed; a later read_block() returns only the empty end block.
            for (;;) {
                auto block = read_block();
                if (!block) return std::move(block).error();
                if (block->size == 0) break;
                target.append(reinterpret_cast<const char*>(block->data), block->size);
            }
            entry.target = std::move(target);
        }
        return true;
    }

    Result<DataBlock> read_block() override {
        // An empty block at offset delivered_ marks the end. It is also what follows an error,
        // because entry_error() sets done_.
        if (!cur_ || done_) return DataBlock{nullptr, 0, delivered_};
        if (cancel_.is_set()) return cancelled();
        if (left_ == 0) {
            done_ = true;
            // The CRC is compared only once the whole entry has been read. A full, matching read
            // from an encrypted folder proves the password, so later Damaged errors are no longer
            // reported as a wrong password.
            if (cur_->crc && crc_ != *cur_->crc)
                return entry_error(fail(ErrorCode::ChecksumMismatch), false);
            if (a_.folders[cur_->folder].encrypted) password_ok_ = true;
            return DataBlock{nullptr, 0, delivered_};
        }
        auto ready = seek_entry();
        if (!ready) return std::move(ready).error();
        // Never asks for bytes past the entry's end, so folder_pos_ always stops on entry
        // boundaries.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), left_));
        auto n = folder_->read(buf_.data(), want);
        if (!n) return entry_error(std::move(n).error(), true);
        // A zero-byte read while data is still owed means the folder stream ended early.
        if (*n == 0) return entry_error(fail(ErrorCode::Truncated), true);
        crc_ = codec::crc32_fast(crc_, buf_.data(), *n);
        left_ -= *n;
        folder_pos_ += *n;
        DataBlock block{buf_.data(), *n, delivered_};
        delivered_ += *n;
        return block;
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Brings the folder's decoder to the current entry's first byte.
    Status seek_entry() {
        const std::uint32_t folder = cur_->folder;
        if (broken_ && *broken_ == folder) return entry_error(broken_error_, false);
        // The entry's offset in the folder plus what has already been read of it.
        const std::uint64_t start = offsets_[index_] + (cur_->size - left_);
        // A decoder only goes forward. With no decoder open, a different folder, or a start behind
        // the current position, the folder is opened afresh at position 0.
        if (!folder_ || folder_index_ != folder || folder_pos_ > start) {
            folder_.reset();
            auto opened = prefetch_->open(folder);
            if (!opened) return entry_error(std::move(opened).error(), true);
            folder_ = std::move(*opened);
            folder_index_ = folder;
            folder_pos_ = 0;
        }
        // Earlier entries, wanted or not, are skipped by decoding them into buf_ and discarding
        // the bytes.
        while (folder_pos_ < start) {
            if (cancel_.is_set()) return cancelled();
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), start - folder_pos_));
            auto n = folder_->read(buf_.data(), want);
            if (!n) return entry_error(std::move(n).error(), true);
            if (*n == 0) return entry_error(fail(ErrorCode::Truncated), true);
            folder_pos_ += *n;
        }
        return {};
    }

    // The failure of the current entry, named; a failing decoder leaves its
    // folder unusable, a CRC mismatch does not.
    Error entry_error(Error e, bool folder_broken) {
        done_ = true;
        // Cancellation is passed on unchanged and never marks the folder broken.
        if (e.kind == ErrorKind::Cancelled) return e;
        const bool encrypted = cur_ && cur_->has_stream && a_.folders[cur_->folder].encrypted;
        // Until some file of an encrypted folder has passed its CRC, damage there is reported as a
        // wrong password.
        if (encrypted && !password_ok_ && e.kind == ErrorKind::Damaged)
            e = fail(ErrorCode::WrongPassword);
        // Only a decoder failure breaks the folder. Later entries in it then get broken_error_
        // from seek_entry() without decoding again.
        if (folder_broken && cur_) {
            folder_.reset();
            broken_ = cur_->folder;
            broken_error_ = e;
            // Password errors repeat as they are; other kinds are renamed EarlierDataDamaged but
            // keep their original kind.
            if (e.kind != ErrorKind::NeedsPassword && e.kind != ErrorKind::WrongPassword) {
                // The later entries of the folder fail the same way.
                broken_error_ = fail(ErrorCode::EarlierDataDamaged);
                broken_error_.kind = e.kind;
            }
        }
        return e;
    }

    std::unique_ptr<File> file_;
    Archive a_;
    Password password_;
    std::shared_ptr<KeyCache> keys_;
    EntryWanted wanted_;
    CancelFlag cancel_;
    std::vector<unsigned char> buf_;
    std::vector<std::uint64_t> offsets_;
    std::vector<bool> folder_wanted_;
    std::unique_ptr<Prefetcher> prefetch_;

    std::size_t index_ = kNone;
    const FileItem* cur_ = nullptr;
    std::uint64_t left_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint32_t crc_ = 0;
    bool done_ = true;
    bool password_ok_ = false;

    InStreamPtr folder_;
    std::uint32_t folder_index_ = 0;
    std::uint64_t folder_pos_ = 0;
    std::optional<std::uint32_t> broken_;
    Error broken_error_;
};

}  // namespace

// Size counts only for items with a stream. When attribute bit 0x8000 is set, the high 16 bits are
// read as a Unix mode, whose permission bits are kept and whose type can make the entry a
// directory, a symlink or Other.
ArchiveEntry entry_of(const Archive& archive, const FileItem& item) {
    ArchiveEntry e;
    e.name = item.name;
    e.size = item.has_stream ? item.size : 0;
    e.kind = item.is_dir ? EntryKind::Dir : EntryKind::File;
    if (item.attrib && (*item.attrib & 0x8000)) {
        const std::uint32_t mode = *item.attrib >> 16;
        e.mode = mode & 07777;
        switch (mode & S_IFMT) {
            case S_IFDIR:
                e.kind = EntryKind::Dir;
                break;
            case S_IFLNK:
                // A symlink with no stored data has no target to read, so it is listed as Other.
                e.kind = item.has_stream ? EntryKind::Symlink : EntryKind::Other;
                break;
            case S_IFREG:
            case 0:
                break;
            default:
                e.kind = EntryKind::Other;
                break;
        }
        // The stored directory flag wins over any mode type.
        if (item.is_dir) e.kind = EntryKind::Dir;
    }
    e.is_dir = e.kind == EntryKind::Dir;
    if (e.is_dir) {
        while (!e.name.empty() && e.name.back() == '/') e.name.pop_back();
        e.size = 0;
    }
    // Times before 1970 are left unset. For example, the epoch plus 15,000,000 gives 1 second and
    // 500,000,000 ns.
    if (item.mtime && *item.mtime >= kFiletimeUnixEpoch) {
        const std::uint64_t t = *item.mtime - kFiletimeUnixEpoch;
        e.modified = t / 10000000;
        e.modified_nsec = static_cast<std::uint32_t>(t % 10000000) * 100;
    }
    // Header encryption marks every entry; otherwise only items with data in an encrypted folder
    // are marked, after a bounds check on the folder index.
    e.encrypted =
        archive.header_encrypted || (item.has_stream && item.folder < archive.folders.size() &&
                                     archive.folders[item.folder].encrypted);
    return e;
}

std::unique_ptr<EntryStream> make_entry_stream(File file, Archive archive, const Password& password,
                                               std::shared_ptr<KeyCache> keys,
                                               const EntryWanted& wanted,
                                               const CancelFlag& cancel) {
    return std::make_unique<Stream>(std::move(file), std::move(archive), password, std::move(keys),
                                    wanted, cancel);
}

}  // namespace sorvik::sevenz
