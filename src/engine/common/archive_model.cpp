#include "engine/common/archive_model.h"

namespace sorvik {

std::string_view display_name(ArchiveFormat format) {
    switch (format) {
        case ArchiveFormat::Zip:
            return "ZIP";
        case ArchiveFormat::SevenZ:
            return "7Z";
        case ArchiveFormat::Rar:
            return "RAR";
        case ArchiveFormat::Tar:
            return "TAR";
        case ArchiveFormat::Gzip:
            return "GZIP";
        case ArchiveFormat::Bzip2:
            return "BZIP2";
        case ArchiveFormat::Xz:
            return "XZ";
    }
    return "";
}

}  // namespace sorvik
