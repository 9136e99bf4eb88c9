// Faults while a task runs: a destination that fills up, files that turn
// unreadable or disappear mid-task, and the cancel flag set at every
// checkpoint of every worker (each extractor, both writers).
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "core/texts/error_texts.h"
#include "engine/common/fs.h"
#include "engine/detect/detect.h"
#include "engine/extract/extract_driver.h"
#include "engine/pack/pack.h"
#include "test_support.h"

// The extraction driver with the options these tests use.
[[maybe_unused]] static sorvik::Result<sorvik::TaskStats> extract_with(
    sorvik::ArchiveReader& reader, const std::string& dest, const sorvik::Password& password,
    const sorvik::Selection& selection, const sorvik::ProgressReporter& reporter,
    const sorvik::CancelFlag& cancel) {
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
using test::TempDir;

constexpr int kFiles = 4;
constexpr std::size_t kFileSize = 600 * 1024;  // more than two 256 KiB chunks

std::string noise(unsigned seed, std::size_t n) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string file_name_at(int i) {
    return "f" + std::to_string(i) + ".bin";
}

// data/f0.bin ... and every archive format made from them, once per run.
class Faults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        for (int i = 0; i < kFiles; ++i)
            test::write_file(src() + "/data/" + file_name_at(i),
                             noise(static_cast<unsigned>(i), kFileSize));
        auto r = test::run(
            {"python3", test::source_dir() + "/tests/faults/make_archives.py", src(), archives()});
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string src() { return *dir_ / "src"; }
    static std::string archives() { return *dir_ / "archives"; }
    static std::string archive(const std::string& name) { return archives() + "/" + name; }
    static inline TempDir* dir_ = nullptr;
};

const char* kExtractable[] = {"a.zip",    "a.7z",      "a.rar",    "a.tar",
                              "a.tar.gz", "a.tar.bz2", "a.tar.xz", "single.bin.gz"};

struct TaskRun {
    TaskOutcome outcome = fail("not run");
    int reports = 0;
    int reports_after_cancel = 0;
};

// Runs `work` with a reporter that sets the flag on report number `cancel_at`
// (0: before the start; -1: never) and runs `on_report` on each report.
TaskRun run_with(const std::function<TaskOutcome(const ProgressReporter&, const CancelFlag&)>& work,
                 int cancel_at,
                 const std::function<void(const TaskProgress&, int)>& on_report = {}) {
    TaskRun r;
    CancelFlag cancel;
    if (cancel_at == 0) cancel.set();
    ProgressReporter reporter = [&](const TaskProgress& p) {
        if (cancel.is_set()) ++r.reports_after_cancel;
        ++r.reports;
        if (on_report) on_report(p, r.reports);
        if (r.reports == cancel_at) cancel.set();
    };
    r.outcome = work(reporter, cancel);
    return r;
}

auto extract_into(const std::string& archive_path, const std::string& dest) {
    return [=](const ProgressReporter& rep, const CancelFlag& cancel) -> TaskOutcome {
        auto reader = open_reader(archive_path);
        if (!reader) return std::move(reader).error();
        return extract_with(*(*reader), dest, std::nullopt, std::nullopt, rep, cancel);
    };
}

auto compress_to(const std::vector<std::string>& sources, const std::string& dest,
                 const std::string& format, unsigned threads = 0) {
    return [=](const ProgressReporter& rep, const CancelFlag& cancel) {
        CompressArgs args;
        args.sources = sources;
        args.dest = dest;
        args.format = format;
        args.level = "fast";
        args.threads = threads;
        return run_compress_task(args, rep, cancel);
    };
}

// The extracted files that are complete and correct.
int intact_files(const std::string& dest, bool single) {
    int n = 0;
    if (single) {
        std::string all;
        for (int i = 0; i < kFiles; ++i) all += noise(static_cast<unsigned>(i), kFileSize);
        return test::exists(dest + "/single.bin") && test::read_file(dest + "/single.bin") == all;
    }
    for (int i = 0; i < kFiles; ++i) {
        const std::string p = dest + "/data/" + file_name_at(i);
        if (test::exists(p) && test::read_file(p) == noise(static_cast<unsigned>(i), kFileSize))
            ++n;
    }
    return n;
}

