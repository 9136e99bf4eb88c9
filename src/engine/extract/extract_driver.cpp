#include "engine/extract/extract_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/source_files.h"
#include "engine/names/entry_names.h"

namespace sorvik {

namespace {

constexpr std::uint64_t kReportBytes = 1u << 20;  // at most one report per MiB written
constexpr auto kReportInterval = std::chrono::milliseconds(100);
constexpr std::uint64_t kPreallocateFrom = 1u << 20;
constexpr std::size_t kCopyBuffer = 256 * 1024;
// Small blocks of one file are gathered into writes of up to this size;
// blocks of at least half of it go out as they are.
constexpr std::size_t kWriteBuffer = 1u << 20;
// Folder handles kept open between entries, by path below the destination
// (a tenth of the usual limit of 1024 handles, whatever the tree's depth).
constexpr std::size_t kOpenFolders = 64;

// Links followed at most while resolving one link target (the kernel's own
// limit is 40).
constexpr int kMaxLinkHops = 40;

// A system call's failure on `path` while placing `entry`.
Error sys_error(int err, std::string path, const std::string& entry) {
    Error e = system_failure(err, std::move(path));
    e.entry = entry;
    return e;
}

Error entry_failure(ErrorCode code, const std::string& entry, std::string path = {}) {
    Error e = fail(code);
    e.entry = entry;
    e.path = std::move(path);
    return e;
}

// A path on disk refused because a link (or something that keeps changing)
// stands where a folder goes.
Error unsafe_on_disk(std::string path) {
    Error e = fail(ErrorCode::UnsafePath);
    e.entry = path;
    e.path = std::move(path);
    return e;
}

// An entry name the path rules refuse, named as they name it (without the
// leading separators).
Error unsafe_name(std::string_view name) {
    while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
    if (name.empty()) return fail(ErrorCode::EmptyEntryPath);
    return fail(ErrorCode::UnsafePath).with_entry(std::string(name));
}

EntryNote note(const std::string& entry, Error cause) {
    EntryNote n;
    n.entry = entry;
    cause.entry = entry;
    n.cause = std::move(cause);
    return n;
}

// The process umask, read without changing it (other threads may create
// files meanwhile).
mode_t process_umask() {
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned mask = 0;
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                std::fclose(f);
                return static_cast<mode_t>(mask & 0777);
            }
        }
        std::fclose(f);
    }
    return 022;
}

bool stops_extraction(ErrorKind kind) {
    return kind == ErrorKind::Cancelled || kind == ErrorKind::NeedsPassword ||
           kind == ErrorKind::WrongPassword || kind == ErrorKind::MissingVolume;
}

// Errors after which no later entry can be written either.
bool disk_unusable(int err) {
    return err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO;
}

// The entry's name after the name rules that change it: NFC, then the
// leading "." components dropped.
std::string rule_name(std::string_view stored) {
    std::string nfc = normalize_entry_name(stored);
    std::string_view rest = strip_current_dir(nfc);
    if (rest.size() == nfc.size()) return nfc;
    return std::string(rest);
}

// The path's components below the destination ("a/./b//c" is a, b, c).
std::vector<std::string> split_components(std::string_view rel) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view comp = rel.substr(start, end - start);
        if (!comp.empty() && comp != ".") out.emplace_back(comp);
        start = end + 1;
    }
    return out;
}

std::string join_components(const std::vector<std::string>& comps, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out.push_back('/');
        out += comps[i];
    }
    return out;
}

// "name (k).ext" for "name.ext"; a leading dot is not an extension.
std::string numbered_name(std::string_view name, unsigned k) {
    const std::string tag = " (" + std::to_string(k) + ")";
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + tag;
    return std::string(name.substr(0, dot)) + tag + std::string(name.substr(dot));
}

// The process id in a private part-file name (".sorvik-PID-N.part"), or 0.
pid_t part_owner(std::string_view name) {
    constexpr std::string_view kHead = ".sorvik-", kTail = ".part";
    if (!name.starts_with(kHead) || !name.ends_with(kTail)) return 0;
    name = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || dash + 1 == name.size())
        return 0;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (i != dash && (name[i] < '0' || name[i] > '9')) return 0;
    return static_cast<pid_t>(std::stol(std::string(name.substr(0, dash))));
}

timespec mtime_of(const ArchiveEntry& e) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(*e.modified);
    t.tv_nsec = static_cast<long>(e.modified_nsec < 1000000000u ? e.modified_nsec : 0);
    return t;
}

// 0, or the errno of the failed write.
int pwrite_all(int fd, const unsigned char* p, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        ssize_t put = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return 0;
}

// What placing one entry came to.
enum class Placed { Written, Skipped };

// What an earlier entry of this extraction left at a path.
enum class Node { Missing, Dir, File, Link };

struct WrittenPath {
    std::string stored;  // the stored name of the entry that wrote it
    Node node = Node::File;
};

struct DirMeta {
    std::string rel;     // below the destination
    std::size_t depth;   // its number of components
    ArchiveEntry facts;  // modified, mode
};

class Driver {
public:
    Driver(const ExtractOptions& options, const ProgressReporter& reporter,
           const CancelFlag& cancel)
        : opt_(options),
          reporter_(reporter),
          cancel_(cancel),
          check_(options.sink == ExtractSink::Check),
          umask_(process_umask()) {
        if (!check_) stats_.output_dir = options.dest_dir;
    }

    Result<TaskStats> run(ArchiveReader& reader);

private:
    Error finish_error(Error e) {
        remove_empty_made();
        e.stats = std::make_shared<TaskStats>(stats_);
        return e;
    }
    void remove_empty_made();

