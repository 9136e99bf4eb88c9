// The headers of a RAR archive (RAR 1.5-4.x and RAR 5), read from all its
// volumes into one list of entries with where their data lies. Written here
// rather than on a library: libarchive cannot decrypt RAR and allocates from
// unchecked header fields. Every size is checked against the file before
// anything is allocated from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/archive_model.h"
#include "engine/common/result.h"
#include "engine/rar/rar_crypto.h"

namespace sorvik::rar {

enum class Cipher { None, Rar5, Rar3, Old };

// A stretch of an entry's packed data in one volume.
struct Segment {
    std::size_t volume = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    // The cipher values of the header that starts the entry.
    std::array<unsigned char, 16> salt{};
    bool has_salt = false;
    std::array<unsigned char, 16> iv{};
    unsigned kdf_log2 = 0;
};

struct Item {
    std::string name;  // UTF-8, "/" separators, as stored otherwise
    EntryKind kind = EntryKind::File;
    std::string target;           // links: where they point ("/" separators)
    bool target_in_data = false;  // a RAR 3/4 Unix symlink: the data is the target
    std::uint64_t size = 0;
    bool size_known = true;
    std::uint64_t packed = 0;
    std::optional<std::uint64_t> mtime;
    std::uint32_t mtime_nsec = 0;
    std::optional<std::uint32_t> mode;
    bool has_crc = false;
    std::uint32_t crc = 0;
    bool has_blake = false;
    std::array<unsigned char, 32> blake{};

    bool rar5 = true;
    unsigned version = 0;  // RAR 5: algorithm version; older: the unpack version (15..36)
    unsigned method = 0;   // 0: stored
    std::uint64_t dictionary = 0;
    bool solid = false;  // continues the previous entry's decoder state

    Cipher cipher = Cipher::None;
    std::array<unsigned char, 16> salt{};  // RAR 3: the first 8 bytes
    bool has_salt = false;
    std::array<unsigned char, 16> iv{};
    unsigned kdf_log2 = 0;
    bool has_check = false;
    std::array<unsigned char, 12> check{};
    bool keyed_checksums = false;

    std::vector<Segment> segments;
    bool split_after = false;  // its data goes on in the next volume
    bool truncated = false;    // the data runs past the end of its volume
};

struct Archive {
    bool rar5 = false;
    bool solid = false;
    bool encrypted_headers = false;
    std::uint64_t sfx_offset = 0;
    std::vector<std::string> volumes;  // the volumes read, in order
    std::vector<Item> items;
    // The headers stopped early (damage or a missing volume): the items
    // before it are sound. MissingVolume errors name the volume.
    std::optional<Error> stopped;
};

// Reads the archive whose volumes are `paths` in order (the first may carry
// a program stub). `password` is needed only for encrypted headers; keys
// derived go into `keys`.
Result<Archive> read_archive(const std::vector<std::string>& paths, const Password& password,
                             KeyStore& keys);

// Where the RAR signature starts in the file: 0 for a plain archive, past
// the stub of a self-extracting one; nothing when it has none.
std::optional<std::uint64_t> find_signature(const std::string& path);

// The volumes of the set `path` belongs to, first one first, as far as they
// exist beside it: `name.partN.rar` (any digit count), or old-style
// `name.rar`, `name.r00`, ..., `name.r99`, `name.s00`, ... Opening any part
// gives the whole set. A file that is not a volume gives itself.
std::vector<std::string> volume_set(const std::string& path);

// The name the volume after `path` would have in its set's naming.
std::string next_volume_name(const std::string& path, bool new_naming);

}  // namespace sorvik::rar