// True when the report names a file that is already on disk: the reporter
// was called after the file was written (the tar reader holds its reports
// back until its planning pass has the totals), so a flag set from it
// comes after that file's checkpoints.
bool reported_late(const std::string& dest, const TaskProgress& p, bool single) {
    return !single && fs::is_regular_file(dest + "/" + p.current_file);
}

TEST_F(Faults, CancelAtEveryCheckpointOfEveryExtractor) {
    for (const char* name : kExtractable) {
        SCOPED_TRACE(name);
        const bool single = std::string(name) == "single.bin.gz";
        TempDir out;
        TaskRun full = run_with(extract_into(archive(name), out / "full"), -1);
        ASSERT_TRUE(full.outcome.ok()) << full.outcome.message();
        ASSERT_EQ(intact_files(out / "full", single), single ? 1 : kFiles);
        ASSERT_GE(full.reports, single ? 1 : kFiles);

        for (int k = 0; k <= full.reports; ++k) {
            SCOPED_TRACE("cancelled at report " + std::to_string(k));
            const std::string dest = out / ("k" + std::to_string(k));
            ASSERT_TRUE(create_directories(dest).ok());
            bool late = false;
            TaskRun r =
                run_with(extract_into(archive(name), dest), k, [&](const TaskProgress& p, int n) {
                    if (n == k) late = reported_late(dest, p, single);
                });
            if (late) {
                // Past its checkpoints already: the task may end either way.
                if (!r.outcome.ok()) {
                    EXPECT_EQ(r.outcome.message(), kCancelledMessage);
                }
                continue;
            }
            ASSERT_FALSE(r.outcome.ok()) << "the flag was set before the last checkpoint";
            EXPECT_EQ(r.outcome.message(), kCancelledMessage);
            EXPECT_EQ(r.reports, k) << "reported again after the flag was set";
            // What came before the flag stays, complete; at most the file in
            // hand when it was found is partial.
            if (!single) {
                const int intact = intact_files(dest, false);
                EXPECT_GE(intact, std::max(0, k - 1 - (full.reports - kFiles)));
                EXPECT_LE(intact, k);
            }
        }
    }
}

TEST_F(Faults, CancelAtEveryCheckpointOfBothWriters) {
    for (const std::string format : {"zip", "7z"}) {
        SCOPED_TRACE(format);
        TempDir out;
        TaskRun full =
            run_with(compress_to({src() + "/data"}, out / ("full." + format), format), -1);
        ASSERT_TRUE(full.outcome.ok()) << full.outcome.message();
        ASSERT_GE(full.reports, kFiles);
        for (int k = 0; k <= full.reports; ++k) {
            SCOPED_TRACE("cancelled at report " + std::to_string(k));
            const std::string dest = out / ("k" + std::to_string(k) + "." + format);
            TaskRun r = run_with(compress_to({src() + "/data"}, dest, format), k);
            // 7z also reports while it waits for its encoding threads, so
            // how many reports a run makes depends on timing; a run that
            // ended before its k-th report never saw the flag.
            if (format == "7z" && r.reports < k) {
                EXPECT_TRUE(r.outcome.ok()) << r.outcome.message();
                continue;
            }
            EXPECT_EQ(r.reports, k) << "reported again after the flag was set";
            if (k < full.reports || format == "7z") {
                ASSERT_FALSE(r.outcome.ok());
                EXPECT_EQ(r.outcome.message(), kCancelledMessage);
            } else if (!r.outcome.ok()) {
                EXPECT_EQ(r.outcome.message(), kCancelledMessage);
            }
            // A cancelled task leaves nothing under the archive's name.
            if (!r.outcome.ok()) {
                EXPECT_FALSE(test::exists(dest));
            }
        }
    }
}

// A 1 MiB tmpfs mounted for the test's life (needs root); skips otherwise.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& dir) : dir_(dir) {
        fs::create_directories(dir);
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string why_;
};

