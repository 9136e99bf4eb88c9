#include "core/commands/desktop_launcher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "engine/common/fs.h"

extern char** environ;

namespace sorvik {

Status XdgOpenLauncher::open(const std::string& target) {
    char program[] = "xdg-open";
    std::string arg = target;
    char* argv[] = {program, arg.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
    if (rc != 0) return fail(system_error_text(rc));
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return {};
}

}  // namespace sorvik
