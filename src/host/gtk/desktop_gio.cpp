#include "host/gtk/desktop_gio.h"

#include <gio/gio.h>

#include "engine/common/utf8.h"
#include "host/gtk/app_chooser.h"

namespace sorvik::gtkhost {

Status GioLauncher::open(const std::string& target) {
    std::string uri = uri_for_target(target);
    if (uri.empty()) return fail(ErrorCode::PathNotAbsolute);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    const bool no_handler = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
    // GIO's own words ("No application is registered ...") only as detail.
    Error e = fail(no_handler ? ErrorCode::NoApplication : ErrorCode::CannotOpenFile)
                  .with_path(target)
                  .with_detail(error ? to_valid_utf8(error->message) : "");
    g_clear_error(&error);
    // A file of a type nothing is registered for: the user picks a program,
    // as file managers offer.
    if (no_handler && uri.starts_with("file:")) {
        auto chosen = choose_application_and_open(target);
        if (chosen || chosen.kind() == ErrorKind::Cancelled) return chosen;
    }
    return e;
}

}  // namespace sorvik::gtkhost

namespace sorvik::gtkhost {

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const std::string& uri : uris) {
        char* host = nullptr;
        char* name = g_filename_from_uri(uri.c_str(), &host, nullptr);
        // A file on another machine has no local path.
        bool local = !host || g_ascii_strcasecmp(host, "localhost") == 0 ||
                     g_strcmp0(host, g_get_host_name()) == 0;
        g_free(host);
        if (!name) continue;
        std::string path = name;
        g_free(name);
        if (!local) continue;
        if (!g_path_is_absolute(path.c_str())) continue;
        paths.push_back(is_valid_utf8(path) ? path : to_valid_utf8(path));
    }
    return paths;
}

}  // namespace sorvik::gtkhost
