// Packing never destroys an archive: the new one takes the destination's name
// only when it is complete; a full disk, a failing source, a kill -9 or
// Ctrl-C leave an existing destination byte for byte and no private file
// (a killed run's is removed by the next run); what happens to an existing
// destination is onConflict's choice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "archive_peers.h"
#include "engine/pack/pack.h"
#include "engine/pack/private_output.h"
#include "test_support.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::set<std::string> folder_names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

int private_files(const std::string& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        n += is_private_output_name(e.path().filename().string());
    return n;
}

// Bytes that do not compress.
std::string noise(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

CompressArgs args_for(const std::vector<std::string>& sources, const std::string& dest,
                      const std::string& format) {
    CompressArgs a;
    a.sources = sources;
    a.dest = dest;
    a.format = format;
    a.level = "fast";
    return a;
}

TEST(PackOutput, OnConflict) {
    struct Case {
        const char* label;
        DestConflict policy;
        std::optional<DestChoice> answer;  // what the asker says (nothing: never asked)
        bool existed;
        bool ok;
        const char* written;  // the new archive's name, or nothing
        bool old_kept;
    };
    const Case cases[] = {
        {"default replaces", DestConflict::Overwrite, {}, true, true, "x.zip", false},
        {"rename keeps both", DestConflict::Rename, {}, true, true, "x (2).zip", true},
        {"rename, nothing there", DestConflict::Rename, {}, false, true, "x.zip", false},
        {"ask: overwrite", DestConflict::Ask, DestChoice::Overwrite, true, true, "x.zip", false},
        {"ask: rename", DestConflict::Ask, DestChoice::Rename, true, true, "x (2).zip", true},
        {"ask: cancel", DestConflict::Ask, DestChoice::Cancel, true, false, nullptr, true},
        {"ask, nothing there", DestConflict::Ask, {}, false, true, "x.zip", false},
    };
    TempDir src;
    test::write_file(src / "in/a.txt", "alpha");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir out;
        const std::string dest = out / "x.zip";
        if (c.existed) test::write_file(dest, "old archive");
        CompressArgs a = args_for({src / "in"}, dest, "zip");
        a.on_conflict = c.policy;
        int asked = 0;
        a.ask = [&](const std::string& path) {
            ++asked;
            EXPECT_EQ(path, dest);
            return c.answer.value_or(DestChoice::Cancel);
        };
        auto r = run_compress_task(a, nullptr, CancelFlag{});
        EXPECT_EQ(asked, c.answer ? 1 : 0);
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.message());
        std::set<std::string> want;
        if (c.old_kept) want.insert("x.zip");
        if (c.written) {
            want.insert(c.written);
            EXPECT_EQ(r->output_dir, out / c.written);
            auto names = test::zip_entries(out / c.written)["entries"];
            ASSERT_EQ(names.size(), 2u);
            EXPECT_EQ(names[1]["name"], "in/a.txt");
        } else {
            EXPECT_EQ(r.kind(), ErrorKind::Cancelled);
        }
        if (c.old_kept) {
            EXPECT_EQ(test::read_file(dest), "old archive");
        }
        EXPECT_EQ(folder_names(out.path()), want);
    }
}

