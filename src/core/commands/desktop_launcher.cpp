/*
 * Turns targets into URIs and hands them to the desktop. XdgOpenLauncher::open spawns xdg-open
 * with the URI and reaps the child on a detached thread. reveal asks the session bus's file
 * manager to select the item, and opens its parent folder when that call fails. checked_web_url
 * vets a link before open_url uses it. uri_for_target is the step both openers go through, so only
 * http(s) links and absolute paths, as URIs, ever reach a handler.
 */
#include "core/commands/desktop_launcher.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "engine/common/fs.h"

// Passed to posix_spawnp so that xdg-open inherits this process's environment.
extern char** environ;

namespace sorvik {

namespace {

// Milliseconds the ShowItems call may take before it counts as failed and reveal falls back to
// opening the folder.
constexpr int kFileManagerTimeoutMs = 5000;

// For "/home/u/a.zip" this answers "/home/u"; GLib's string is copied, then freed.
std::string parent_folder(const std::string& path) {
    char* dir = g_path_get_dirname(path.c_str());
    std::string out = dir ? dir : "/";
    g_free(dir);
    return out;
}

// Catches bytes at or below 0x20 (space and C0 controls) and 0x7f; reading them as unsigned means
// UTF-8 bytes above 0x7f are never caught.
bool has_space_or_control(const std::string& text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

std::string uri_for_target(const std::string& target) {
    if (target.starts_with("https://") || target.starts_with("http://")) return target;
    // A relative path gives an empty string, which both openers turn into PathNotAbsolute.
    if (!g_path_is_absolute(target.c_str())) return {};
    char* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

Status show_items_in_file_manager(const std::vector<std::string>& uris) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // Each failure carries GLib's message as its detail when there is one, and the GError is freed
    // before returning.
    if (!bus) {
        Error e = fail(ErrorCode::FileManagerFailed).with_detail(error ? error->message : "");
        g_clear_error(&error);
        return e;
    }
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const std::string& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
    // ShowItems takes the array of URIs and a startup id, passed empty here; the bus reference is
    // released whatever the call's outcome.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &list, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        Error e = fail(ErrorCode::FileManagerFailed).with_detail(error ? error->message : "");
        g_clear_error(&error);
        return e;
    }
    g_variant_unref(reply);
    return {};
}

Status DesktopLauncher::reveal(const std::string& path) {
    std::string uri = uri_for_target(path);
    // Only file: URIs can be shown in a folder, so an http(s) link is refused here just like a
    // relative path.
    if (uri.empty() || !uri.starts_with("file:")) return fail(ErrorCode::PathNotAbsolute);
    // Any failure of the file manager call is dropped and the parent folder is opened instead, so
    // the item itself is never launched.
    if (show_items_in_file_manager({uri})) return {};
    return open(parent_folder(path));
}

Status XdgOpenLauncher::open(const std::string& target) {
    std::string uri = uri_for_target(target);
    // A leading '-' would let xdg-open read the argument as an option.
    if (uri.empty() || uri.front() == '-') return fail(ErrorCode::PathNotAbsolute);
    char program[] = "xdg-open";
    char* argv[] = {program, uri.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH and runs the program without a shell, so the URI stays a single
    // argument; rc is an errno value, not -1.
    int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
    if (rc != 0)
        return fail(ErrorCode::CannotOpenFile)
            .with_path(target)
            .with_detail("xdg-open: " + system_error_text(rc));
    // The child is waited for on its own detached thread, so it is reaped while open returns at
    // once.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return {};
}

Result<std::string> checked_web_url(const std::string& url) {
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return fail(ErrorCode::UrlNotAllowed);
    if (has_space_or_control(url) ||
        !g_utf8_validate(url.data(), static_cast<gssize>(url.size()), nullptr))
        return fail(ErrorCode::BadUrl);
    GError* error = nullptr;
    // G_URI_FLAGS_ENCODED leaves percent escapes as written, so the text answered keeps the link's
    // own escaping.
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, &error);
    g_clear_error(&error);
    if (!parsed) return fail(ErrorCode::BadUrl);
    const char* host = g_uri_get_host(parsed);
    const char* scheme = g_uri_get_scheme(parsed);
    bool web = scheme && (g_strcmp0(scheme, "http") == 0 || g_strcmp0(scheme, "https") == 0);
    bool has_host = host && *host;
    char* text = g_uri_to_string(parsed);
    std::string out = text ? text : "";
    g_free(text);
    g_uri_unref(parsed);
    // The GUri is already freed; these checks use only the copied flags and text.
    if (!web) return fail(ErrorCode::UrlNotAllowed);
    if (!has_host || out.empty()) return fail(ErrorCode::BadUrl);
    return out;
}

}  // namespace sorvik
