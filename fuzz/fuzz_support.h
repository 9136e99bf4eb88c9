// Shared pieces of the fuzz targets: a private sandbox folder per process,
// a size cap on every file written, and the checks that an extraction kept
// to its destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/common/archive_model.h"

namespace sorvik::fuzz {

// Largest file any extraction may write (a write beyond fails with EFBIG,
// which the readers report like a full disk). Keeps bombs cheap.
inline constexpr std::uint64_t kFileSizeCap = 1u << 20;

// Called once from LLVMFuzzerInitialize: makes the sandbox, caps file sizes,
// points HOME and the XDG folders into the sandbox.
void init_process();

// The process's sandbox folder.
const std::string& sandbox();

// Writes the input to a fresh archive file in the sandbox, named `name`
// (the tar-family reader names a single stream after it). Answers its path.
std::string write_input(const std::uint8_t* data, std::size_t size, const std::string& name);

// Lists the archive, then extracts it into a fresh destination folder.
// `cancel_after`: set the cancel flag once that many progress reports were
// made (a negative value never cancels). Aborts when the extraction wrote
// anything outside the destination or left a symbolic link in it; on return
// the destination is removed again.
void list_and_extract(ArchiveReader& reader, int cancel_after);

// The last input byte (when there is one) picks a cancellation point; the
// rest of the input is the archive. Most inputs run to the end.
int cancel_point(const std::uint8_t* data, std::size_t size);

}  // namespace sorvik::fuzz