// The archive being replaced is not packed into its successor, even when it
// sits among the sources; a replacement keeps its permissions.
TEST(PackOutput, ReplacingAnArchiveInsideTheSources) {
    TempDir dir;
    test::write_file(dir / "src/a.txt", "alpha");
    const std::string dest = dir / "src/self.tar.gz";
    test::write_file(dest, "old");
    ::chmod(dest.c_str(), 0600);
    auto r = run_compress_task(args_for({dir / "src"}, dest, "tar.gz"), nullptr, CancelFlag{});
    ASSERT_TRUE(r.ok()) << r.message();
    auto list = test::run({"tar", "-tzf", dest});
    EXPECT_EQ(list.out, "src/\nsrc/a.txt\n");
    EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A 1 MiB tmpfs for the test's life (needs root); otherwise the writes of a
// child process are capped with RLIMIT_FSIZE, which fails them as a full disk
// would.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& dir) : dir_(dir) {
        fs::create_directories(dir);
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

// Runs the task in a child process (with its file size capped when `cap`);
// answers the child's exit status: 0 when the task failed, 1 when it did not.
int pack_in_child(const CompressArgs& a, bool cap) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (cap) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim {
                512 * 1024, 512 * 1024
            };
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        auto r = run_compress_task(a, nullptr, CancelFlag{});
        ::_exit(r.ok() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PackOutput, FullDiskOrFailingSourceLeavesTheOldArchive) {
    TempDir dir;
    for (int i = 0; i < 3; ++i)
        test::write_file(dir / ("src/f" + std::to_string(i)), noise(1 << 20, i));
    SmallDisk disk(dir / "disk");
    const bool real_disk = disk.mounted();
    for (const char* format : {"zip", "7z", "tar.gz", "tar"}) {
        SCOPED_TRACE(format);
        const std::string dest = dir / ("disk/backup." + std::string(format));
        const std::string old = noise(100000, 99);
        test::write_file(dest, old);
        CompressArgs a = args_for({dir / "src"}, dest, format);
        if (real_disk) {
            auto r = run_compress_task(a, nullptr, CancelFlag{});
            ASSERT_FALSE(r.ok());
        } else {
            EXPECT_EQ(pack_in_child(a, true), 0);
        }
        EXPECT_TRUE(test::read_file(dest) == old);
        EXPECT_EQ(folder_names(dir / "disk"),
                  std::set<std::string>{"backup." + std::string(format)});
        fs::remove(dest);
    }
    // A source that cannot be read fails by its own name.
    const std::string dest = dir / "backup.zip";
    test::write_file(dest, "old");
    test::write_file(dir / "src2/ok.txt", "fine");
    auto r = run_compress_task(args_for({dir / "src2", dir / "src2/gone.txt"}, dest, "zip"),
                               nullptr, CancelFlag{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().path, dir / "src2/gone.txt");
    EXPECT_EQ(test::read_file(dest), "old");
    EXPECT_EQ(private_files(dir.path()), 0);
}

// kill -9 in the middle: the old archive stays, the private file stays
// behind until the next packing into that folder removes it.
TEST(PackOutput, KilledMidPack) {
    TempDir dir;
    for (int i = 0; i < 64; ++i)
        test::write_file(dir / ("src/f" + std::to_string(i)), noise(256 * 1024, i));
    fs::create_directories(dir / "out");
    const std::string dest = dir / "out/backup.7z";
    const std::string old = noise(5000, 7);
    test::write_file(dest, old);
    CompressArgs a = args_for({dir / "src"}, dest, "7z");
    a.level = "max";
    a.threads = 1;
    pid_t pid = ::fork();
    if (pid == 0) {
        (void)run_compress_task(a, nullptr, CancelFlag{});
        ::_exit(0);
    }
    // Killed once the private file holds some of the new archive.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < until) {
        for (const auto& e : fs::directory_iterator(dir / "out"))
            if (is_private_output_name(e.path().filename().string()) && e.file_size() > 1000)
                seen = true;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(test::read_file(dest) == old);
    EXPECT_EQ(private_files(dir / "out"), 1);

    // The next packing into the folder removes what the dead process left.
    test::write_file(dir / "small/a.txt", "a");
    auto r = run_compress_task(args_for({dir / "small"}, dir / "out/small.zip", "zip"), nullptr,
                               CancelFlag{});
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(folder_names(dir / "out"), (std::set<std::string>{"backup.7z", "small.zip"}));
    EXPECT_TRUE(test::read_file(dest) == old);
}

// Ctrl-C in sorvik-cli compress: exit 130 and no file under the
// destination's name (nor a private one).
TEST(PackOutput, CtrlCInTheCommandLine) {
    TempDir dir;
    for (int i = 0; i < 64; ++i)
        test::write_file(dir / ("src/f" + std::to_string(i)), noise(256 * 1024, i));
    fs::create_directories(dir / "out");
    const std::string dest = dir / "out/backup.7z";
    const std::string cli = test::binary_dir() + "/sorvik-cli";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("SORVIK_COMPRESS_THREADS", "1", 1);
        ::execl(cli.c_str(), cli.c_str(), "compress", "--quiet", "--level", "max", "-o",
                dest.c_str(), (dir / "src").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < until) {
        for (const auto& e : fs::directory_iterator(dir / "out"))
            seen = seen || is_private_output_name(e.path().filename().string());
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_TRUE(folder_names(dir / "out").empty());
}

}  // namespace
}  // namespace sorvik