    Status open_destination();
    void plan_totals(ArchiveReader& reader);
    Result<Placed> place(const ArchiveEntry& e, const std::string& name);
    Result<int> folder(const std::vector<std::string>& comps, std::size_t count, bool create,
                       const std::string& name);
    void trim_folders();
    Result<ConflictChoice> decide(const std::string& name, const std::string& path,
                                  const struct stat& existing, const ArchiveEntry& incoming);
    Result<Placed> make_dir(const ArchiveEntry& e, const std::string& name,
                            std::vector<std::string>& comps);
    void apply_folder_renames(std::vector<std::string>& comps, std::size_t count) const;
    Result<Placed> write_file(const ArchiveEntry& e, const std::string& name, int dirfd,
                              const std::string& leaf, const std::string& rel);
    Result<Placed> check_file(const ArchiveEntry& e, const std::string& name);
    Result<Placed> make_symlink(const ArchiveEntry& e, const std::string& name, int dirfd,
                                const std::string& leaf, const std::vector<std::string>& at,
                                const std::string& rel, const std::string& target);
    Result<Placed> make_hardlink(const ArchiveEntry& e, const std::string& name, int dirfd,
                                 const std::string& leaf, const std::vector<std::string>& at,
                                 const std::string& rel);
    bool link_stays_inside(const std::vector<std::string>& at, std::string_view target,
                           std::vector<std::string>& followed);
    Node node_at(const std::string& rel, std::string* target);
    Status note_check_parents(const std::vector<std::string>& comps, std::size_t count);
    void sweep_parts(int dirfd, const std::string& folder_rel);
    void restore_dirs();
    void report(const std::string& name, std::uint64_t within);
    void report_within(const std::string& name, std::uint64_t within);
    std::string full_path(std::string_view rel) const { return join_path(opt_.dest_dir, rel); }

    const ExtractOptions& opt_;
    const ProgressReporter& reporter_;
    const CancelFlag& cancel_;
    const bool check_;  // ExtractSink::Check: nothing is created
    mode_t umask_;
    EntryStream* stream_ = nullptr;
    File root_;
    TaskStats stats_;
    SourceFiles sources_;
    std::optional<ConflictChoice> all_choice_;
    std::unordered_map<std::string, WrittenPath> written_;  // path below dest -> who wrote it
    std::unordered_map<std::string, std::string> by_name_;  // entry name -> its path below dest
    std::vector<DirMeta> dirs_;
    // Open folders by path below the destination (bounded: trim_folders),
    // the one used last, and the folders this extraction made: nothing
    // stood in them before it.
    std::unordered_map<std::string, File> open_folders_;
    std::string last_folder_;
    std::unordered_set<std::string> made_;
    // Folders kept under another name because a file of this extraction
    // has theirs: path below dest as the archive names it -> as written.
    std::unordered_map<std::string, std::string> folder_as_;
    // The destination's parent and name when this extraction made it.
    File dest_parent_;
    std::string dest_leaf_;
    // Folders already cleared of part files that dead processes left.
    std::unordered_set<std::string> swept_;
    // Links some link made by this extraction leads through: replacing one
    // with another link could turn that link outward, so it is not done.
    std::unordered_set<std::string> followed_;
    // ExtractSink::Check: the folders and link targets the entries would
    // have made (what the disk holds for ExtractSink::Disk).
    std::unordered_set<std::string> check_dirs_;
    std::unordered_map<std::string, std::string> check_links_;
    std::vector<unsigned char> write_buf_;
    bool stop_ = false;               // a write error that no later entry can avoid
    std::uint64_t part_counter_ = 0;  // private names of files being written
    std::string part_prefix_ = ".sorvik-" + std::to_string(::getpid()) + "-";
    bool skip_entry_ = false;  // folder() kept a file where a folder goes
    std::uint64_t processed_ = 0;
    std::uint64_t total_bytes_ = 0;
    std::uint32_t files_total_ = 0;
    std::uint64_t last_report_bytes_ = 0;
    std::chrono::steady_clock::time_point last_report_{};
};

void Driver::plan_totals(ArchiveReader& reader) {
    if (!reader.lists_quickly()) return;
    auto listed = reader.list();
    if (!listed) return;  // the extraction itself reports what is wrong
    for (const ArchiveEntry& e : *listed) {
        if (e.kind == EntryKind::Dir || e.is_dir) continue;
        const std::string name = rule_name(e.name);
        if (name.empty() || is_junk_entry(name) || !entry_selected(name, opt_.selection)) continue;
        ++files_total_;
        total_bytes_ += e.size;
    }
}

void Driver::report(const std::string& name, std::uint64_t within) {
    if (!reporter_) return;
    TaskProgress p;
    p.current_file = name;
    p.processed_bytes = processed_ + within;
    p.total_bytes = total_bytes_;
    p.files_done = stats_.files;
    p.files_total = files_total_;
    reporter_(p);
}

void Driver::report_within(const std::string& name, std::uint64_t within) {
    if (!reporter_ || within - last_report_bytes_ < kReportBytes) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_report_ < kReportInterval) return;
    last_report_ = now;
    last_report_bytes_ = within;
    report(name, within);
}

