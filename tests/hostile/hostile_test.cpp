// Hostile archives of every format (made by make_hostile.py): names that
// climb out, absolute and drive paths, links pointing away, repeated names,
// lying sizes, overlapping entries, archives inside archives, an archive
// holding its own name, cuts at every offset and decompression bombs. Each
// must end in a message or a success, write nothing outside the destination
// and keep memory bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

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
    // Sets only the destination, password and selection, leaving every other option at its
    // default, then runs the driver with the caller's reporter and cancel flag.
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
using nlohmann::json;
using test::TempDir;

// ok false with an empty message is what a listing failure without text yields; the tests report
// that as a missing message.
struct Outcome {
    bool ok = false;
    std::string message;
};

// open_reader, list and extract, as the extraction task does them.
Outcome open_list_extract(const std::string& archive, const std::string& dest,
                          const CancelFlag& cancel = {}, const ProgressReporter& reporter = {}) {
    // A failed open returns its message. A failed listing stops the attempt only when it carries
    // no text; a listing error with text still goes on to extraction.
    auto reader = open_reader(archive);
    if (!reader) return {false, reader.message()};
    auto listed = (*reader)->list();
    if (!listed && listed.message().empty()) return {false, ""};
    auto done = extract_with(*(*reader), dest, std::nullopt, std::nullopt, reporter, cancel);
    if (!done) return {false, done.message()};
    // The task must report the destination it was given as its output folder.
    EXPECT_EQ(done->output_dir, dest);
    return {true, ""};
}

// When the case is marked latin1, each byte from 0x80 to 0xFF is stored as a two-byte UTF-8 pair.
// The lead's low five bits and the follower's low six bits rebuild it: C3 A9 gives (0x03 << 6) |
// 0x29 = 0xE9. ASCII bytes pass through unchanged.
std::string expected_content(const json& c, const json& value) {
    std::string s = value.get<std::string>();
    if (!c.value("latin1", false)) return s;
    // Binary content is carried as Latin-1 text in the manifest.
    std::string bytes;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch < 0x80) {
            bytes += s[i];
        } else {
            bytes += static_cast<char>(((ch & 0x1F) << 6) | (s[++i] & 0x3F));
        }
    }
    return bytes;
}

// Each case gets a fresh box. An expect of "ok" or "fail" is checked strictly, and any other value
// allows either outcome. Every failure must carry a message, containing the case's message text
// when one is listed.
TEST(Hostile, NamesLinksSizesAndNesting) {
    const auto all = hostile::cases("names");
    ASSERT_GT(all.size(), 50u);
    for (const json& c : all) {
        const std::string file = c["file"];
        SCOPED_TRACE(file);
        TempDir tmp;
        const std::string box = tmp / "box";
        hostile::make_box(box);
        const std::string dest = box + "/dest";
        Outcome out = open_list_extract(hostile::corpus_dir() + "/" + file, dest);

        const std::string expect = c["expect"];
        if (expect == "ok") {
            EXPECT_TRUE(out.ok) << out.message;
        } else if (expect == "fail") {
            EXPECT_FALSE(out.ok);
        }
        if (!out.ok) {
            EXPECT_FALSE(out.message.empty());
            if (c.contains("message")) {
                EXPECT_NE(out.message.find(c["message"].get<std::string>()), std::string::npos)
                    << out.message;
            }
        }
        // Listed files must exist with their exact content. Absent paths must not exist at all,
        // including as dangling links.
        const json files = c.value("files", json::object());
        const json absent = c.value("absent", json::array());
        for (auto& [path, content] : files.items()) {
            ASSERT_TRUE(test::exists(dest + "/" + path)) << path;
            EXPECT_EQ(test::read_file(dest + "/" + path), expected_content(c, content)) << path;
        }
        for (const auto& path : absent)
            EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/" + path.get<std::string>())))
                << path;
        for (const auto& p : hostile::escape_problems(box)) ADD_FAILURE() << p;
    }
}

// The archive is copied into dest and extracted into that same folder, so an entry bearing the
// archive's name could overwrite it while it is being read. The copy must come out byte-identical,
// and a.txt must hold "a" even when extraction fails.
TEST(Hostile, ArchiveNamedByOneOfItsEntriesSurvivesExtractHere) {
    for (const json& c : hostile::cases("self")) {
        const std::string file = c["file"];
        SCOPED_TRACE(file);
        TempDir tmp;
        const std::string box = tmp / "box";
        hostile::make_box(box);
        const std::string here = box + "/dest";
        const std::string original = test::read_file(hostile::corpus_dir() + "/" + file);
        test::write_file(here + "/" + file, original);
        Outcome out = open_list_extract(here + "/" + file, here);
        if (!out.ok) {
            EXPECT_FALSE(out.message.empty());
        }
        EXPECT_EQ(test::read_file(here + "/" + file), original)
            << "the archive was overwritten while it was read (" << out.message << ")";
        EXPECT_EQ(test::read_file(here + "/a.txt"), "a");
        for (const auto& p : hostile::escape_problems(box)) ADD_FAILURE() << p;
    }
}

