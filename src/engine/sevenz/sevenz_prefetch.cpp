#include "engine/sevenz/sevenz_prefetch.h"

namespace sorvik::sevenz {

Prefetcher::Prefetcher(File& file, const Archive& archive, CoderContext context,
                       std::vector<bool> wanted, CancelFlag cancel)
    : file_(file),
      archive_(archive),
      context_(context),
      wanted_(std::move(wanted)),
      cancel_(std::move(cancel)) {}

Prefetcher::~Prefetcher() = default;

Result<InStreamPtr> Prefetcher::open(std::uint32_t folder) {
    return open_folder(file_, archive_, folder, context_);
}

}  // namespace sorvik::sevenz
