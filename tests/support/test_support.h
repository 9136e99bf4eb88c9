// Helpers shared by the test binaries.
#pragma once

#include <string>
#include <vector>

namespace sorvik::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& content);  // makes parents
std::string read_file(const std::string& path);
bool exists(const std::string& path);

struct RunResult {
    int exit_code = -1;
    std::string out;  // stdout and stderr together
};

// Runs argv (no shell) and waits for it; stdin_text is written to its stdin.
RunResult run(const std::vector<std::string>& argv, const std::string& stdin_text = "");

// True when the program is on PATH.
bool have_tool(const std::string& name);

// Runs a Python 3 script with the given arguments; fails the test on error.
RunResult python(const std::string& script, const std::vector<std::string>& args = {});

std::string source_dir();
std::string binary_dir();

}  // namespace sorvik::test
