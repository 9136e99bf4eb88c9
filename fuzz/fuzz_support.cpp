#include "fuzz_support.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include "engine/extract/extract_driver.h"

// The extraction driver with the options these tests use.
[[maybe_unused]] static sorvik::Result<sorvik::TaskStats> extract_with(
    sorvik::ArchiveReader& reader, const std::string& dest, const sorvik::Password& password,
    const sorvik::Selection& selection, const sorvik::ProgressReporter& reporter,
    const sorvik::CancelFlag& cancel) {
    sorvik::ExtractOptions options;
    options.dest_dir = dest;
    options.password = password;
    options.selection = selection;
    return sorvik::extract_entries(reader, options, reporter, cancel);
}

namespace sorvik::fuzz {

namespace fs = std::filesystem;

namespace {

std::string& sandbox_path() {
    static std::string path;
    return path;
}

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "fuzz check failed: %s\n", why.c_str());
    std::abort();
}

void remove_tree(const fs::path& p) {
    std::error_code ec;
    // Folders made without write or search rights could not be emptied.
    for (auto it =
             fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(p, ec);
}

}  // namespace

void init_process() {
    char tmpl[] = "/tmp/sorvik-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) die("cannot make the sandbox");
    sandbox_path() = dir;
    // A fresh process gets a fresh sandbox; remove it at exit.
    std::atexit([] { remove_tree(sandbox_path()); });

    const std::string home = sandbox_path() + "/home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);

    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = kFileSizeCap;
    ::setrlimit(RLIMIT_FSIZE, &lim);
}

const std::string& sandbox() {
    return sandbox_path();
}

std::string write_input(const std::uint8_t* data, std::size_t size, const std::string& name) {
    const std::string dir = sandbox() + "/in";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) die("cannot write the input file");
    return path;
}

int cancel_point(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return -1;
    const std::uint8_t b = data[size - 1];
    return b < 8 ? b : -1;
}

void list_and_extract(ArchiveReader& reader, int cancel_after) {
    // libFuzzer turns SIGXFSZ into a failure unless -handle_xfsz=0: a write
    // past the size cap must fail with EFBIG instead, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    auto listed = reader.list();
    if (!listed && listed.message().empty()) die("list() failed without a message");

    const fs::path box = fs::path(sandbox()) / "box";
    const fs::path dest = box / "dest";
    remove_tree(box);
    fs::create_directories(dest);

    CancelFlag cancel;
    int reports = 0;
    if (cancel_after == 0) cancel.set();
    ProgressReporter reporter = [&](const TaskProgress& p) {
        (void)p;
        if (++reports == cancel_after) cancel.set();
    };
    auto done = extract_with(reader, dest.string(), std::nullopt, std::nullopt, reporter, cancel);
    if (!done && done.message().empty()) die("extract() failed without a message");
    if (done && done->output_dir != dest.string()) die("outputDir is not the destination");

    // Nothing but the destination may appear in the box, and no link may
    // appear inside it (links would let a later entry write elsewhere).
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(box, ec))
        if (e.path() != dest) die("wrote outside the destination: " + e.path().string());
    for (const auto& e : fs::directory_iterator(sandbox(), ec)) {
        const std::string n = e.path().filename().string();
        if (n != "in" && n != "box" && n != "home") die("wrote into the sandbox: " + n);
    }
    int inputs = 0;
    for (const auto& e : fs::directory_iterator(fs::path(sandbox()) / "in", ec)) {
        (void)e;
        ++inputs;
    }
    if (inputs != 1) die("wrote beside the archive");
    for (auto it = fs::recursive_directory_iterator(
             dest, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are restored only when their target stays inside: relative,
        // and never climbing above the destination from the link's folder.
        if (!it->is_symlink(ec)) continue;
        const fs::path target = fs::read_symlink(it->path(), ec);
        if (ec || target.is_absolute()) die("left a link out: " + it->path().string());
        int depth = 0;
        for (const auto& part : it->path().parent_path().lexically_relative(dest)) {
            if (part != ".") ++depth;
        }
        for (const auto& part : target) {
            if (part == "..")
                --depth;
            else if (part != "." && !part.empty())
                ++depth;
            if (depth < 0) die("left a link out: " + it->path().string());
        }
    }
    remove_tree(box);
}

}  // namespace sorvik::fuzz
