/*
 * Extracts chosen archive entries into a per-process private folder under the user's runtime
 * folder or /tmp, finds where each one landed, and for open_entry hands the extracted file to the
 * desktop launcher. The private root is made lazily on first use, after sweeping folders left by
 * this user's dead processes, and each request gets its own numbered subfolder; the root, its
 * serial and their creation share one mutex. open_entry runs either as a task with progress and
 * cancellation, answering its id, or on the runtime, answering the file's path.
 * remove_private_folder deletes the whole root.
 */
#include "core/commands/open_entry.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "core/commands/args.h"
#include "core/commands/core.h"
#include "core/texts/error_texts.h"
#include "engine/common/fs.h"
#include "engine/detect/detect.h"
#include "engine/extract/extract_driver.h"

namespace sorvik {

namespace {

namespace fs = std::filesystem;

// Folder names are this prefix, the owning pid, a dash and mkdtemp's random suffix, which
// sweep_abandoned parses back.
constexpr const char* kFolderPrefix = "sorvik-open-";

std::mutex g_mutex;
std::string g_root;  // guarded by g_mutex
// Numbers the subfolders under the root; it changes only under g_mutex, in fresh_folder.
unsigned g_serial = 0;

std::string temp_base() {
    // XDG_RUNTIME_DIR is used only when it is absolute, a directory and owned by this user;
    // otherwise /tmp.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        struct stat st {};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
            return runtime;
    }
    return "/tmp";
}

// Folders left by copies that ended without cleaning up (killed, crashed):
// "sorvik-open-PID-XXXXXX" whose process is gone and that belong to this user.
void sweep_abandoned(const std::string& base) {
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(base, ec)) {
        const std::string name = item.path().filename().string();
        if (!name.starts_with(kFolderPrefix)) continue;
        const std::string rest = name.substr(std::string_view(kFolderPrefix).size());
        const auto dash = rest.find('-');
        // For "sorvik-open-1234-AbC123", rest is "1234-AbC123" and dash is 4; a name without a
        // dash or with an empty pid is skipped.
        if (dash == std::string::npos || dash == 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(rest.c_str(), &end, 10);
        // strtol must stop exactly at the dash, so "12x4-..." is skipped, and this process's own
        // folder is never swept.
        if (end != rest.c_str() + dash || pid <= 0 || pid == ::getpid()) continue;
        struct stat st {};
        // lstat rather than stat, so a symlink bearing the prefix is never followed or removed;
        // folders of other users are left alone too.
        if (::lstat(item.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::getuid())
            continue;
        // Signal 0 only probes: success or an error such as EPERM means a process with that pid
        // exists, so only ESRCH marks the folder abandoned.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove_all(item.path(), ignored);
    }
}

// A fresh folder for one request, inside the private folder.
Result<std::string> fresh_folder() {
    // Holding the mutex across root creation makes concurrent first requests share one root and
    // keeps serial numbers distinct.
    std::lock_guard lock(g_mutex);
    if (g_root.empty()) {
        const std::string base = temp_base();
        sweep_abandoned(base);
        std::string pattern = base + "/" + kFolderPrefix + std::to_string(::getpid()) + "-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so pattern becomes the real path; a failure is
        // reported against base with the folder-creation code.
        if (!::mkdtemp(pattern.data())) {
            Error e = system_failure(errno, base);
            e.code = ErrorCode::CreateFolderFailed;
            return e;
        }
        g_root = pattern;  // mkdtemp makes it 0700
    }
    // Subfolders are named 1, 2, 3 and so on; mode 0700 keeps them to this user, and mkdir fails
    // on an existing name instead of reusing it.
    const std::string dir = g_root + "/" + std::to_string(++g_serial);
    if (::mkdir(dir.c_str(), 0700) != 0) {
        Error e = system_failure(errno, dir);
        e.code = ErrorCode::CreateFolderFailed;
        return e;
    }
    return dir;
}

// Where an entry landed: its own name under the folder when the name rules
// kept it, otherwise the one item extraction put there.
std::string landed_path(const std::string& dir, const std::string& entry) {
    // Trailing slashes are dropped so a folder entry "docs/" is looked for as dir/docs;
    // symlink_status lets an extracted dangling link still count as landed.
    std::string name = entry;
    while (name.ends_with("/")) name.pop_back();
    std::error_code ec;
    const std::string direct = dir + "/" + name;
    if (!name.empty() && fs::symlink_status(direct, ec).type() != fs::file_type::not_found)
        return direct;
    return {};
}

// Answers the sole item in dir, descending through folders that hold exactly one item; empty when
// dir holds none or several. For dir/a/b/file.txt alone, the answer is dir/a/b/file.txt; if a also
// held c, it stops at dir/a.
std::string only_item(const std::string& dir) {
    std::error_code ec;
    std::string found;
    int count = 0;
    for (const auto& item : fs::directory_iterator(dir, ec)) {
        found = item.path().string();
        ++count;
    }
    if (count != 1) return {};
    // Walk down folders made only as parents of the entry.
    for (;;) {
        std::error_code sec;
        // Anything that is not a real folder, a symlink to one included, ends the descent.
        if (fs::symlink_status(found, sec).type() != fs::file_type::directory) return found;
        std::string inner;
        int n = 0;
        for (const auto& item : fs::directory_iterator(found, sec)) {
            inner = item.path().string();
            ++n;
        }
        if (n != 1) return found;
        found = inner;
    }
}

// A failure for want of the right password, whatever entry it came from, is
// that password failure, so that the page asks for one.
Error password_or(Error error) {
    // The error is rebuilt from its code alone, so every password failure reaches the page in the
    // same form whichever entry raised it.
    if (error.kind == ErrorKind::NeedsPassword) return fail(ErrorCode::NeedsPassword);
    if (error.kind == ErrorKind::WrongPassword) return fail(ErrorCode::WrongPassword);
    return error;
}

}  // namespace

std::string private_folder() {
    std::lock_guard lock(g_mutex);
    return g_root;
}

void remove_private_folder() {
    std::lock_guard lock(g_mutex);
    if (g_root.empty()) return;
    std::error_code ec;
    fs::remove_all(g_root, ec);  // links inside are removed, never followed
    g_root.clear();
}

Result<std::vector<std::string>> extract_to_private_folder(const std::string& archive,
                                                           const std::vector<std::string>& entries,
                                                           const Password& password,
                                                           const CancelFlag& cancel) {
    // Without a reporter, progress is dropped.
    return extract_to_private_folder(archive, entries, password, cancel,
                                     [](const TaskProgress&) {});
}

Result<std::vector<std::string>> extract_to_private_folder(const std::string& archive,
                                                           const std::vector<std::string>& entries,
                                                           const Password& password,
                                                           const CancelFlag& cancel,
                                                           const ProgressReporter& reporter) {
    // An empty selection is refused before the archive is opened or any folder made.
    if (entries.empty()) return fail(ErrorCode::NothingSelected);
    auto reader = open_reader(archive, password);
    // The reader is opened before a folder is made, so a bad archive or password leaves nothing on
    // disk.
    if (!reader) return password_or(std::move(reader).error());
    auto dir = fresh_folder();
    if (!dir) return std::move(dir).error();
    ExtractOptions options;
    options.dest_dir = *dir;
    options.password = password;
    options.selection = Selection(entries);
    auto done = extract_entries(**reader, options, reporter, cancel);
    // put_words puts the engine's failure into the user's words before it is returned.
    put_words(done);
    if (!done) {
        std::error_code ec;
        // A failed extraction removes only its own subfolder; the root stays for later requests.
        fs::remove_all(*dir, ec);
        return password_or(std::move(done).error());
    }

    std::vector<std::string> paths;
    for (const std::string& entry : entries) {
        std::string path = landed_path(*dir, entry);
        // Only with a single entry may the lone extracted item stand in for a name that extraction
        // changed; with several, an unfound name fails the call.
        if (path.empty() && entries.size() == 1) path = only_item(*dir);
        if (path.empty()) return fail(ErrorCode::EntryNotFound).with_entry(entry);
        paths.push_back(std::move(path));
    }
    return paths;
}

void register_open_entry_command(Dispatcher& d, Core& core) {
    d.add("open_entry", [&core](const Json& args, Reply reply) {
        ArgDecoder a("open_entry", args);
        auto path = a.text("path");
        if (!path) return reply(std::move(path).error());
        auto entry = a.text("entry");
        if (!entry) return reply(std::move(entry).error());
        auto password = a.optional_text("password");
        if (!password) return reply(std::move(password).error());
        auto as_task = a.optional_flag("task");
        if (!as_task) return reply(std::move(as_task).error());
        // A missing task flag means the direct form.
        if (as_task->value_or(false)) {
            // As a task: the answer is its id at once; a big entry reports
            // progress and can be cancelled. "task-done" carries the
            // extracted file as stats.outputDir once its program started.
            TaskId id = core.tasks.next_id();
            CancelFlag cancel = core.tasks.register_task(id);
            start_worker(core.runtime, core.events, id, cancel,
                         [&core, path = std::move(*path), entry = std::move(*entry),
                          password = std::move(*password)](const ProgressReporter& reporter,
                                                           const CancelFlag& flag) -> TaskOutcome {
                             auto made =
                                 extract_to_private_folder(path, {entry}, password, flag, reporter);
                             if (!made) return std::move(made).error();
                             // Only one entry was asked for, so the first path is the file; the
                             // launcher does not wait for the program it starts.
                             const std::string file = made->front();
                             auto started = core.launcher->open(file);
                             if (!started) return std::move(started).error();
                             TaskStats stats;
                             stats.files = 1;
                             stats.output_dir = file;
                             return stats;
                         });
            return reply(Json(id));
        }
        core.runtime.spawn([&core, path = std::move(*path), entry = std::move(*entry),
                            password = std::move(*password), reply = std::move(reply)] {
            // The direct form cannot be cancelled: its flag is a fresh one that nothing else
            // holds.
            auto made = extract_to_private_folder(path, {entry}, password, CancelFlag());
            if (!made) return reply(std::move(made).error());
            const std::string file = made->front();
            auto started = core.launcher->open(file);
            if (!started) {
                // Named by the file's name, not by its place in the private folder.
                Error e = std::move(started).error();
                if (e.code == ErrorCode::CannotOpenFile || e.code == ErrorCode::NoApplication)
                    e.path = file_name(file);
                return reply(std::move(e));
            }
            // Success answers the extracted file's full path inside the private folder.
            reply(Json(file));
        });
    });
}

}  // namespace sorvik
