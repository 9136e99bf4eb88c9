// path_info {path} -> {"isDir": bool, "size": number, "files": number}
//
// What an item of the compress list is: a folder with the total size and
// count of the regular files below it, or a file with its size. The answer
// is a hint for the list, read the way the compressor reads sources: links
// are never followed (a link counts as neither a folder nor a file, and a
// link inside a folder is not entered), so the figure matches what packing
// the item reads.
//
// Walking a large folder takes long, so walks never run on the caller's
// thread (the window's UI thread calls commands directly). They run one at a
// time on one worker, in the order asked: a drop of many folders does not
// start as many threads fighting over the same disk.
#include <fts.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/commands/args.h"
#include "core/commands/core.h"
#include "engine/common/fs.h"

namespace sorvik {

namespace {

struct PathInfo {
    bool is_dir = false;
    std::uint64_t size = 0;
    std::uint64_t files = 0;
};

// Sums the regular files below a folder. Folders that cannot be read are
// skipped: the figure is what can be packed.
PathInfo walk_folder(const std::string& path) {
    PathInfo info;
    info.is_dir = true;
    char* roots[] = {const_cast<char*>(path.c_str()), nullptr};
    FTS* fts = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    if (!fts) return info;
    while (FTSENT* e = ::fts_read(fts)) {
        if (e->fts_info == FTS_F && e->fts_statp) {
            info.size += static_cast<std::uint64_t>(e->fts_statp->st_size);
            ++info.files;
        }
    }
    ::fts_close(fts);
    return info;
}

Result<PathInfo> path_info(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return fail(ErrorCode::NotFound).with_path(file_name(path));
        return system_failure(err, file_name(path));
    }
    if (S_ISDIR(st.st_mode)) return walk_folder(path);
    PathInfo info;
    if (S_ISREG(st.st_mode)) {
        info.size = static_cast<std::uint64_t>(st.st_size);
        info.files = 1;
    }
    return info;
}

struct Request {
    std::string path;
    Reply reply;
};

// The walks waiting, and whether the worker is draining them.
struct WalkQueue {
    std::mutex mutex;
    std::deque<Request> waiting;
    bool draining = false;
};

void drain(const std::shared_ptr<WalkQueue>& queue) {
    for (;;) {
        Request request;
        {
            std::lock_guard lock(queue->mutex);
            if (queue->waiting.empty()) {
                queue->draining = false;
                return;
            }
            request = std::move(queue->waiting.front());
            queue->waiting.pop_front();
        }
        auto info = path_info(request.path);
        if (!info) {
            request.reply(std::move(info).error());
            continue;
        }
        request.reply(Json{{"isDir", info->is_dir}, {"size", info->size}, {"files", info->files}});
    }
}

}  // namespace

void register_path_info_command(Dispatcher& d, Core& core) {
    auto queue = std::make_shared<WalkQueue>();
    d.add("path_info", [&core, queue](const Json& args, Reply reply) {
        ArgDecoder a("path_info", args);
        auto path = a.text("path");
        if (!path) return reply(std::move(path).error());
        bool start = false;
        {
            std::lock_guard lock(queue->mutex);
            queue->waiting.push_back(Request{std::move(*path), std::move(reply)});
            start = !queue->draining;
            queue->draining = true;
        }
        if (start) core.runtime.spawn([queue] { drain(queue); });
    });
}

}  // namespace sorvik
