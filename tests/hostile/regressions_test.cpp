// Inputs the fuzz targets found faults with, kept as named files in
// regressions/: "<target>-<what>". Archives must end in a message or a
// success with nothing written outside the destination; command requests
// ({"cmd", "args"}) must be answered exactly once.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/commands/core.h"
#include "core/commands/strict_json.h"
#include "core/texts/error_texts.h"
#include "engine/detect/detect.h"
#include "engine/extract/extract_driver.h"
#include "hostile_support.h"
#include "test_support.h"

// The extraction driver with the options these tests use.
[[maybe_unused]] static sorvik::Result<sorvik::TaskStats> extract_with(
    sorvik::ArchiveReader& reader, const std::string& dest, const sorvik::Password& password,
    const sorvik::Selection& selection, const sorvik::ProgressReporter& reporter,
    const sorvik::CancelFlag& cancel) {
    // Sets only the destination, password and selection; the caller's reporter and cancel flag go
    // straight to the driver.
    sorvik::ExtractOptions options;
    options.dest_dir = dest;
    options.password = password;
    options.selection = selection;
    auto outcome = sorvik::extract_entries(reader, options, reporter, cancel);
    sorvik::put_words(outcome);  // the words the core hands on
    return outcome;
}

namespace sorvik {
namespace {

namespace fs = std::filesystem;

class NullSink : public EventSink {
public:
    void emit(const std::string&, const Json&) override {}
};

// Reports success without opening anything, so commands that open files finish.
class NullLauncher : public DesktopLauncher {
public:
    Status open(const std::string&) override { return {}; }
};

// Only files whose names start with prefix are returned, sorted so the cases run in a fixed order.
std::vector<fs::path> regressions(const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(test::source_dir() + "/tests/hostile/regressions"))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Regressions, CommandRequestsAreAnsweredOnce) {
    test::TempDir tmp;
    Core core(std::make_shared<NullSink>(), std::nullopt, std::make_shared<NullLauncher>());
    const Dispatcher d = make_dispatcher(core);
    const auto files = regressions("commands-");
    ASSERT_FALSE(files.empty());
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        // Each file must be strict JSON; a file that fails to parse stops the test with the
        // parser's message.
        auto request = parse_json_strict(test::read_file(path.string()));
        ASSERT_TRUE(request) << request.message();
        Json args = (*request)["args"];
        // Whatever the file says, outputs go to the temporary folder.
        if (args.contains("args") && args["args"].is_object())
            args["args"]["dest"] = tmp / "out.zip";
        int answers = 0;
        // Every failing answer must carry text, and the count below catches missing or repeated
        // answers.
        d.call((*request)["cmd"].get<std::string>(), args, [&](Answer a) {
            ++answers;
            if (!a) {
                EXPECT_FALSE(a.message().empty());
            }
        });
        // Waiting for the runtime to go idle lets background tasks deliver their answer before it
        // is counted.
        core.runtime.wait_idle();
        EXPECT_EQ(answers, 1);
    }
}

TEST(Regressions, ArchivesEndInAMessageInsideTheDestination) {
    for (const auto& path : regressions("archive-")) {
        SCOPED_TRACE(path.filename().string());
        test::TempDir tmp;
        const std::string box = tmp / "box";
        hostile::make_box(box);
        // The copy sits beside the box, so extracting it cannot alter the source tree or count as
        // an escape.
        const std::string copy = tmp / path.filename().string();
        fs::copy_file(path, copy);
        // Each stage that fails must say why. Extraction is attempted even after a failed listing,
        // to exercise the driver on broken input.
        if (auto reader = open_reader(copy)) {
            auto listed = (*reader)->list();
            if (!listed) {
                EXPECT_FALSE(listed.message().empty());
            }
            auto done = extract_with(*(*reader), box + "/dest", std::nullopt, std::nullopt, {}, {});
            if (!done) {
                EXPECT_FALSE(done.message().empty());
            }
        } else {
            EXPECT_FALSE(reader.message().empty());
        }
        for (const auto& p : hostile::escape_problems(box)) ADD_FAILURE() << p;
    }
}

}  // namespace
}  // namespace sorvik
