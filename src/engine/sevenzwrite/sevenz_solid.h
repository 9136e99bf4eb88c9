// Solid 7z blocks: the levels' coder settings, and how files are laid out in
// blocks (7z folders holding many files) and in the pieces encoded on the
// threads.
//
// Order. Files are packed by extension, then by base name, then by full name,
// so that files of a kind sit together and a file's namesakes in other folders
// (often copies or near copies) follow it. A file whose content equals an
// earlier one's (same size and CRC-64, checked only among files of the same
// size) is moved right behind it: its bytes are then one long match at a
// distance the dictionary always reaches, packed in a few bytes per 273 and at
// the encoder's fastest. At "max", x86 executables (ELF and PE) go to blocks
// of their own behind the BCJ x86 filter, as 7-Zip does.
//
// Blocks. A block takes files in that order until the next would carry it past
// the level's bound; a single file larger than the bound is a block of its
// own, and these come after the rest. The bounds (see sevenz_level) are a few dictionaries long, so
// that a block loses little to starting with an empty dictionary:
//   fast    32 MiB   (1 MiB dictionary)
//   normal  64 MiB   (16 MiB dictionary)
//   max    128 MiB   (64 MiB dictionary)
// Each block is encoded on its own, so blocks go to both cores; a block bigger
// than the bound (one big file) is cut into pieces of the bound, each a raw
// LZMA2 stream starting with a dictionary reset, joined into the block's one
// stream (see sevenz_writer.h). The layout depends only on the names, sizes
// and contents, never on the number of threads: the archive is the same byte
// for byte with any.
//
// Extracting one file from a solid archive decodes its block from the start up
// to the file: at worst the bound plus the file itself, 128 MiB + the file at
// "max" (a second or two of LZMA2 decoding on one core), and a block made of
// one big file costs what that file costs anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvik {

// The coder settings of a level, LZMA2 throughout.
struct SevenZipLevel {
    std::uint32_t dict = 0;      // dictionary (announced in the archive)
    int mode = 0;                // lzma_mode
    int match_finder = 0;        // lzma_match_finder
    std::uint32_t nice_len = 0;  // nice length
    std::uint32_t depth = 0;     // match finder depth; 0: liblzma's choice
    std::uint64_t block = 0;     // bound of a solid block, and of a piece
};

// By LZMA2 preset: 1 and below "fast" (≈ 7-Zip -mx1), 9 "max" (≈ -mx9),
// everything between "normal" (≈ -mx5).
SevenZipLevel sevenz_level(int preset);

// What the planner knows of a file.
struct SevenZipPlanFile {
    const char* name = nullptr;  // the entry's name
    std::uint64_t size = 0;      // 0: an entry without data, not planned
    std::uint64_t content = 0;   // content key (CRC-64); 0 when not computed
    bool x86 = false;            // goes through BCJ x86
};

struct SevenZipSolidPlan {
    struct Segment {
        std::size_t file = 0;  // index into the planned files
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        bool ends_file = true;  // the file's last segment
    };
    struct Piece {
        std::vector<Segment> segments;
        std::uint64_t bytes = 0;
    };
    struct Folder {
        bool x86 = false;
        std::size_t first_piece = 0;
        std::size_t pieces = 0;
        std::uint64_t bytes = 0;
    };
    std::vector<Folder> folders;
    std::vector<Piece> pieces;
};

// Lays the files with data out in blocks and pieces of at most `bound` bytes
// (see the file's header comment).
SevenZipSolidPlan sevenz_plan_solid(const std::vector<SevenZipPlanFile>& files,
                                    std::uint64_t bound);

}  // namespace sorvik
