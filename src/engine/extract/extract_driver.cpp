#include "engine/extract/extract_driver.h"

#include <fcntl.h>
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
constexpr std::size_t kFailedNamesShown = 3;
constexpr std::size_t kCopyBuffer = 256 * 1024;
// Small blocks of one file are gathered into writes of up to this size;
// blocks of at least half of it go out as they are.
constexpr std::size_t kWriteBuffer = 1u << 20;
// Folder handles kept open, by path below the destination.
constexpr std::size_t kOpenFolders = 128;

constexpr const char* kMakeDirPrefix = "创建目录失败: ";
constexpr const char* kMakeFilePrefix = "创建文件失败: ";
constexpr const char* kWritePrefix = "写入文件失败: ";
constexpr const char* kDataShorterThanHeader = "数据不完整,比文件头所记的大小短 (字节): ";
constexpr const char* kFolderInTheWay = "已有同名文件夹,不能用文件替换: ";
constexpr const char* kLinkOutside = "链接指向解压目录之外,未创建";
constexpr const char* kNotCreated = "设备或管道文件,未创建";
constexpr const char* kSkippedExisting = "已存在,已跳过";
constexpr const char* kWrittenAs = "已另存为 ";
constexpr const char* kNoLinkTarget = "硬链接的目标未解压: ";
constexpr const char* kEmptyLinkTarget = "链接目标为空";

