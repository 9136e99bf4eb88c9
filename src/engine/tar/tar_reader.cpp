#include "engine/tar/tar_reader.h"

namespace sorvik {

namespace {
class PendingReader : public ArchiveReader {
public:
    explicit PendingReader(ArchiveFormat f) : format_(f) {}
    ArchiveFormat format() const override { return format_; }
    Result<std::vector<ArchiveEntry>> list() override { return fail("not supported yet"); }
    Result<TaskStats> extract(const std::string&, const Password&, const Selection&,
                              const ProgressReporter&, const CancelFlag&) override {
        return fail("not supported yet");
    }

private:
    ArchiveFormat format_;
};
}  // namespace

ReaderPtr make_tar_reader(const std::string&, ArchiveFormat format) {
    return std::make_unique<PendingReader>(format);
}

}  // namespace sorvik
