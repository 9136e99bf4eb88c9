/*
 * Picks LZMA settings per preset and plans how files are grouped into solid folders.
 * sevenz_plan_solid sorts the non-empty files by extension, base name and path. It moves each file
 * with a nonzero content tag and a matching size right after the first file that has them. It then
 * lays the files out in four passes: non-x86 small, non-x86 big, x86 small, x86 big. Each pass
 * fills folders up to the bound and cuts non-x86 data into pieces of at most the bound, recording
 * a segment for each file's share.
 */
#include "engine/sevenzwrite/sevenz_solid.h"

#include <lzma.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

namespace sorvik {

namespace {

// The text after the last slash, or the whole name when there is none.
std::string_view base_name(std::string_view name) {
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// After the last dot of the base name; none for ".bashrc" or "Makefile".
std::string_view extension(std::string_view base) {
    const auto dot = base.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? std::string_view{} : base.substr(dot + 1);
}

}  // namespace

SevenZipLevel sevenz_level(int preset) {
    SevenZipLevel l;
    // Three tiers: 1 and below is fast with a 1 MiB dictionary and 32 MiB blocks; 9 and above uses
    // 64 MiB and 128 MiB; everything in between uses 16 MiB and 64 MiB.
    if (preset <= 1) {
        l.dict = 1u << 20;
        l.mode = LZMA_MODE_FAST;
        l.match_finder = LZMA_MF_HC4;
        l.nice_len = 32;
        l.block = std::uint64_t{32} << 20;
    } else if (preset >= 9) {
        l.dict = 64u << 20;
        l.mode = LZMA_MODE_NORMAL;
        l.match_finder = LZMA_MF_BT4;
        l.nice_len = 64;
        l.block = std::uint64_t{128} << 20;
    } else {
        l.dict = 16u << 20;
        l.mode = LZMA_MODE_NORMAL;
        l.match_finder = LZMA_MF_BT4;
        l.nice_len = 32;
        l.block = std::uint64_t{64} << 20;
    }
    return l;
}

SevenZipSolidPlan sevenz_plan_solid(const std::vector<SevenZipPlanFile>& files,
                                    std::uint64_t bound) {
    // A zero bound becomes 1, so the loops below always make progress.
    bound = std::max<std::uint64_t>(bound, 1);
    struct Key {
        std::string_view ext, base, name;
        std::size_t index;
    };
    std::vector<Key> keys;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Empty files get no segment and no folder.
        if (files[i].size == 0) continue;
        std::string_view name = files[i].name;
        std::string_view base = base_name(name);
        keys.push_back({extension(base), base, name, i});
    }
    // The index breaks ties, so equal names still sort the same way every time.
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.ext != b.ext) return a.ext < b.ext;
        if (a.base != b.base) return a.base < b.base;
        if (a.name != b.name) return a.name < b.name;
        return a.index < b.index;
    });

    // Copies follow the first file with their content.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> first_of;  // -> keys index
    std::vector<std::vector<std::size_t>> followers(keys.size());
    std::vector<bool> is_follower(keys.size(), false);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const SevenZipPlanFile& f = files[keys[k].index];
        // A content value of 0 is never matched with another file.
        if (f.content == 0) continue;
        // The first file in sorted order with a given size and content leads; later ones follow
        // it.
        auto [it, fresh] = first_of.try_emplace({f.size, f.content}, k);
        if (fresh) continue;
        followers[it->second].push_back(keys[k].index);
        is_follower[k] = true;
    }
    std::vector<std::size_t> order;
    order.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (is_follower[k]) continue;
        order.push_back(keys[k].index);
        for (std::size_t f : followers[k]) order.push_back(f);
    }

    SevenZipSolidPlan plan;
    auto lay_out = [&](bool x86, bool big) {
        bool open = false;
        for (std::size_t i : order) {
            const SevenZipPlanFile& f = files[i];
            // Each pass takes only its own filter and size class; a big file is one larger than
            // the bound.
            if (f.x86 != x86 || (f.size > bound) != big) continue;
            // A folder closes when the next file would push it past the bound, unless the folder
            // is still empty.
            if (open && plan.folders.back().bytes + f.size > bound && plan.folders.back().bytes > 0)
                open = false;
            if (!open) {
                SevenZipSolidPlan::Folder folder;
                folder.x86 = x86;
                folder.first_piece = plan.pieces.size();
                plan.folders.push_back(folder);
                open = true;
            }
            SevenZipSolidPlan::Folder& folder = plan.folders.back();
            // Pieces: a folder of many files is one piece; a big file is cut
            // at the bound. BCJ's state runs through the whole stream, so an
            // x86 block is never cut.
            std::uint64_t offset = 0;
            while (offset < f.size) {
                // Non-x86 pieces start anew at the bound; an x86 folder keeps one piece whatever
                // its size.
                if (folder.pieces == 0 || (!x86 && plan.pieces.back().bytes >= bound)) {
                    plan.pieces.emplace_back();
                    folder.pieces += 1;
                }
                SevenZipSolidPlan::Piece& piece = plan.pieces.back();
                std::uint64_t take = f.size - offset;
                // Takes what still fits in the piece. For example, with a 64 MiB bound, a 150 MiB
                // file opens a fresh folder and gives pieces of 64, 64 and 22 MiB.
                if (!x86) take = std::min(take, bound - std::min(bound, piece.bytes));
                SevenZipSolidPlan::Segment seg;
                seg.file = i;
                seg.offset = offset;
                seg.length = take;
                seg.ends_file = offset + take == f.size;
                piece.segments.push_back(seg);
                piece.bytes += take;
                folder.bytes += take;
                offset += take;
            }
            // One big file fills its block: the next file starts another.
            if (folder.bytes >= bound) open = false;
        }
    };
    // Files bigger than a block come after the others, so as not to break
    // the run of small files into separate blocks.
    lay_out(false, false);
    lay_out(false, true);
    lay_out(true, false);
    lay_out(true, true);
    return plan;
}

}  // namespace sorvik
