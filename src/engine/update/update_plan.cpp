/*
 * Turns an update request into a plan over the archive's entries: a fate per entry (kept or not,
 * and any new name) and a flag per addition. Names are compared as entry_key makes them. The steps
 * run in a fixed order, each seeing the names the earlier ones left: removals, then renames in
 * request order, then additions, which replace kept entries of the same name, and last checks that
 * the names this change makes clash with nothing.
 */
#include "engine/update/update_plan.h"

#include <unordered_map>
#include <unordered_set>

#include "engine/names/entry_names.h"

namespace sorvik::update {

namespace {

// True only for names strictly under folder: "a/b" is inside "a", while "a" and "ab" are not.
bool inside(std::string_view name, std::string_view folder) {
    return name.size() > folder.size() && name.compare(0, folder.size(), folder) == 0 &&
           name[folder.size()] == '/';
}

// A name the user gave: NFC, "/" separators, relative, every part a real name.
Result<std::string> checked_name(std::string_view raw) {
    std::string name = entry_key(raw);
    if (name.empty()) return fail(ErrorCode::EmptyEntryPath);
    if (name.front() == '/' || name.find('\\') != std::string::npos)
        return fail(ErrorCode::UnsafePath).with_entry(std::string(raw));
    std::size_t start = 0;
    // Walks the parts between slashes; after the last one start passes the size and the loop ends,
    // and an empty part catches "a//b".
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string_view part(name.data() + start, end - start);
        if (part.empty() || part == "." || part == "..")
            return fail(ErrorCode::UnsafePath).with_entry(std::string(raw));
        start = end + 1;
    }
    return name;
}

}  // namespace

std::string entry_key(std::string_view name) {
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
    std::string nfc = normalize_entry_name(name);
    return std::string(strip_current_dir(nfc));
}

Result<Plan> make_plan(const std::vector<ExistingEntry>& entries, const UpdateRequest& request) {
    Plan plan;
    plan.fates.resize(entries.size());
    // Each entry's name as the renames so far have left it.
    std::vector<std::string> current(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) current[i] = entry_key(entries[i].name);

    for (const auto& raw : request.remove) {
        auto name = checked_name(raw);
        if (!name) return std::move(name).error();
        bool matched = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!plan.fates[i].keep) continue;
            // A folder takes what is under it; naming something already removed, even by an
            // earlier item of this list, fails with EntryNotFound.
            if (current[i] == *name || inside(current[i], *name)) {
                plan.fates[i].keep = false;
                matched = true;
            }
        }
        if (!matched) return fail(ErrorCode::EntryNotFound).with_entry(*name);
    }

    for (const auto& [raw_old, raw_new] : request.rename) {
        auto from = checked_name(raw_old);
        if (!from) return std::move(from).error();
        auto to = checked_name(raw_new);
        if (!to) return std::move(to).error();
        if (*from == *to) continue;
        // Renaming "a" to "a/b" would put a folder inside itself.
        if (inside(*to, *from)) return fail(ErrorCode::UnsafePath).with_entry(raw_new);
        bool matched = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!plan.fates[i].keep) continue;
            if (current[i] == *from || inside(current[i], *from)) {
                // The matched prefix is swapped: with "a" renamed to "b/c", "a/x" becomes "b/c/x",
                // and a later rename sees this name.
                current[i] = *to + current[i].substr(from->size());
                plan.fates[i].new_name = current[i];
                matched = true;
            }
        }
        if (!matched) return fail(ErrorCode::EntryNotFound).with_entry(*from);
    }

    // Added names, checked; a later one of the same name wins.
    std::vector<std::string> added(request.add.size());
    std::unordered_map<std::string, std::size_t> added_at;
    for (std::size_t a = 0; a < request.add.size(); ++a) {
        auto name = checked_name(request.add[a].name);
        if (!name) return std::move(name).error();
        added[a] = std::move(*name);
        // For additions "x", "y", "x", added_at ends as x to 2 and y to 1, so the first "x" is
        // marked below as not added.
        added_at[added[a]] = a;
    }
    plan.add.assign(request.add.size(), true);
    for (std::size_t a = 0; a < request.add.size(); ++a)
        if (added_at[added[a]] != a) plan.add[a] = false;

    // Kept entries an added one replaces; an added folder that exists stays
    // the archive's own.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!plan.fates[i].keep) continue;
        auto it = added_at.find(current[i]);
        if (it == added_at.end()) continue;
        const bool added_dir = request.add[it->second].is_dir;
        // Both folders: the archive's folder stays and the addition is dropped.
        if (added_dir && entries[i].is_dir) {
            plan.add[it->second] = false;
        } else if (added_dir != entries[i].is_dir) {
            // A file cannot take a folder's place, nor the other way round,
            // while other entries still sit inside it.
            bool holds = false;
            for (std::size_t j = 0; j < entries.size() && !holds; ++j)
                holds = plan.fates[j].keep && inside(current[j], current[i]);
            if (holds) return fail(ErrorCode::EntryExists).with_entry(current[i]);
            plan.fates[i].keep = false;
        } else {
            // Same kind: the added entry replaces the kept one.
            plan.fates[i].keep = false;
        }
    }

    // What stays must have distinct names where a rename or an addition
    // made them, and no file may stand where another name needs a folder.
    // Only the names this change makes are checked: an archive that already
    // breaks the rules can still be changed elsewhere.
    std::unordered_map<std::string, bool> final_names;  // name -> is a folder
    std::vector<std::pair<std::string, bool>> changed;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!plan.fates[i].keep) continue;
        ++plan.kept;
        auto [it, fresh] = final_names.emplace(current[i], entries[i].is_dir);
        if (plan.fates[i].new_name) {
            // A renamed entry landing on a name already seen fails unless both are folders, which
            // merge.
            if (!fresh && !(it->second && entries[i].is_dir))
                return fail(ErrorCode::EntryExists).with_entry(current[i]);
            changed.emplace_back(current[i], entries[i].is_dir);
        }
    }
    for (std::size_t a = 0; a < request.add.size(); ++a) {
        if (!plan.add[a]) continue;
        final_names.emplace(added[a], request.add[a].is_dir);
        changed.emplace_back(added[a], request.add[a].is_dir);
    }
    std::unordered_set<std::string> parents;
    // Every folder prefix of every final name: "a/b/c" gives "a" and "a/b".
    for (const auto& [name, is_dir] : final_names) {
        for (std::size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            parents.insert(name.substr(0, slash));
    }
    for (const auto& [name, is_dir] : changed) {
        // A changed file may be no name's parent, and no parent of a changed name may be a file;
        // adding "x/y" while a file "x" stays fails on "x".
        if (!is_dir && parents.count(name)) return fail(ErrorCode::EntryExists).with_entry(name);
        for (std::size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            auto parent = final_names.find(name.substr(0, slash));
            if (parent != final_names.end() && !parent->second)
                return fail(ErrorCode::EntryExists).with_entry(parent->first);
        }
    }
    return plan;
}

}  // namespace sorvik::update
