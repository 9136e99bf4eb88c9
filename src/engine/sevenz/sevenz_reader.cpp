// The 7z reader: lists from the header alone and yields the entries with
// their data for the extraction driver. Each operation opens the archive
// anew; the reader keeps the path and the password it was opened with.
#include "engine/sevenz/sevenz_reader.h"

#include <zlib.h>

#include <algorithm>

#include "engine/common/fs.h"
#include "engine/names/entry_names.h"
#include "engine/sevenz/sevenz_archive.h"
#include "engine/sevenz/sevenz_stream.h"

namespace sorvik {

namespace {

constexpr const char* kOpenPrefix = "打开 7Z 失败: ";
constexpr const char* kExtractPrefix = "解压 7Z 失败: ";

Error open_error(Error e) {
    if (e.kind == ErrorKind::NeedsPassword || e.kind == ErrorKind::WrongPassword) return e;
    e.message = kOpenPrefix + e.message;
    return e;
}

class SevenZReader : public ArchiveReader {
public:
    SevenZReader(std::string path, Password password)
        : path_(std::move(path)), password_(std::move(password)) {}

    ArchiveFormat format() const override { return ArchiveFormat::SevenZ; }

    Result<std::vector<ArchiveEntry>> list() override {
        auto file = File::open_read(path_);
        if (!file) return fail(ErrorKind::Io, kOpenPrefix + file.message());
        auto archive = sevenz::read_archive(*file, password_, *keys_);
        if (!archive) return open_error(std::move(archive).error());
        std::vector<ArchiveEntry> entries;
        entries.reserve(archive->files.size());
        for (const auto& item : archive->files) {
            if (item.is_anti || item.name.empty()) continue;
            std::string name = normalize_entry_name(item.name);
            if (name.empty() || is_junk_entry(name)) continue;
            ArchiveEntry e = sevenz::entry_of(*archive, item);
            e.name = std::move(name);
            entries.push_back(std::move(e));
        }
        return entries;
    }

    Result<std::unique_ptr<EntryStream>> entries(const Password& password,
                                                 const EntryWanted& wanted,
                                                 const CancelFlag& cancel) override {
        auto file = File::open_read(path_);
        if (!file) return fail(ErrorKind::Io, kOpenPrefix + file.message());
        const Password& pw = password ? password : password_;
        auto archive = sevenz::read_archive(*file, pw, *keys_);
        if (!archive) return open_error(std::move(archive).error());
        return sevenz::make_entry_stream(std::move(*file), std::move(*archive), pw, keys_, wanted,
                                         cancel);
    }

    std::vector<std::string> source_files() const override { return {path_}; }

    // TRANSITIONAL: writes the entries under dest_dir until every caller
    // goes through the extraction driver.
    Result<TaskStats> extract(const std::string& dest_dir, const Password& password,
                              const Selection& selection, const ProgressReporter& reporter,
                              const CancelFlag& cancel) override {
        auto listed = list_for_extract(password);
        if (!listed) return std::move(listed).error();
        std::uint32_t files_total = 0;
        std::uint64_t bytes_total = 0;
        for (const auto& [name, size] : *listed) {
            if (!entry_selected(name, selection)) continue;
            ++files_total;
            bytes_total += size;
        }
        EntryWanted wanted = [&](const ArchiveEntry& e) {
            std::string name = normalize_entry_name(e.name);
            return !name.empty() && !is_junk_entry(name) && entry_selected(name, selection);
        };
        auto stream = entries(password, wanted, cancel);
        if (!stream) return std::move(stream).error();
        TaskStats stats;
        stats.output_dir = dest_dir;
        ArchiveEntry entry;
        for (;;) {
            if (cancel.is_set()) return cancelled();
            auto more = (*stream)->next(entry);
            if (!more) return extract_error(std::move(more).error());
            if (!*more) break;
            if (!wanted(entry)) continue;
            std::string name = normalize_entry_name(entry.name);
            auto target = safe_entry_path(dest_dir, name);
            if (!target) return extract_error(std::move(target).error());
            if (entry.kind == EntryKind::Dir) {
                auto made = create_directories(*target);
                if (!made) return extract_error(std::move(made).error());
                ++stats.dirs;
                continue;
            }
            if (entry.kind != EntryKind::File) continue;
            std::string parent = parent_path(*target);
            if (!parent.empty()) {
                auto made = create_directories(parent);
                if (!made) return extract_error(std::move(made).error());
            }
            if (reporter)
                reporter(TaskProgress{name, stats.bytes, bytes_total, stats.files, files_total});
            if (*target == path_) return extract_error(fail("解压会覆盖压缩包本身: " + name));
            auto out = File::create(*target);
            if (!out) return extract_error(std::move(out).error());
            for (;;) {
                if (cancel.is_set()) return cancelled();
                auto block = (*stream)->read_block();
                if (!block) return extract_error(std::move(block).error());
                if (block->size == 0) break;
                auto wrote = out->write_all(block->data, block->size);
                if (!wrote) return extract_error(std::move(wrote).error());
            }
            out->close();
            ++stats.files;
            stats.bytes += entry.size;
        }
        return stats;
    }

private:
    // Names (after the name rules) and sizes of the files, for the totals.
    Result<std::vector<std::pair<std::string, std::uint64_t>>> list_for_extract(
        const Password& password) {
        auto file = File::open_read(path_);
        if (!file) return fail(ErrorKind::Io, kOpenPrefix + file.message());
        auto archive = sevenz::read_archive(*file, password ? password : password_, *keys_);
        if (!archive) return open_error(std::move(archive).error());
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const auto& item : archive->files)
            if (!item.is_dir && !item.is_anti && !item.name.empty())
                out.emplace_back(normalize_entry_name(item.name), item.size);
        return out;
    }

    static Error extract_error(Error e) {
        if (e.kind == ErrorKind::Cancelled || e.kind == ErrorKind::NeedsPassword ||
            e.kind == ErrorKind::WrongPassword)
            return e;
        e.message = kExtractPrefix + e.message;
        return e;
    }

    std::string path_;
    Password password_;
    std::shared_ptr<sevenz::KeyCache> keys_ = std::make_shared<sevenz::KeyCache>();
};

}  // namespace

ReaderPtr make_sevenz_reader(const std::string& path) {
    return std::make_unique<SevenZReader>(path, std::nullopt);
}

ReaderPtr make_sevenz_reader(const std::string& path, const Password& password) {
    return std::make_unique<SevenZReader>(path, password);
}

}  // namespace sorvik
