/*
 * Takes each format's display name from the shared format table.
 */
#include "engine/common/archive_model.h"

#include "engine/formats/format_table.h"

namespace sorvik {

std::string_view display_name(ArchiveFormat format) {
    return format_info(format).name;
}

}  // namespace sorvik
