// The 7z container: the signature header, the (possibly packed and
// encrypted) header, the folders with their coders, and the files. Every
// count and size read from the file is checked before anything is sized
// from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/result.h"
#include "engine/sevenz/sevenz_coders.h"

namespace sorvik::sevenz {

struct Coder {
    std::uint64_t method = 0;
    std::vector<unsigned char> props;
    std::uint32_t num_in = 1;  // packed-side streams (four for BCJ2)
};

struct BindPair {
    std::uint32_t in_index = 0;   // a coder's input stream ...
    std::uint32_t out_index = 0;  // ... fed by this coder's output
};

// One folder (a solid block): coders wired by bind pairs, fed by pack streams.
struct Folder {
    std::vector<Coder> coders;
    std::vector<BindPair> bind_pairs;
    std::vector<std::uint32_t> packed_in;     // input streams fed by pack streams, in order
    std::vector<std::uint64_t> unpack_sizes;  // one per coder (each has one output)
    std::uint32_t main_coder = 0;             // the coder whose output is the folder's
    std::optional<std::uint32_t> crc;
    std::uint64_t first_pack = 0;  // index of its first pack stream
    std::uint32_t num_substreams = 1;
    bool encrypted = false;
    // The folder's record as the header stores it (coders, bind pairs,
    // packed-stream indices), for copying the folder into another archive.
    std::vector<unsigned char> record;

    std::uint64_t unpack_size() const { return unpack_sizes[main_coder]; }
};

struct FileItem {
    std::string name;  // UTF-8, "/" separators
    std::uint64_t size = 0;
    bool has_stream = false;
    bool is_dir = false;
    bool is_anti = false;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> mtime;  // Windows FILETIME (100 ns since 1601)
    std::optional<std::uint64_t> ctime;
    std::optional<std::uint64_t> atime;
    std::optional<std::uint32_t> attrib;
    std::uint32_t folder = 0;  // for files with a stream
};

struct Archive {
    std::uint64_t file_size = 0;
    std::vector<std::uint64_t> pack_offsets;  // absolute, one per pack stream
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
    std::vector<FileItem> files;
    bool header_encrypted = false;
};

// Reads the headers. The password opens an encrypted header (without it,
// or with a wrong one, a NeedsPassword / WrongPassword failure).
Result<Archive> read_archive(File& file, const std::optional<std::string>& password,
                             KeyCache& keys);

// The decoded bytes of a folder, streamed.
Result<InStreamPtr> open_folder(File& file, const Archive& archive, std::uint32_t folder,
                                const CoderContext& context);

}  // namespace sorvik::sevenz
