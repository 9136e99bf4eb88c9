// sorvik: the program people start. It links GIO only, so that a start
// meeting a running copy hands its command line over and exits without
// loading GTK and WebKitGTK (most of a start's time); any other start
// becomes the window, `sorvik-window` from the same folder, with the same
// arguments.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/gtk/handover.h"

namespace {

std::string own_folder() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(n));
            const auto slash = path.rfind('/');
            return slash == std::string::npos ? std::string() : path.substr(0, slash);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sorvik::gtkhost;
    trace_startup("run");
    if (copy_is_running()) {
        GApplication* app = new_handover_application();
        GError* error = nullptr;
        // A copy that ended in between leaves this start to become the window.
        if (g_application_register(app, nullptr, &error) && g_application_get_is_remote(app)) {
            trace_startup("bus-checked");
            const bool sent = send_launch(app, std::vector<std::string>(argv, argv + argc));
            return sent ? 0 : 1;
        }
        g_clear_error(&error);
        g_object_unref(app);
    }
    const std::string window = own_folder() + "/sorvik-window";
    ::execv(window.c_str(), argv);
    std::fprintf(stderr, "sorvik: %s: %s\n", window.c_str(), std::strerror(errno));
    return 127;
}
