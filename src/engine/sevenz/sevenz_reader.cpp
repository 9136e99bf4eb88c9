#include "engine/sevenz/sevenz_reader.h"

namespace sorvik {

namespace {
class PendingReader : public ArchiveReader {
public:
    ArchiveFormat format() const override { return ArchiveFormat::SevenZ; }
    Result<std::vector<ArchiveEntry>> list() override { return fail("not supported yet"); }
    Result<TaskStats> extract(const std::string&, const Password&, const Selection&,
                              const ProgressReporter&, const CancelFlag&) override {
        return fail("not supported yet");
    }
};
}  // namespace

ReaderPtr make_sevenz_reader(const std::string&) { return std::make_unique<PendingReader>(); }

}  // namespace sorvik
