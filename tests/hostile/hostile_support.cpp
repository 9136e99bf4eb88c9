/*
 * Builds the hostile-archive corpus by running a Python script into a build-folder directory named
 * after a hash of the script's text, then serves the corpus manifest and its cases filtered by
 * kind. corpus_dir and manifest cache their first successful result in function statics, and
 * manifest reads the file through corpus_dir. make_box sets up a dest folder beside an outside
 * folder holding a known file. After an extraction, escape_problems inspects that box for anything
 * written, changed or linked outside dest. resident_bytes and tree_size measure memory and disk
 * use for the bomb checks.
 */
#include "hostile_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "test_support.h"

namespace sorvik::hostile {

namespace fs = std::filesystem;

namespace {

std::string script_path() {
    return test::source_dir() + "/tests/hostile/make_hostile.py";
}

// A folder per script version; several test processes may race to make it,
// so each builds its own copy and the first rename wins.
std::string make_corpus() {
    // Hashing the script's text gives a new corpus folder whenever the script changes; an existing
    // manifest means the folder is already built.
    const std::string script = test::read_file(script_path());
    std::ostringstream tag;
    tag << std::hex << std::hash<std::string>{}(script);
    const std::string dir = test::binary_dir() + "/hostile-corpus-" + tag.str();
    if (fs::exists(dir + "/manifest.json")) return dir;
    // The pid suffix gives each racing process its own build folder; anything left there from an
    // earlier run with the same pid is cleared first.
    const std::string tmp = dir + ".tmp" + std::to_string(::getpid());
    fs::remove_all(tmp);
    auto r = test::run({"python3", script_path(), tmp});
    if (r.exit_code != 0) throw std::runtime_error("make_hostile.py failed: " + r.out);
    std::error_code ec;
    // If another process has already renamed its copy into place, this rename fails; the local
    // copy is then dropped and the winner's folder is used.
    fs::rename(tmp, dir, ec);
    if (ec) fs::remove_all(tmp);
    return dir;
}

}  // namespace

const std::string& corpus_dir() {
    static const std::string dir = make_corpus();
    return dir;
}

const nlohmann::json& manifest() {
    static const nlohmann::json m =
        nlohmann::json::parse(test::read_file(corpus_dir() + "/manifest.json"));
    return m;
}

std::vector<nlohmann::json> cases(const std::string& kind) {
    std::vector<nlohmann::json> out;
    // A case without a kind field counts as "names".
    for (const auto& c : manifest()["cases"])
        if (c.value("kind", "names") == kind) out.push_back(c);
    return out;
}

void make_box(const std::string& box) {
    fs::create_directories(box + "/dest");
    test::write_file(box + "/outside/secret.txt", "secret");
}

std::vector<std::string> escape_problems(const std::string& box) {
    std::vector<std::string> problems;
    std::error_code ec;
    // Only dest and outside may appear directly in the box.
    for (const auto& e : fs::directory_iterator(box, ec)) {
        const std::string n = e.path().filename().string();
        if (n != "dest" && n != "outside") problems.push_back("written beside dest: " + n);
    }
    std::vector<std::string> outside;
    // outside must still hold exactly secret.txt, with its original text.
    for (const auto& e : fs::recursive_directory_iterator(box + "/outside", ec))
        outside.push_back(e.path().filename().string());
    if (outside != std::vector<std::string>{"secret.txt"} ||
        test::read_file(box + "/outside/secret.txt") != "secret")
        problems.push_back("the outside folder changed");
    // Errors end the walk rather than throw, and unreadable folders are skipped. is_symlink checks
    // the link itself, so every link left in dest is reported.
    for (auto it = fs::recursive_directory_iterator(
             box + "/dest", fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_symlink()) problems.push_back("link left in dest: " + it->path().string());
    }
    const std::string abs = manifest()["outside"];
    // symlink_status also catches a dangling link at the manifest's absolute outside path.
    if (fs::exists(fs::symlink_status(abs))) problems.push_back(abs + " exists");
    return problems;
}

std::uint64_t resident_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The line reads like "VmRSS:   1234 kB"; stoull skips the spaces and stops at " kB", so
        // the result is 1234 × 1024 bytes. It is 0 if no such line is found.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

std::uint64_t tree_size(const std::string& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ec2;
        // A separate error code per entry means one failing entry does not stop the walk; only
        // regular files are added.
        if (it->is_regular_file(ec2)) total += it->file_size(ec2);
    }
    return total;
}

}  // namespace sorvik::hostile