TEST_F(Faults, DestinationThatFillsUp) {
    TempDir out;
    SmallDisk disk(out / "disk");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a 1 MiB tmpfs here (" << disk.why()
                     << "); the full-destination case needs root";
    const std::string full_text = std::strerror(ENOSPC);
    for (const char* name : kExtractable) {
        SCOPED_TRACE(name);
        const std::string dest = out / ("disk/" + std::string(name));
        ASSERT_TRUE(create_directories(dest).ok());
        TaskRun r = run_with(extract_into(archive(name), dest), -1);
        ASSERT_FALSE(r.outcome.ok());
        EXPECT_EQ(r.outcome.error().code, ErrorCode::SystemError) << r.outcome.message();
        EXPECT_EQ(r.outcome.error().sys_errno, ENOSPC) << r.outcome.message();
        fs::remove_all(dest);
    }
    for (const std::string format : {"zip", "7z"}) {
        SCOPED_TRACE(format);
        TaskRun r =
            run_with(compress_to({src() + "/data"}, out / "disk/out." + format, format), -1);
        ASSERT_FALSE(r.outcome.ok());
        EXPECT_NE(r.outcome.message().find(full_text), std::string::npos) << r.outcome.message();
        fs::remove(out / "disk/out." + format);
    }
}

TEST_F(Faults, SourceFileTurnsUnreadableOrDisappearsWhileCompressing) {
    for (const std::string format : {"zip", "7z"}) {
        for (const bool vanish : {false, true}) {
            SCOPED_TRACE(format + (vanish ? ": vanishes" : ": turns into a folder"));
            TempDir tmp;
            fs::copy(src() + "/data", tmp / "data");
            // The third file changes when it is reported, after the walk has
            // seen it as a file and before the writer opens it (one thread:
            // workers read files ahead of their reports).
            const std::string victim = tmp / ("data/" + file_name_at(2));
            TaskRun r = run_with(compress_to({tmp / "data"}, tmp / ("out." + format), format, 1),
                                 -1, [&](const TaskProgress& p, int) {
                                     if (p.current_file != "data/" + file_name_at(2)) return;
                                     fs::remove(victim);
                                     if (!vanish) fs::create_directory(victim);  // reads fail
                                 });
            ASSERT_FALSE(r.outcome.ok());
            const std::string expected = std::strerror(vanish ? ENOENT : EISDIR);
            EXPECT_NE(r.outcome.message().find(expected), std::string::npos) << r.outcome.message();
        }
    }
    TempDir tmp;
    TaskRun r = run_with(compress_to({tmp / "missing.txt"}, tmp / "out.zip", "zip"), -1);
    ASSERT_FALSE(r.outcome.ok());
    EXPECT_EQ(r.outcome.message(), std::strerror(ENOENT));
}

TEST_F(Faults, ArchiveCutOrRemovedWhileExtracting) {
    for (const char* name : kExtractable) {
        SCOPED_TRACE(name);
        TempDir tmp;
        const std::string copy = tmp / name;
        fs::copy_file(archive(name), copy);
        // Cut to nothing once the second file is reported. A reader may have
        // read every byte it needs by then (the 7z reader decodes small
        // folders ahead on other threads, and the report may come after the
        // rest was read): success is then right, but only with every file
        // whole; otherwise a failure with a message.
        const bool single = std::string(name) == "single.bin.gz";
        TaskRun r = run_with(extract_into(copy, tmp / "out"), -1, [&](const TaskProgress&, int n) {
            if (n == 2) fs::resize_file(copy, 0);
        });
        if (r.outcome.ok()) {
            EXPECT_EQ(intact_files(tmp / "out", single), single ? 1 : kFiles)
                << "success reported with files missing or damaged";
        } else {
            EXPECT_FALSE(r.outcome.message().empty());
        }

        // Removed between opening and extracting.
        fs::copy_file(archive(name), copy, fs::copy_options::overwrite_existing);
        auto reader = open_reader(copy);
        ASSERT_TRUE(reader) << reader.message();
        fs::remove(copy);
        auto done = extract_with(*(*reader), tmp / "out2", std::nullopt, std::nullopt, {}, {});
        ASSERT_FALSE(done.ok());
        EXPECT_FALSE(done.message().empty());
    }
}

}  // namespace
}  // namespace sorvik
