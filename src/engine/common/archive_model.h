// The archive model every reader shares: the formats read, one listed entry,
// and the reader interface (list, extract).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"
#include "engine/common/task_context.h"

namespace sorvik {

enum class ArchiveFormat { Zip, SevenZ, Rar, Tar, Gzip, Bzip2, Xz };

// The text sent to the page as `format` ("ZIP", "7Z", ...).
std::string_view display_name(ArchiveFormat format);

struct ArchiveEntry {
    std::string name;  // decoded, NFC
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    bool is_dir = false;
    std::optional<std::uint64_t> modified;  // seconds since 1970 UTC
};

using Selection = std::optional<std::vector<std::string>>;
using Password = std::optional<std::string>;

class ArchiveReader {
public:
    virtual ~ArchiveReader() = default;
    virtual ArchiveFormat format() const = 0;
    virtual Result<std::vector<ArchiveEntry>> list() = 0;
    // Writes the selected entries under dest_dir (which exists). outputDir of
    // the result is dest_dir as given.
    virtual Result<TaskStats> extract(const std::string& dest_dir, const Password& password,
                                      const Selection& selection, const ProgressReporter& reporter,
                                      const CancelFlag& cancel) = 0;
};

using ReaderPtr = std::unique_ptr<ArchiveReader>;

}  // namespace sorvik