// Opens the destination. A folder the user picked may be a link (it is
// their choice); the folder smart extract names is made in its parent and
// never followed: someone else's link planted there would send the files
// wherever it points.
Status Driver::open_destination() {
    const std::string& dest = opt_.dest_dir;
    if (!opt_.dest_named_by_us) {
        if (auto made = create_directories(dest); !made) return system_failure(ENOTDIR, dest);
        int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return system_failure(errno, dest);
        root_ = File(fd);
        return {};
    }
    std::string parent = parent_path(dest);
    const std::string leaf = file_name(dest);
    if (parent.empty()) parent = dest.front() == '/' ? "/" : ".";
    if (leaf.empty() || leaf == "." || leaf == "..") return system_failure(EINVAL, dest);
    if (auto made = create_directories(parent); !made) return system_failure(ENOTDIR, parent);
    File up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.is_open()) return system_failure(errno, parent);
    if (::mkdirat(up.fd(), leaf.c_str(), 0777) == 0) {
        dest_parent_ = std::move(up);
        dest_leaf_ = leaf;
    } else if (errno != EEXIST) {
        return system_failure(errno, dest);
    }
    const int parent_fd = dest_parent_.is_open() ? dest_parent_.fd() : up.fd();
    int fd = ::openat(parent_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::fstatat(parent_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            Error e = fail(ErrorCode::DestinationIsLink);
            e.path = dest;
            return e;
        }
        return system_failure(err, dest);
    }
    root_ = File(fd);
    return {};
}

// A task that ends failed without writing a file (a password asked for
// and not given, a damaged first entry, a stop before anything was done)
// leaves no empty folder tree behind: the folders this extraction made are
// removed again, deepest first, and the destination when it made it. Only
// empty folders go (rmdir refuses any other), so a folder that was there
// before, or that something was put in meanwhile, stays.
void Driver::remove_empty_made() {
    if (check_ || stats_.files != 0 || !root_.is_open()) return;
    std::vector<std::string> made(made_.begin(), made_.end());
    // A folder's path is longer than its parent's: longest first.
    std::sort(made.begin(), made.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& rel : made) {
        const std::vector<std::string> comps = split_components(rel);
        if (comps.empty()) continue;
        auto parent = folder(comps, comps.size() - 1, false, std::string());
        if (!parent) continue;
        open_folders_.erase(rel);
        (void)::unlinkat(*parent, comps.back().c_str(), AT_REMOVEDIR);
    }
    made_.clear();
    open_folders_.clear();
    if (dest_parent_.is_open()) {
        root_ = File();
        (void)::unlinkat(dest_parent_.fd(), dest_leaf_.c_str(), AT_REMOVEDIR);
        dest_parent_ = File();
    }
}

bool same_failure(const Error& a, const Error& b) {
    return a.code == b.code && a.kind == b.kind && a.entry == b.entry && a.path == b.path &&
           a.sys_errno == b.sys_errno && a.message == b.message;
}

Result<TaskStats> Driver::run(ArchiveReader& reader) {
    if (!check_) {
        if (Status opened = open_destination(); !opened)
            return finish_error(std::move(opened).error());
    }
    for (const std::string& s : reader.source_files()) sources_.add(s);
    if (cancel_.is_set()) return finish_error(cancelled());
    plan_totals(reader);

    const Selection& selection = opt_.selection;
    EntryWanted wanted = [&selection](const ArchiveEntry& e) {
        const std::string name = rule_name(e.name);
        return !name.empty() && !is_junk_entry(name) && entry_selected(name, selection);
    };
    auto opened = reader.entries(opt_.password, wanted, cancel_);
    if (!opened) return finish_error(std::move(opened).error());
    std::unique_ptr<EntryStream> stream = std::move(*opened);
    stream_ = stream.get();

    ArchiveEntry e;
    Error first_failure;
    for (;;) {
        if (cancel_.is_set()) return finish_error(cancelled());
        auto more = stream->next(e);
        if (!more) {
            Error err = std::move(more).error();
            if (stops_extraction(err.kind) || stats_.failed.empty())
                return finish_error(std::move(err));
            // The reader could not go on after a failed entry: the failures
            // so far say what happened; a new failure is added to them.
            if (!same_failure(err, stats_.failed.back().cause)) {
                EntryNote n;
                n.cause = std::move(err);
                stats_.failed.push_back(std::move(n));
            }
            break;
        }
        if (!*more) break;
        const std::string name = rule_name(e.name);
        if (name.empty() || is_junk_entry(name)) continue;
        if (!stream->ignores_selection() && !entry_selected(name, selection)) continue;
        auto placed = place(e, name);
        if (!placed) {
            Error err = std::move(placed).error();
            if (stops_extraction(err.kind)) return finish_error(std::move(err));
            if (stats_.failed.empty()) first_failure = err;
            EntryNote n;
            n.entry = err.code == ErrorCode::TooDeep ? err.entry : name;
            n.cause = std::move(err);
            stats_.failed.push_back(std::move(n));
            if (stop_) break;
        }
    }
    restore_dirs();
    if (stats_.failed.empty()) return stats_;
    // The first failure speaks for all; stats.failed names every one.
    return finish_error(std::move(first_failure));
}

void Driver::trim_folders() {
    if (open_folders_.size() <= kOpenFolders) return;
    // The folder used last is likely the next one's parent (deep trees come
    // folder after folder): it stays.
    auto keep = open_folders_.extract(last_folder_);
    open_folders_.clear();
    if (!keep.empty()) open_folders_.insert(std::move(keep));
}

