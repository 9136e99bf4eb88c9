// The hostile-archive corpus (made by make_hostile.py, once per build
// folder and script version) and the checks every hostile case shares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvik::hostile {

// The corpus folder; the corpus is generated on first use.
const std::string& corpus_dir();
const nlohmann::json& manifest();

// Cases of one kind ("names", "self", "small", "bomb").
std::vector<nlohmann::json> cases(const std::string& kind);

// Problems found in `box` after an extraction into box/dest: anything beside
// "dest" and "outside", a changed outside/secret.txt, a symbolic link inside
// dest, or the absolute outside folder existing. Empty when all is well.
std::vector<std::string> escape_problems(const std::string& box);

// Makes box/dest and box/outside/secret.txt.
void make_box(const std::string& box);

// The process's resident memory in bytes (VmRSS).
std::uint64_t resident_bytes();

// Total size of the regular files below a folder.
std::uint64_t tree_size(const std::string& dir);

}  // namespace sorvik::hostile
