// The page's format lists (the `formats` answer), the desktop's MIME types,
// the registry's extensions and detection come from one table: they agree.
#include <gtest/gtest.h>

#include <set>

#include "core/commands/core.h"
#include "engine/detect/detect.h"
#include "shell/freedesktop.h"
#include "shell/registry_shell.h"

namespace sorvik {
namespace {

// Walks every row of the formats table and checks it against extension detection, the shell's MIME
// list and the list of associated extensions.
TEST(FormatsCommand, AgreesWithShellAndDetection) {
    const Json formats = formats_json();
    ASSERT_TRUE(formats.is_array());
    std::vector<std::string> mime, associated;
    std::map<std::string, Json> by_name;
    for (const auto& row : formats) {
        const std::string name = row["format"];
        by_name[name] = row;
        for (const auto& m : row["mime"]) mime.push_back(m);
        std::set<std::string> exts;
        for (const auto& e : row["extensions"]) {
            exts.insert(e);
            // Each listed extension is tried as a file name "x.<ext>". Detection must find a
            // format whose display name equals the row's name.
            auto detected = format_by_extension("x." + e.get<std::string>());
            ASSERT_TRUE(detected) << e;
            EXPECT_EQ(display_name(*detected), name) << e;
        }
        for (const auto& e : row["associated"]) {
            associated.push_back(e);
            // A format may only take over an extension that the app itself opens.
            EXPECT_TRUE(exts.count(e)) << e << " is associated but not opened";
        }
        // `writable` is a flag that must match whether the row offers any write options.
        EXPECT_EQ(row["writable"], !row["write"].empty()) << name;
    }
    // Comparing as vectors also checks order: the MIME types taken row by row must equal the
    // shell's list exactly.
    EXPECT_EQ(mime, archive_mime_types());
    EXPECT_EQ(associated, associated_extensions());

    // The 19 distinct format names. A duplicate name would collapse in the map and lower the
    // count.
    EXPECT_EQ(by_name.size(), 19u);
    EXPECT_EQ(by_name["DEB"]["associated"], Json::array());  // left to the package tools
    // Each written format with what the page may offer for it.
    EXPECT_EQ(by_name["ZIP"]["write"],
              Json::parse(R"([{"format":"zip","extension":"zip","levels":true,"password":true,)"
                          R"("encryptNames":false,"solid":false}])"));
    EXPECT_EQ(by_name["7Z"]["write"][0]["encryptNames"], true);
    EXPECT_EQ(by_name["TAR"]["write"][0]["levels"], false);
    EXPECT_EQ(by_name["ZIP"]["associated"], Json::parse(R"(["zip"])"));
    EXPECT_EQ(by_name["RAR"]["writable"], false);
    EXPECT_EQ(by_name["ZSTD"]["write"],
              Json::parse(R"([{"format":"tar.zst","extension":"tar.zst","levels":true,)"
                          R"("password":false,"encryptNames":false,"solid":true}])"));
    EXPECT_EQ(by_name["ZSTD"]["extensions"], Json::parse(R"(["zst","tzst"])"));
}

}  // namespace
}  // namespace sorvik