// The uncut archive must extract cleanly first. Then every prefix length from 0 to size − 1 is
// extracted into a freshly emptied dest.
TEST(Hostile, CutAtEveryOffset) {
    const auto small = hostile::cases("small");
    ASSERT_GE(small.size(), 7u);
    for (const json& c : small) {
        const std::string file = c["file"];
        SCOPED_TRACE(file);
        const std::string whole = test::read_file(hostile::corpus_dir() + "/" + file);
        TempDir tmp;
        const std::string box = tmp / "box";
        hostile::make_box(box);
        {
            Outcome out = open_list_extract(hostile::corpus_dir() + "/" + file, box + "/dest");
            EXPECT_TRUE(out.ok) << "the uncut archive: " << out.message;
        }
        // The cut keeps the archive's name: a single stream is named after it.
        const std::string cut_path = tmp / file;
        int failures = 0;
        for (std::size_t n = 0; n < whole.size(); ++n) {
            test::write_file(cut_path, whole.substr(0, n));
            fs::remove_all(box + "/dest");
            fs::create_directories(box + "/dest");
            Outcome out = open_list_extract(cut_path, box + "/dest");
            if (!out.ok) {
                ++failures;
                if (out.message.empty()) ADD_FAILURE() << "no message at cut " << n;
            }
            for (const auto& p : hostile::escape_problems(box))
                ADD_FAILURE() << "cut " << n << ": " << p;
        }
        // Nearly every cut must be noticed (a few at the very end of a tar,
        // inside its zero padding, may still be complete archives).
        EXPECT_GT(failures, static_cast<int>(whole.size() * 8 / 10));
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds hold much more memory of their own, so their allowance is larger.
constexpr std::uint64_t kMemorySlack = 768u << 20;  // sanitizer shadow and quarantine
#else
constexpr std::uint64_t kMemorySlack = 96u << 20;
#endif

TEST(Hostile, BombsStreamWithFlatMemoryAndStopAtTheNextCheck) {
    const auto bombs = hostile::cases("bomb");
    ASSERT_GE(bombs.size(), 3u);
    // Cancellation starts once 32 MiB has reached the disk.
    constexpr std::uint64_t kStopAt = 32u << 20;
    for (const json& c : bombs) {
        const std::string file = c["file"];
        SCOPED_TRACE(file);
        TempDir tmp;
        const std::string box = tmp / "box";
        hostile::make_box(box);
        const std::string dest = box + "/dest";
        const std::uint64_t rss_before = hostile::resident_bytes();
        std::uint64_t rss_peak = rss_before;

        CancelFlag cancel;
        std::atomic<bool> finished{false};
        Outcome out;
        // The worker extracts while this thread polls every 5 ms, recording peak memory and dest
        // size.
        std::thread worker([&] {
            out = open_list_extract(hostile::corpus_dir() + "/" + file, dest, cancel);
            finished = true;
        });
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t written_at_cancel = 0;
        while (!finished) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            rss_peak = std::max(rss_peak, hostile::resident_bytes());
            // Cancels once and records the size at that moment, which is the baseline for the
            // overshoot check.
            if (!cancel.is_set() && hostile::tree_size(dest) >= kStopAt) {
                written_at_cancel = hostile::tree_size(dest);
                cancel.set();
            }
            // The time limit only sets the flag; the loop still waits for the worker to finish.
            if (std::chrono::steady_clock::now() - start > std::chrono::minutes(3)) {
                cancel.set();
                ADD_FAILURE() << "still running after 3 minutes";
            }
        }
        worker.join();
        // out is read only after join, so no read overlaps the worker's write.
        EXPECT_FALSE(out.ok) << "a 4 GiB stream ended before it was cancelled";
        EXPECT_EQ(out.message, c["message"].get<std::string>());
        ASSERT_GT(written_at_cancel, 0u) << out.message;
        // The next check comes within one more chunk (and what a writer had
        // in hand when the flag was read).
        EXPECT_LT(hostile::tree_size(dest), written_at_cancel + (4u << 20));
        // Memory growth must stay below the slack, however much output was written.
        EXPECT_LT(rss_peak - rss_before, kMemorySlack) << "memory grew with the output";
        for (const auto& p : hostile::escape_problems(box)) ADD_FAILURE() << p;
    }
}

}  // namespace
}  // namespace sorvik
