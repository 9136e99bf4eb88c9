// The 7z reader on arbitrary bytes: the entry stream with and without a
// password (every block read, link targets included), then list and extract.
#include "engine/sevenz/sevenz_reader.h"
#include "fuzz_support.h"

namespace {

// Reads every entry, going on after failures as the extraction driver may;
// stops after a bounded amount of data so that bombs stay cheap.
void read_entries(sorvik::ArchiveReader& reader, const sorvik::Password& password) {
    auto stream = reader.entries(password, {}, {});
    if (!stream) return;
    sorvik::ArchiveEntry entry;
    std::uint64_t budget = sorvik::fuzz::kFileSizeCap * 4;
    for (int failures = 0; failures < 64;) {
        auto more = (*stream)->next(entry);
        if (!more) {
            ++failures;
            continue;
        }
        if (!*more) return;
        for (;;) {
            auto block = (*stream)->read_block();
            if (!block) {
                ++failures;
                break;
            }
            if (block->size == 0) break;
            if (block->size > budget) return;
            budget -= block->size;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvik::fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = sorvik::fuzz::write_input(data, size, "input.7z");
    auto reader = sorvik::make_sevenz_reader(path);
    read_entries(*reader, std::nullopt);
    auto with_password = sorvik::make_sevenz_reader(path, std::string("pw"));
    (void)with_password->list();
    read_entries(*with_password, std::string("pw"));
    sorvik::fuzz::list_and_extract(*reader, sorvik::fuzz::cancel_point(data, size));
    return 0;
}