std::string with_errno(std::string_view prefix, std::string_view path, int err) {
    std::string text(prefix);
    text.append(path);
    text.append(": ");
    text.append(system_error_text(err));
    return text;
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

// True when a link in the folder `depth` levels below the destination,
// pointing at `target`, stays inside the destination.
bool link_stays_inside(std::size_t depth, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        std::string_view comp = target.substr(start, end - start);
        if (comp == "..") {
            if (depth == 0) return false;
            --depth;
        } else if (!comp.empty() && comp != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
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

struct WrittenPath {
    std::string stored;  // the stored name of the entry that wrote it
    bool is_dir = false;
};

struct DirMeta {
    std::vector<std::string> comps;
    ArchiveEntry facts;  // modified, mode
};

class Driver {
public:
    Driver(const ExtractOptions& options, const ProgressReporter& reporter,
           const CancelFlag& cancel)
        : opt_(options), reporter_(reporter), cancel_(cancel), umask_(process_umask()) {
        stats_.output_dir = options.dest_dir;
    }

    Result<TaskStats> run(ArchiveReader& reader);

private:
    Error finish_error(Error e) {
        e.stats = std::make_shared<TaskStats>(stats_);
        return e;
    }
    Error entry_error(std::string reason, ErrorKind kind) {
        return Error{stream_->failure_text(std::move(reason)), kind};
    }

    void plan_totals(ArchiveReader& reader);
    Result<Placed> place(const ArchiveEntry& e, const std::string& name);
    Result<int> folder(const std::vector<std::string>& comps, std::size_t count, bool create,
                       const std::string& name);
    Result<ConflictChoice> decide(const std::string& name, const std::string& path,
                                  const struct stat& existing, const ArchiveEntry& incoming);
    Result<Placed> make_dir(const ArchiveEntry& e, const std::string& name,
                            const std::vector<std::string>& comps);
    Result<Placed> write_file(const ArchiveEntry& e, const std::string& name, int dirfd,
                              const std::string& leaf, const std::string& rel);
    Result<Placed> make_symlink(const ArchiveEntry& e, const std::string& name, int dirfd,
                                const std::string& leaf, std::size_t depth);
    Result<Placed> make_hardlink(const ArchiveEntry& e, const std::string& name, int dirfd,
                                 const std::string& leaf, const std::string& rel);
    void restore_dirs();
    void report(const std::string& name, std::uint64_t within);
    void report_within(const std::string& name, std::uint64_t within);
    std::string full_path(std::string_view rel) const { return join_path(opt_.dest_dir, rel); }

    const ExtractOptions& opt_;
    const ProgressReporter& reporter_;
    const CancelFlag& cancel_;
    mode_t umask_;
    EntryStream* stream_ = nullptr;
    File root_;
    TaskStats stats_;
    SourceFiles sources_;
    std::optional<ConflictChoice> all_choice_;
    std::unordered_map<std::string, WrittenPath> written_;  // path below dest -> who wrote it
    std::unordered_map<std::string, std::string> by_name_;  // entry name -> its path below dest
    std::vector<DirMeta> dirs_;
    // Open folders by path below the destination (bounded), and the folders
    // this extraction made: nothing stood in them before it.
    std::unordered_map<std::string, File> open_folders_;
    std::unordered_set<std::string> made_;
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

Result<TaskStats> Driver::run(ArchiveReader& reader) {
    if (auto made = create_directories(opt_.dest_dir); !made)
        return finish_error(
            Error{with_errno(kMakeDirPrefix, opt_.dest_dir, ENOTDIR), ErrorKind::Io});
    {
        // The destination itself may be a link: the user chose it.
        int fd = ::open(opt_.dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return finish_error(
                Error{with_errno(kMakeDirPrefix, opt_.dest_dir, errno), ErrorKind::Io});
        root_ = File(fd);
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
            // so far say what happened; a new reason is added to them.
            if (err.message != stats_.failed.back().reason)
                stats_.failed.push_back(EntryNote{"", err.message});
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
            stats_.failed.push_back(EntryNote{name, err.message});
            if (stop_) break;
        }
    }
    restore_dirs();
    if (stats_.failed.empty()) return stats_;

    const auto& f = stats_.failed;
    std::string text;
    auto describe = [](const EntryNote& n) {
        return n.entry.empty() ? n.reason : n.entry + ": " + n.reason;
    };
    if (f.size() == 1) {
        text = describe(f.front());
    } else {
        text = std::to_string(f.size()) + " 个条目失败: " + describe(f.front());
        std::string more;
        for (std::size_t i = 1; i < f.size() && i <= kFailedNamesShown; ++i) {
            if (f[i].entry.empty()) continue;
            more += more.empty() ? "; 另有 " : "、";
            more += f[i].entry;
        }
        if (!more.empty() && f.size() > kFailedNamesShown + 1) more += " 等";
        text += more;
    }
    return finish_error(Error{std::move(text), first_failure.kind});
}

// The handle of the folder made of the first `count` components (created
// when asked), reached one component at a time from the destination, never
// through a link. Handles stay open for the next entries: many files in
// one folder cost no lookup of the folders above it. A folder swapped for
// a link afterwards is not followed either: the handle is the folder
// itself, wherever it now is.
Result<int> Driver::folder(const std::vector<std::string>& comps, std::size_t count, bool create,
                           const std::string& name) {
    // The deepest folder on the way that is open already.
    std::size_t have = count;
    int dirfd = root_.fd();
    for (; have > 0; --have) {
        auto it = open_folders_.find(join_components(comps, have));
        if (it != open_folders_.end()) {
            dirfd = it->second.fd();
            break;
        }
    }
    for (std::size_t i = have; i < count; ++i) {
        const char* comp = comps[i].c_str();
        const std::string rel = join_components(comps, i + 1);
        // In a folder this extraction made, a new folder is made straight
        // away rather than looked for first.
        if (create && i > 0 && made_.count(rel) == 0 &&
            made_.count(join_components(comps, i)) != 0 && ::mkdirat(dirfd, comp, 0777) == 0)
            made_.insert(rel);
        for (int attempt = 0;; ++attempt) {
            int fd = ::openat(dirfd, comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                dirfd = fd;
                open_folders_[rel] = File(fd);
                break;
            }
            const int err = errno;
            if (err == ENOENT && create && attempt < 3) {
                if (::mkdirat(dirfd, comp, 0777) == 0) {
                    made_.insert(rel);
                } else if (errno != EEXIST) {
                    return entry_error(with_errno(kMakeDirPrefix, full_path(rel), errno),
                                       ErrorKind::Io);
                }
                continue;
            }
            struct stat st {};
            if ((err == ELOOP || err == ENOTDIR) &&
                ::fstatat(dirfd, comp, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode))
                    return entry_error(kIllegalEntryPathPrefix + full_path(rel),
                                       ErrorKind::UnsafeName);
                if (S_ISDIR(st.st_mode)) {
                    // A folder now, not a moment ago: something swaps it
                    // with a link or a file. Tried again; refused as an
                    // unsafe path if it keeps changing.
                    if (attempt < 3) continue;
                    return entry_error(kIllegalEntryPathPrefix + full_path(rel),
                                       ErrorKind::UnsafeName);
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
                        return Error{kSkippedExisting, ErrorKind::Other};
                    }
                    if (sources_.contains(st.st_dev, st.st_ino))
                        return entry_error(overwrites_archive_text(name), ErrorKind::Io);
                    if (::unlinkat(dirfd, comp, 0) != 0 && errno != ENOENT)
                        return entry_error(with_errno(kMakeDirPrefix, full_path(rel), errno),
                                           ErrorKind::Io);
                    continue;
                }
            }
            return entry_error(with_errno(kMakeDirPrefix, full_path(rel), err), ErrorKind::Io);
        }
    }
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

Result<Placed> Driver::place(const ArchiveEntry& e, const std::string& name) {
    auto safe = safe_entry_path("", name);
    if (!safe) return entry_error(safe.message(), ErrorKind::UnsafeName);
    std::vector<std::string> comps = split_components(*safe);
    if (comps.empty()) return Placed::Skipped;  // the destination itself
    // Handles are let go only here, between entries: none is in use.
    if (open_folders_.size() > kOpenFolders) open_folders_.clear();

    if (e.kind == EntryKind::Dir || e.is_dir) return make_dir(e, name, comps);
    if (e.kind == EntryKind::Other) {
        stats_.skipped.push_back(EntryNote{name, kNotCreated});
        return Placed::Skipped;
    }

    skip_entry_ = false;
    auto parent = folder(comps, comps.size() - 1, true, name);
    if (!parent) {
        if (skip_entry_) {
            stats_.skipped.push_back(EntryNote{name, kSkippedExisting});
            return Placed::Skipped;
        }
        return std::move(parent).error();
    }
    const int dirfd = *parent;
    std::string leaf = comps.back();
    std::string rel = *safe;
    if (rel != join_components(comps, comps.size())) rel = join_components(comps, comps.size());

    // Someone is there already: this archive (an earlier entry) or the disk.
    // In a folder this extraction made, only an earlier entry can be.
    struct stat st {};
    auto earlier = written_.find(rel);
    const bool fresh = earlier == written_.end() && comps.size() > 1 &&
                       made_.count(join_components(comps, comps.size() - 1)) != 0;
    const bool exists = !fresh && ::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool rename = false;
    if (exists && earlier != written_.end() && !earlier->second.is_dir &&
        earlier->second.stored != e.name) {
        // Two names that only became equal through normalisation or the name
        // rules: both are kept.
        rename = true;
    } else if (exists) {
        auto choice = decide(name, full_path(rel), st, e);
        if (!choice) return std::move(choice).error();
        switch (*choice) {
            case ConflictChoice::Skip:
                stats_.skipped.push_back(EntryNote{name, kSkippedExisting});
                return Placed::Skipped;
            case ConflictChoice::Rename:
                rename = true;
                break;
            case ConflictChoice::Overwrite:
                if (S_ISDIR(st.st_mode))
                    return entry_error(kFolderInTheWay + full_path(rel), ErrorKind::Io);
                if (sources_.contains(st.st_dev, st.st_ino))
                    return entry_error(overwrites_archive_text(name), ErrorKind::Io);
                // The link or file itself goes, never what a link points at. A
                // file's data is written beside it and renamed over it at the
                // end, so a failed entry never costs the file that was there.
                if (e.kind == EntryKind::Symlink || e.kind == EntryKind::Hardlink) {
                    if (::unlinkat(dirfd, leaf.c_str(), 0) != 0 && errno != ENOENT)
                        return entry_error(with_errno(kMakeFilePrefix, full_path(rel), errno),
                                           ErrorKind::Io);
                }
                break;
            case ConflictChoice::Cancel:
                return cancelled();
        }
    }
    if (rename) {
        const std::string base = leaf;
        const std::string folder = join_components(comps, comps.size() - 1);
        for (unsigned k = 2;; ++k) {
            std::string candidate = numbered_name(base, k);
            std::string candidate_rel = folder.empty() ? candidate : folder + "/" + candidate;
            struct stat other {};
            if (written_.count(candidate_rel) == 0 &&
                ::fstatat(dirfd, candidate.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == ENOENT) {
                leaf = std::move(candidate);
                rel = std::move(candidate_rel);
                break;
            }
        }
        stats_.renamed.push_back(EntryNote{name, kWrittenAs + rel});
    }

    report(name, 0);
    last_report_bytes_ = 0;
    if (cancel_.is_set()) return cancelled();
    Result<Placed> done = Placed::Written;
    switch (e.kind) {
        case EntryKind::Symlink:
            done = make_symlink(e, name, dirfd, leaf, comps.size() - 1);
            break;
        case EntryKind::Hardlink:
            done = make_hardlink(e, name, dirfd, leaf, rel);
            break;
        default:
            done = write_file(e, name, dirfd, leaf, rel);
            break;
    }
    if (done && *done == Placed::Written) {
        written_[rel] = WrittenPath{e.name, false};
        by_name_[name] = rel;
    }
    return done;
}

Result<Placed> Driver::make_dir(const ArchiveEntry& e, const std::string& name,
                                const std::vector<std::string>& comps) {
    skip_entry_ = false;
    auto dir = folder(comps, comps.size(), true, name);
    if (!dir) {
        if (skip_entry_) {
            stats_.skipped.push_back(EntryNote{name, kSkippedExisting});
            return Placed::Skipped;
        }
        return std::move(dir).error();
    }
    const std::string rel = join_components(comps, comps.size());
    written_[rel] = WrittenPath{e.name, true};
    ++stats_.dirs;
    if (e.modified || e.mode) dirs_.push_back(DirMeta{comps, e});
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
    if (fd < 0) return entry_error(with_errno(kMakeFilePrefix, path, errno), ErrorKind::Io);
    File out(fd);
    auto drop_partial = [&](Error err) -> Error {
        out.close();
        if (opt_.keep_broken && err.kind != ErrorKind::Cancelled) {
            // Kept as asked, under its own name unless that would replace a file.
            struct stat there {};
            if (::fstatat(dirfd, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 &&
                ::renameat(dirfd, part.c_str(), dirfd, leaf.c_str()) == 0)
                return err;
            err.message += " (" + parent_path(path) + "/" + part + ")";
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
        return drop_partial(entry_error(
            kWritePrefix + name + " (" + parent_path(path) + "): " + system_error_text(err),
            ErrorKind::Io));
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
        return drop_partial(entry_error(name + ": " + kDataShorterThanHeader + std::to_string(end) +
                                            " / " + std::to_string(e.size),
                                        ErrorKind::Damaged));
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
        return entry_error(with_errno(kMakeFilePrefix, path, err), ErrorKind::Io);
    }
    ++stats_.files;
    stats_.bytes += end;
    processed_ += end;
    return Placed::Written;
}

Result<Placed> Driver::make_symlink(const ArchiveEntry& e, const std::string& name, int dirfd,
                                    const std::string& leaf, std::size_t depth) {
    std::string target = e.target;
    if (target.empty()) {
        // The reader may only know why once asked for the data.
        auto block = stream_->read_block();
        if (!block) return std::move(block).error();
        return Error{kEmptyLinkTarget, ErrorKind::Damaged};
    }
    if (!link_stays_inside(depth, target)) {
        stats_.skipped.push_back(EntryNote{name, kLinkOutside});
        return Placed::Skipped;
    }
    if (::symlinkat(target.c_str(), dirfd, leaf.c_str()) != 0)
        return entry_error(with_errno(kMakeFilePrefix, full_path(leaf), errno), ErrorKind::Io);
    if (e.modified) {
        timespec times[2] = {{0, UTIME_OMIT}, mtime_of(e)};
        (void)::utimensat(dirfd, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    ++stats_.files;
    return Placed::Written;
}

Result<Placed> Driver::make_hardlink(const ArchiveEntry& e, const std::string& name, int dirfd,
                                     const std::string& leaf, const std::string& rel) {
    const std::string target_name = rule_name(e.target);
    auto found = by_name_.find(target_name);
    if (found == by_name_.end()) {
        if (e.size > 0) return write_file(e, name, dirfd, leaf, rel);  // carries its own data
        return Error{kNoLinkTarget + target_name, ErrorKind::Damaged};
    }
    std::vector<std::string> comps = split_components(found->second);
    auto from_dir = folder(comps, comps.size() - 1, false, name);
    if (!from_dir) return std::move(from_dir).error();
    const std::string& from_leaf = comps.back();
    if (::linkat(*from_dir, from_leaf.c_str(), dirfd, leaf.c_str(), 0) == 0) {
        ++stats_.files;
        return Placed::Written;
    }
    // No link possible here (another file system, no permission): a copy.
    const std::string path = full_path(rel);
    int in_fd = ::openat(*from_dir, from_leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in_fd < 0) return entry_error(with_errno(kMakeFilePrefix, path, errno), ErrorKind::Io);
    File in(in_fd);
    int fd =
        ::openat(dirfd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return entry_error(with_errno(kMakeFilePrefix, path, errno), ErrorKind::Io);
    File out(fd);
    std::vector<unsigned char> buf(kCopyBuffer);
    std::uint64_t copied = 0;
    for (;;) {
        auto got = in.read(buf.data(), buf.size());
        Status put =
            got ? (*got ? out.write_all(buf.data(), *got) : Status{}) : Status{got.error()};
        if (!put) {
            out.close();
            ::unlinkat(dirfd, leaf.c_str(), 0);
            return entry_error(
                kWritePrefix + name + " (" + parent_path(path) + "): " + put.message(),
                ErrorKind::Io);
        }
        if (*got == 0) break;
        copied += *got;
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
    std::stable_sort(dirs_.begin(), dirs_.end(), [](const DirMeta& a, const DirMeta& b) {
        return a.comps.size() > b.comps.size();
    });
    for (const DirMeta& d : dirs_) {
        auto dir = folder(d.comps, d.comps.size(), false, std::string());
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
