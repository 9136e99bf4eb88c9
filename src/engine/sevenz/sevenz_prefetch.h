// Opens folders for the entry stream.
#pragma once

#include <vector>

#include "engine/common/fs.h"
#include "engine/common/task_context.h"
#include "engine/sevenz/sevenz_archive.h"

namespace sorvik::sevenz {

class Prefetcher {
public:
    Prefetcher(File& file, const Archive& archive, CoderContext context, std::vector<bool> wanted,
               CancelFlag cancel);
    ~Prefetcher();
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // The decoded bytes of the folder.
    Result<InStreamPtr> open(std::uint32_t folder);

private:
    File& file_;
    const Archive& archive_;
    CoderContext context_;
    std::vector<bool> wanted_;
    CancelFlag cancel_;
};

}  // namespace sorvik::sevenz
