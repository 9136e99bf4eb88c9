// The 7z reader: lists from the header alone and yields the entries with
// their data for the extraction driver. Each operation opens the archive
// anew; the reader keeps the path and the password it was opened with.
#include "engine/sevenz/sevenz_reader.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include "engine/common/fs.h"
#include "engine/names/entry_names.h"
#include "engine/sevenz/sevenz_archive.h"
#include "engine/sevenz/sevenz_stream.h"

namespace sorvik {

namespace {

// A failure to open the archive itself, without its path: whoever asked
// names the archive already.
Error open_failure(Error e) {
    e.path.clear();
    return e;
}

class SevenZReader : public ArchiveReader {
public:
    SevenZReader(std::string path, Password password, std::vector<FileSegment> parts = {})
        : path_(std::move(path)),
          parts_(std::move(parts)),
          password_(std::move(password)),
          keys_(std::make_shared<sevenz::KeyCache>(
              std::filesystem::path(path_).filename().string())) {}

    ArchiveFormat format() const override { return ArchiveFormat::SevenZ; }

    Result<std::vector<ArchiveEntry>> list() override {
        auto file = open_file();
        if (!file) return open_failure(std::move(file).error());
        auto archive = sevenz::read_archive(*file, password_, *keys_);
        if (!archive) return std::move(archive).error();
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
        auto file = open_file();
        if (!file) return open_failure(std::move(file).error());
        const Password& pw = password ? password : password_;
        auto archive = sevenz::read_archive(*file, pw, *keys_);
        if (!archive) return std::move(archive).error();
        return sevenz::make_entry_stream(std::move(*file), std::move(*archive), pw, keys_, wanted,
                                         cancel);
    }

    std::vector<std::string> source_files() const override {
        if (parts_.empty()) return {path_};
        std::vector<std::string> files;
        for (const auto& p : parts_) files.push_back(p.path);
        return files;
    }

    // The headers alone are read: cheap next to decoding the data.
    bool lists_quickly() const override { return true; }

private:
    Result<File> open_file() const {
        return parts_.empty() ? File::open_read(path_) : File::open_joined(parts_);
    }

    std::string path_;
    std::vector<FileSegment> parts_;  // a volume set or a range after a stub
    Password password_;
    std::shared_ptr<sevenz::KeyCache> keys_;
};

}  // namespace

ReaderPtr make_sevenz_reader(const std::string& path) {
    return std::make_unique<SevenZReader>(path, std::nullopt);
}

ReaderPtr make_sevenz_reader(const std::string& path, const Password& password) {
    return std::make_unique<SevenZReader>(path, password);
}

ReaderPtr make_sevenz_reader(const std::vector<FileSegment>& parts, const Password& password) {
    return std::make_unique<SevenZReader>(parts.empty() ? std::string() : parts.front().path,
                                          password, parts);
}

}  // namespace sorvik
