// The page's files, compiled into the program as a GResource and served to
// the web view under the app's own URI scheme; nothing is read from disk.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

namespace sorvik::gtkhost {

inline constexpr const char* kPageScheme = "sorvik";
inline constexpr const char* kPageOrigin = "sorvik://app";
inline constexpr const char* kPageStartUri = "sorvik://app/index.html";

struct PageFile {
    GBytes* data = nullptr;  // owned by the caller (g_bytes_unref)
    std::string mime;
};

// The built-in file for a request path ("/", "/index.html", "/app.js", ...).
std::optional<PageFile> lookup_page_file(std::string_view uri_path);

// The script that defines window.sorvik in the page.
std::string bridge_script();

// The content type served for a file name, by its extension.
std::string mime_for(std::string_view name);

// Content-Security-Policy of the served page: its own files and inline
// code only, no network.
inline constexpr const char* kPageCsp =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:; "
    "connect-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; "
    "form-action 'none'";

}  // namespace sorvik::gtkhost