// The handle of the folder made of the first `count` components (created
// when asked), reached one component at a time from the destination, never
// through a link. The folder reached stays open for the next entries (many
// files in one folder cost no lookup of the folders above it); the folders
// on the way are closed as soon as the next one is open, so a deep tree
// holds two handles while it is walked, not one per level. A folder swapped
// for a link afterwards is not followed either: the handle is the folder
// itself, wherever it now is.
Result<int> Driver::folder(const std::vector<std::string>& comps, std::size_t count, bool create,
                           const std::string& name) {
    if (count == 0) return root_.fd();
    // The deepest folder on the way that is open already.
    std::size_t have = count;
    std::string rel = join_components(comps, count);
    int dirfd = root_.fd();
    for (; have > 0; --have) {
        auto it = open_folders_.find(rel);
        if (it != open_folders_.end()) {
            dirfd = it->second.fd();
            break;
        }
        rel.resize(have > 1 ? rel.size() - comps[have - 1].size() - 1 : 0);
    }
    if (have == count) {
        last_folder_ = rel;
        return dirfd;
    }
    bool parent_made = made_.count(rel) != 0;
    File walking;  // the folder reached so far, when not one of open_folders_
    for (std::size_t i = have; i < count; ++i) {
        const char* comp = comps[i].c_str();
        if (!rel.empty()) rel.push_back('/');
        rel += comps[i];
        // In a folder this extraction made, a new folder is made straight
        // away rather than looked for first.
        bool made_here = made_.count(rel) != 0;
        if (create && !made_here && parent_made && ::mkdirat(dirfd, comp, 0777) == 0) {
            made_.insert(rel);
            made_here = true;
        }
        for (int attempt = 0;; ++attempt) {
            int fd = ::openat(dirfd, comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                walking = File(fd);
                dirfd = fd;
                break;
            }
            const int err = errno;
            if (err == ENOENT && create && attempt < 3) {
                if (::mkdirat(dirfd, comp, 0777) == 0) {
                    made_.insert(rel);
                    made_here = true;
                } else if (errno != EEXIST) {
                    return sys_error(errno, full_path(rel), name);
                }
                continue;
            }
            struct stat st {};
            if ((err == ELOOP || err == ENOTDIR) &&
                ::fstatat(dirfd, comp, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) return unsafe_on_disk(full_path(rel));
                if (S_ISDIR(st.st_mode)) {
                    // A folder now, not a moment ago: something swaps it
                    // with a link or a file. Tried again; refused as an
                    // unsafe path if it keeps changing.
                    if (attempt < 3) continue;
                    return unsafe_on_disk(full_path(rel));
                }
                const auto mine = written_.find(rel);
                if (create && mine != written_.end() && mine->second.node != Node::Dir) {
                    // A file this extraction wrote has the folder's name: both
                    // are kept, the folder as "name (2)", and the entries
                    // below it follow it there.
                    std::string renamed;
                    for (unsigned k = 2; renamed.empty(); ++k) {
                        std::string candidate = numbered_name(comps[i], k);
                        const std::string candidate_rel =
                            rel.substr(0, rel.size() - comps[i].size()) + candidate;
                        if (written_.count(candidate_rel) != 0) continue;
                        if (::mkdirat(dirfd, candidate.c_str(), 0777) != 0) {
                            if (errno == EEXIST) continue;
                            return sys_error(errno, full_path(candidate_rel), name);
                        }
                        made_.insert(candidate_rel);
                        made_here = true;
                        folder_as_[rel] = candidate_rel;
                        Error as = fail(ErrorCode::WrittenAs);
                        as.path = candidate_rel;
                        stats_.renamed.push_back(note(join_components(comps, i + 1) + "/", as));
                        renamed = std::move(candidate);
                        rel = candidate_rel;
                    }
                    int kept = ::openat(dirfd, renamed.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (kept < 0) return sys_error(errno, full_path(rel), name);
                    walking = File(kept);
                    dirfd = kept;
                    break;
                }
                if (create && attempt < 3) {
                    // A file where a folder must go: a conflict.
                    ArchiveEntry as_folder;
                    as_folder.kind = EntryKind::Dir;
                    as_folder.is_dir = true;
                    auto choice = decide(name, full_path(rel), st, as_folder);
                    if (!choice) return std::move(choice).error();
                    if (*choice != ConflictChoice::Overwrite) {
                        // Kept as it is; the entry is not written.
                        skip_entry_ = true;
                        return fail(ErrorCode::SkippedExisting);
                    }
                    if (sources_.contains(st.st_dev, st.st_ino)) {
                        Error over = entry_failure(ErrorCode::OverwritesArchive, name);
                        over.kind = ErrorKind::Io;
                        return over;
                    }
                    if (::unlinkat(dirfd, comp, 0) != 0 && errno != ENOENT)
                        return sys_error(errno, full_path(rel), name);
                    continue;
                }
            }
            return sys_error(err, full_path(rel), name);
        }
        parent_made = made_here;
    }
    last_folder_ = rel;
    open_folders_[rel] = std::move(walking);
    return dirfd;
}

Result<ConflictChoice> Driver::decide(const std::string& name, const std::string& path,
                                      const struct stat& existing, const ArchiveEntry& incoming) {
    if (all_choice_) return *all_choice_;
    switch (opt_.on_conflict) {
        case ConflictPolicy::Overwrite:
            return ConflictChoice::Overwrite;
        case ConflictPolicy::Skip:
            return ConflictChoice::Skip;
        case ConflictPolicy::Rename:
            return ConflictChoice::Rename;
        case ConflictPolicy::Ask:
            break;
    }
    if (!opt_.ask) return ConflictChoice::Skip;  // nobody to ask: keep what is there
    Conflict c;
    c.entry_name = name;
    c.path = path;
    c.existing.size = static_cast<std::uint64_t>(existing.st_size);
    if (existing.st_mtim.tv_sec >= 0)
        c.existing.modified = static_cast<std::uint64_t>(existing.st_mtim.tv_sec);
    c.incoming.size = incoming.size;
    c.incoming.modified = incoming.modified;
    ConflictAnswer answer = opt_.ask(c);
    if (answer.choice == ConflictChoice::Cancel) return cancelled();
    if (answer.apply_to_all) all_choice_ = answer.choice;
    return answer.choice;
}

// What stands at `rel` (below the destination), links not followed; the
// link's target in *target. ExtractSink::Check answers from what the
// entries so far would have made.
Node Driver::node_at(const std::string& rel, std::string* target) {
    if (check_) {
        if (check_dirs_.count(rel)) return Node::Dir;
        auto link = check_links_.find(rel);
        if (link != check_links_.end()) {
            *target = link->second;
            return Node::Link;
        }
        auto w = written_.find(rel);
        return w == written_.end() ? Node::Missing : w->second.node;
    }
    struct stat st {};
    if (::fstatat(root_.fd(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Node::Missing : Node::File;
    if (S_ISDIR(st.st_mode)) return Node::Dir;
    if (!S_ISLNK(st.st_mode)) return Node::File;
    std::string buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlinkat(root_.fd(), rel.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return Node::File;
    buf.resize(static_cast<std::size_t>(n));
    *target = std::move(buf);
    return Node::Link;
}

// True when a link in the folder `at` (components below the destination)
// pointing at `target` ends inside the destination, with every link already
// in the destination followed as the system would follow it. A chain of
// links that each stay inside may still lead out ("d/up -> .." and then
// "esc -> d/up/.."), so the chain is resolved, not the one link.
//
// What does not exist yet may become a link to anywhere inside by a later
// entry, so ".." after such a name could climb out then: refused. The links
// followed are listed in `followed`: replacing one of them by another link
// later would change where this one leads.
bool Driver::link_stays_inside(const std::vector<std::string>& at, std::string_view target,
                               std::vector<std::string>& followed) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> here(at);
    std::vector<std::string> todo;  // components still to walk, the next one last
    auto push_target = [&todo](std::string_view t) {
        std::vector<std::string> parts = split_components(t);
        // split_components drops "." and empty parts; ".." stays.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
    };
    push_target(target);
    bool settled = true;  // every name so far exists as a folder
    int hops = 0;
    std::string link;
    while (!todo.empty()) {
        std::string comp = std::move(todo.back());
        todo.pop_back();
        if (comp == "..") {
            if (!settled || here.empty()) return false;
            here.pop_back();
            continue;
        }
        here.push_back(std::move(comp));
        if (!settled) continue;
        if (here.size() > kMaxEntryDepth) return false;
        const std::string rel = join_components(here, here.size());
        switch (node_at(rel, &link)) {
            case Node::Dir:
                break;
            case Node::Missing:
            case Node::File:
                settled = false;
                break;
            case Node::Link:
                if (++hops > kMaxLinkHops || link.empty() || link.front() == '/') return false;
                here.pop_back();
                followed.push_back(rel);
                push_target(link);
                break;
        }
    }
    return true;
}

// ExtractSink::Check: the folders above an entry, as writing it would make
// them; a link where a folder goes fails the entry as it would on disk.
Status Driver::note_check_parents(const std::vector<std::string>& comps, std::size_t count) {
    std::string rel = join_components(comps, count);
    // Folders are noted with all their parents: the first one known ends it.
    std::vector<std::string> fresh;
    for (std::size_t n = count; n > 0; --n) {
        if (check_dirs_.count(rel)) break;
        if (check_links_.count(rel)) return unsafe_on_disk(rel);
        fresh.push_back(rel);
        rel.resize(n > 1 ? rel.size() - comps[n - 1].size() - 1 : 0);
    }
    for (std::string& f : fresh) check_dirs_.insert(std::move(f));
    return {};
}

// Removes the part files that processes no longer running left in the
// folder (killed while they wrote there), once per folder and extraction.
// A part file of a running process, or one this process cannot signal, is
// someone's work in progress and stays.
void Driver::sweep_parts(int dirfd, const std::string& folder_rel) {
    if (made_.count(folder_rel) || !swept_.insert(folder_rel).second) return;
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    std::vector<std::string> stale;
    while (dirent* d = ::readdir(dir)) {
        const pid_t pid = part_owner(d->d_name);
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        stale.emplace_back(d->d_name);
    }
    for (const std::string& name : stale) {
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            (void)::unlinkat(dirfd, name.c_str(), 0);
    }
    ::closedir(dir);
}

// The first `count` components as written: the folders kept under another
// name take their entries with them.
void Driver::apply_folder_renames(std::vector<std::string>& comps, std::size_t count) const {
    if (folder_as_.empty()) return;
    std::string rel;
    for (std::size_t n = 0; n < count; ++n) {
        if (n) rel.push_back('/');
        rel += comps[n];
        auto it = folder_as_.find(rel);
        if (it == folder_as_.end()) continue;
        rel = it->second;
        comps[n] = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    }
}

Result<Placed> Driver::place(const ArchiveEntry& e, const std::string& name) {
    auto safe = safe_entry_path("", name);
    if (!safe) return unsafe_name(name);
    std::vector<std::string> comps = split_components(*safe);
    if (comps.empty()) return Placed::Skipped;  // the destination itself
    if (comps.size() > kMaxEntryDepth) {
        // Named by the folders within the bound and the first beyond it, so
        // that a flood of such names costs no more than the bound.
        comps.resize(kMaxEntryDepth + 1);
        return entry_failure(ErrorCode::TooDeep, join_components(comps, comps.size()) + "/…");
    }
    // Handles are let go only here, between entries: none is in use.
    trim_folders();

    const bool is_dir = e.kind == EntryKind::Dir || e.is_dir;
    apply_folder_renames(comps, is_dir ? comps.size() : comps.size() - 1);
    if (is_dir) return make_dir(e, name, comps);
    if (e.kind == EntryKind::Other) {
        stats_.skipped.push_back(note(name, fail(ErrorCode::SpecialFileSkipped)));
        return Placed::Skipped;
    }

    int dirfd = -1;
    if (check_) {
        if (Status ok = note_check_parents(comps, comps.size() - 1); !ok) return ok.error();
    } else {
        skip_entry_ = false;
        auto parent = folder(comps, comps.size() - 1, true, name);
        if (!parent) {
            if (skip_entry_) {
                stats_.skipped.push_back(note(name, fail(ErrorCode::SkippedExisting)));
                return Placed::Skipped;
            }
            return std::move(parent).error();
        }
        dirfd = *parent;
        apply_folder_renames(comps, comps.size() - 1);
    }
    std::string leaf = comps.back();
    std::string rel = join_components(comps, comps.size());
    const std::string folder_rel = join_components(comps, comps.size() - 1);

    // Someone is there already: an earlier entry of this archive, or what
    // was on disk before (only that meets onConflict). In a folder this
    // extraction made, only an earlier entry can be.
    struct stat st {};
    auto earlier = written_.find(rel);
    bool rename = false;
    bool replace = false;  // an earlier entry's file or link of the same stored name goes
    if (earlier != written_.end() || (!check_ && made_.count(rel) != 0) ||
        (check_ && check_dirs_.count(rel) != 0)) {
        // An earlier entry of this archive wrote this name: names that only
        // became equal through normalisation, the name rules or undecodable
        // bytes, or a name stored twice (a reader cannot always tell these
        // apart: libarchive hands out pax names in NFC). Both are kept.
        rename = true;
    } else if (!check_) {
        const bool fresh = comps.size() > 1 && made_.count(folder_rel) != 0;
        const bool exists = !fresh && ::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists) {
            auto choice = decide(name, full_path(rel), st, e);
            if (!choice) return std::move(choice).error();
            switch (*choice) {
                case ConflictChoice::Skip:
                    stats_.skipped.push_back(note(name, fail(ErrorCode::SkippedExisting)));
                    return Placed::Skipped;
                case ConflictChoice::Rename:
                    rename = true;
                    break;
                case ConflictChoice::Overwrite:
                    if (S_ISDIR(st.st_mode))
                        return entry_failure(ErrorCode::FolderInTheWay, name, full_path(rel));
                    if (sources_.contains(st.st_dev, st.st_ino)) {
                        Error over = entry_failure(ErrorCode::OverwritesArchive, name);
                        over.kind = ErrorKind::Io;
                        return over;
                    }
                    replace = true;
                    break;
                case ConflictChoice::Cancel:
                    return cancelled();
            }
        }
    }
    if (replace && !check_ && (e.kind == EntryKind::Symlink || e.kind == EntryKind::Hardlink)) {
        // The link or file itself goes, never what a link points at. A
        // file's data is written beside it and renamed over it at the end,
        // so a failed entry never costs the file that was there. A link that
        // links made by this extraction lead through stays.
        if (followed_.count(rel) == 0 && ::unlinkat(dirfd, leaf.c_str(), 0) != 0 && errno != ENOENT)
            return sys_error(errno, full_path(rel), name);
    }
    if (rename) {
        const std::string base = leaf;
        for (unsigned k = 2;; ++k) {
            std::string candidate = numbered_name(base, k);
            std::string candidate_rel =
                folder_rel.empty() ? candidate : folder_rel + "/" + candidate;
            if (written_.count(candidate_rel) != 0) continue;
            if (check_) {
                if (check_dirs_.count(candidate_rel) || check_links_.count(candidate_rel)) continue;
            } else {
                struct stat other {};
                if (::fstatat(dirfd, candidate.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0) continue;
                // A name too long with its number, say: no number will do.
                if (errno != ENOENT) return sys_error(errno, full_path(candidate_rel), name);
            }
            leaf = std::move(candidate);
            rel = std::move(candidate_rel);
            break;
        }
        Error as = fail(ErrorCode::WrittenAs);
        as.path = rel;
        stats_.renamed.push_back(note(name, std::move(as)));
    }

    report(name, 0);
    last_report_bytes_ = 0;
    if (cancel_.is_set()) return cancelled();
    comps.pop_back();  // now the folder the entry goes in
    Result<Placed> done = Placed::Written;
    Node node = Node::File;
    switch (e.kind) {
        case EntryKind::Symlink:
            node = Node::Link;
            done = make_symlink(e, name, dirfd, leaf, comps, rel, e.target);
            break;
        case EntryKind::Hardlink:
            done = make_hardlink(e, name, dirfd, leaf, comps, rel);
            if (done && check_links_.count(rel)) node = Node::Link;
            if (done && !check_) {
                struct stat made {};
                if (::fstatat(dirfd, leaf.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(made.st_mode))
                    node = Node::Link;
            }
            break;
        default:
            if (check_) {
                done = check_file(e, name);
            } else {
                sweep_parts(dirfd, folder_rel);
                done = write_file(e, name, dirfd, leaf, rel);
            }
            break;
    }
    if (done && *done == Placed::Written) {
        written_[rel] = WrittenPath{e.name, node};
        by_name_[name] = rel;
        if (check_ && node != Node::Link) check_links_.erase(rel);
    }
    return done;
}

Result<Placed> Driver::make_dir(const ArchiveEntry& e, const std::string& name,
                                std::vector<std::string>& comps) {
    std::string rel = join_components(comps, comps.size());
    if (check_) {
        if (Status ok = note_check_parents(comps, comps.size()); !ok) return ok.error();
    } else {
        skip_entry_ = false;
        auto dir = folder(comps, comps.size(), true, name);
        if (!dir) {
            if (skip_entry_) {
                stats_.skipped.push_back(note(name, fail(ErrorCode::SkippedExisting)));
                return Placed::Skipped;
            }
            return std::move(dir).error();
        }
        apply_folder_renames(comps, comps.size());
        rel = join_components(comps, comps.size());
    }
    written_[rel] = WrittenPath{e.name, Node::Dir};
    ++stats_.dirs;
    if (!check_ && (e.modified || e.mode)) dirs_.push_back(DirMeta{rel, comps.size(), e});
    return Placed::Written;
}

// ExtractSink::Check: the entry's data read to its end, nowhere written.
// The reader checks what its format lets it check as the data ends.
Result<Placed> Driver::check_file(const ArchiveEntry& e, const std::string& name) {
    std::uint64_t end = 0;
    for (;;) {
        if (cancel_.is_set()) return cancelled();
        auto block = stream_->read_block();
        if (!block) return std::move(block).error();
        if (block->size == 0) break;
        end = std::max(end, block->offset + block->size);
        report_within(name, end);
    }
    if (e.size > end && !e.sparse) {
        Error short_data = entry_failure(ErrorCode::ShorterThanHeader, name);
        short_data.detail = std::to_string(end) + " / " + std::to_string(e.size);
        return short_data;
    }
    end = std::max(end, e.size);
    ++stats_.files;
    stats_.bytes += end;
    processed_ += end;
    return Placed::Written;
}

Result<Placed> Driver::write_file(const ArchiveEntry& e, const std::string& name, int dirfd,
                                  const std::string& leaf, const std::string& rel) {
    const std::string path = full_path(rel);
    // The data goes to a private name in the same folder and is renamed to the
    // entry's name once whole: a failed, cancelled or interrupted entry never
    // stands under its real name, and never replaces a file that was there.
    // The permission bits are given at creation, where the kernel masks them
    // with the umask: no chmod afterwards.
    const mode_t mode = e.mode ? static_cast<mode_t>(*e.mode & 0777) : 0666;
    std::string part;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        part = part_prefix_ + std::to_string(++part_counter_) + ".part";
        fd = ::openat(dirfd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return sys_error(errno, path, name);
    File out(fd);
    auto drop_partial = [&](Error err) -> Error {
        out.close();
        if (opt_.keep_broken && err.kind != ErrorKind::Cancelled) {
            // Kept as asked, under its own name unless that would replace a file.
            struct stat there {};
            if (::fstatat(dirfd, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 &&
                ::renameat(dirfd, part.c_str(), dirfd, leaf.c_str()) == 0)
                return err;
            // Where the part of the broken entry is kept.
            const std::string kept = parent_path(path) + "/" + part;
            if (err.code == ErrorCode::Unspecified)
                err.message += " (" + kept + ")";
            else if (err.path.empty())
                err.path = kept;
            return err;
        }
        ::unlinkat(dirfd, part.c_str(), 0);
        return err;
    };
    // Space for a big entry is reserved at once (one extent where the file
    // system can); where it cannot (EOPNOTSUPP, EINVAL) the writes allocate.
    if (e.size >= kPreallocateFrom && !e.sparse)
        (void)::fallocate(out.fd(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(e.size));

    auto write_failed = [&](int err) {
        if (disk_unusable(err)) stop_ = true;
        return drop_partial(sys_error(err, path, name));
    };
    // Small blocks that follow each other are gathered into one write.
    std::size_t pending = 0;
    std::uint64_t pending_at = 0;
    std::uint64_t end = 0;
    for (;;) {
        if (cancel_.is_set()) return drop_partial(cancelled());
        auto block = stream_->read_block();
        if (!block) return drop_partial(std::move(block).error());
        if (block->size == 0) break;
        if (pending > 0 && block->offset == pending_at + pending &&
            pending + block->size <= kWriteBuffer) {
            std::memcpy(write_buf_.data() + pending, block->data, block->size);
            pending += block->size;
        } else {
            if (pending > 0) {
                if (int err = pwrite_all(out.fd(), write_buf_.data(), pending, pending_at))
                    return write_failed(err);
                pending = 0;
            }
            // A big block, or one that ends the entry, goes out as it is.
            if (block->size >= kWriteBuffer / 2 || block->offset + block->size >= e.size) {
                if (int err = pwrite_all(out.fd(), block->data, block->size, block->offset))
                    return write_failed(err);
            } else {
                if (write_buf_.size() < kWriteBuffer) write_buf_.resize(kWriteBuffer);
                std::memcpy(write_buf_.data(), block->data, block->size);
                pending = block->size;
                pending_at = block->offset;
            }
        }
        end = std::max(end, block->offset + block->size);
        report_within(name, end);
    }
    if (pending > 0) {
        if (int err = pwrite_all(out.fd(), write_buf_.data(), pending, pending_at))
            return write_failed(err);
    }
    if (e.size > end && !e.sparse) {
        // The data ended before the size its header gives: a cut-off entry
        // whose CRC happened to hold (or whose format has none), never to be
        // made whole with zeros.
        Error short_data = entry_failure(ErrorCode::ShorterThanHeader, name);
        short_data.detail = std::to_string(end) + " / " + std::to_string(e.size);
        return drop_partial(std::move(short_data));
    }
    if (e.size > end) {
        // Data ends in a hole: extend without writing zeros.
        if (::ftruncate(out.fd(), static_cast<off_t>(e.size)) != 0) return write_failed(errno);
        end = e.size;
    }
    if (e.modified) {
        timespec times[2] = {{0, UTIME_OMIT}, mtime_of(e)};
        (void)::futimens(out.fd(), times);
    }
    out.close();
    if (::renameat(dirfd, part.c_str(), dirfd, leaf.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dirfd, part.c_str(), 0);
        return sys_error(err, path, name);
    }
    ++stats_.files;
    stats_.bytes += end;
    processed_ += end;
    return Placed::Written;
}

Result<Placed> Driver::make_symlink(const ArchiveEntry& e, const std::string& name, int dirfd,
                                    const std::string& leaf, const std::vector<std::string>& at,
                                    const std::string& rel, const std::string& target) {
    if (target.empty()) {
        // The reader may only know why once asked for the data.
        auto block = stream_->read_block();
        if (!block) return std::move(block).error();
        return entry_failure(ErrorCode::EmptyLinkTarget, name);
    }
    std::vector<std::string> followed;
    if (followed_.count(rel) || !link_stays_inside(at, target, followed)) {
        stats_.skipped.push_back(note(name, fail(ErrorCode::LinkOutside)));
        return Placed::Skipped;
    }
    if (check_) {
        check_links_[rel] = target;
    } else {
        if (::symlinkat(target.c_str(), dirfd, leaf.c_str()) != 0)
            return sys_error(errno, full_path(rel), name);
        if (e.modified) {
            timespec times[2] = {{0, UTIME_OMIT}, mtime_of(e)};
            (void)::utimensat(dirfd, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }
    for (std::string& f : followed) followed_.insert(std::move(f));
    ++stats_.files;
    return Placed::Written;
}

Result<Placed> Driver::make_hardlink(const ArchiveEntry& e, const std::string& name, int dirfd,
                                     const std::string& leaf, const std::vector<std::string>& at,
                                     const std::string& rel) {
    const std::string target_name = rule_name(e.target);
    auto found = by_name_.find(target_name);
    if (found == by_name_.end()) {
        // Carries its own data.
        if (e.size > 0) return check_ ? check_file(e, name) : write_file(e, name, dirfd, leaf, rel);
        Error missing = entry_failure(ErrorCode::LinkTargetMissing, name);
        missing.path = target_name;
        return missing;
    }
    const std::string from_rel = found->second;
    std::vector<std::string> comps = split_components(from_rel);
    // A hard link to a symbolic link is that link again, in another folder:
    // its target is checked from there.
    std::string link_target;
    const auto from_written = written_.find(from_rel);
    const bool to_link = from_written != written_.end() && from_written->second.node == Node::Link;
    if (to_link && node_at(from_rel, &link_target) == Node::Link) {
        std::vector<std::string> followed;
        if (followed_.count(rel) || !link_stays_inside(at, link_target, followed)) {
            stats_.skipped.push_back(note(name, fail(ErrorCode::LinkOutside)));
            return Placed::Skipped;
        }
        for (std::string& f : followed) followed_.insert(std::move(f));
        if (check_) check_links_[rel] = link_target;
    }
    if (check_) {
        ++stats_.files;
        return Placed::Written;
    }
    auto from_dir = folder(comps, comps.size() - 1, false, name);
    if (!from_dir) return std::move(from_dir).error();
    const std::string& from_leaf = comps.back();
    if (::linkat(*from_dir, from_leaf.c_str(), dirfd, leaf.c_str(), 0) == 0) {
        ++stats_.files;
        return Placed::Written;
    }
    const std::string path = full_path(rel);
    if (to_link) {
        // No link possible here: the symbolic link is made again.
        if (link_target.empty() || ::symlinkat(link_target.c_str(), dirfd, leaf.c_str()) != 0)
            return sys_error(errno, path, name);
        ++stats_.files;
        return Placed::Written;
    }
    // No link possible here (another file system, no permission): a copy.
    int in_fd = ::openat(*from_dir, from_leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in_fd < 0) return sys_error(errno, path, name);
    File in(in_fd);
    int fd =
        ::openat(dirfd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return sys_error(errno, path, name);
    File out(fd);
    std::vector<unsigned char> buf(kCopyBuffer);
    std::uint64_t copied = 0;
    for (;;) {
        ssize_t got = ::read(in.fd(), buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        int err = got < 0 ? errno : 0;
        if (got > 0) err = pwrite_all(out.fd(), buf.data(), static_cast<std::size_t>(got), copied);
        if (err) {
            out.close();
            ::unlinkat(dirfd, leaf.c_str(), 0);
            if (disk_unusable(err)) stop_ = true;
            return sys_error(err, path, name);
        }
        if (got == 0) break;
        copied += static_cast<std::uint64_t>(got);
    }
    struct stat st {};
    if (::fstat(in.fd(), &st) == 0) {
        (void)::fchmod(out.fd(), st.st_mode & 0777);
        timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
        (void)::futimens(out.fd(), times);
    }
    ++stats_.files;
    stats_.bytes += copied;
    return Placed::Written;
}

// Folders' times and modes go last: writing their contents changed their
// times, and a folder without write permission could not have been filled.
void Driver::restore_dirs() {
    std::stable_sort(dirs_.begin(), dirs_.end(),
                     [](const DirMeta& a, const DirMeta& b) { return a.depth > b.depth; });
    for (const DirMeta& d : dirs_) {
        trim_folders();
        auto dir = folder(split_components(d.rel), d.depth, false, std::string());
        if (!dir) continue;
        if (d.facts.mode) (void)::fchmod(*dir, static_cast<mode_t>(*d.facts.mode & 0777 & ~umask_));
        if (d.facts.modified) {
            timespec times[2] = {{0, UTIME_OMIT}, mtime_of(d.facts)};
            (void)::futimens(*dir, times);
        }
    }
}

}  // namespace

Result<TaskStats> extract_entries(ArchiveReader& reader, const ExtractOptions& options,
                                  const ProgressReporter& reporter, const CancelFlag& cancel) {
    Driver driver(options, reporter, cancel);
    return driver.run(reader);
}

}  // namespace sorvik
