/*
 * Hosts the app's window: a GTK application that shows the built-in page in a WebKit view and
 * connects it to the command dispatcher. run decides whether this start hands its command line to
 * a running copy or becomes that copy. on_startup builds the core, the dispatcher and the event
 * queue, and on_activate creates the window. Page messages go through handle_message to the
 * dispatcher or to native dialogs. Answers return as scripts tagged with page_generation_, so
 * answers meant for a page that has since reloaded are dropped. Events reach the page one batch at
 * a time, and the window's size and place are saved and restored across runs.
 */
#include "host/gtk/desktop_app.h"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "core/texts/error_texts.h"
#include "engine/common/utf8.h"
#include "host/gtk/desktop_gio.h"
#include "host/gtk/file_dialogs.h"
#include "host/gtk/page_resources.h"
#include "host/gtk/theme.h"
#include "shell/app_icon.h"
#include "shell/shell_integration.h"

namespace sorvik::gtkhost {

namespace {

// The drag type that motion and drop check for, and the one on_drag_drop requests.
constexpr const char* kUriListTarget = "text/uri-list";

std::string page_uri_prefix() {
    // The trailing slash means the URI must continue past the origin itself, so another origin
    // that only begins with the same text does not match.
    return std::string(kPageOrigin) + "/";
}

bool is_page_uri(const char* uri) {
    // A null URI never counts as the page.
    return uri && g_str_has_prefix(uri, page_uri_prefix().c_str());
}

// Serves the built-in page files for sorvik://app/...
void on_page_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<PageFile> file;
    // Other URIs of the scheme are answered "not found" without a lookup.
    if (is_page_uri(uri)) file = lookup_page_file(webkit_uri_scheme_request_get_path(request));
    if (!file) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", uri);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    gsize size = g_bytes_get_size(file->data);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(file->data);
    // The memory stream holds its own reference to the bytes, so the reference from the lookup is
    // released here.
    g_bytes_unref(file->data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    std::string type = file->mime;
    // The charset is added to text types, so for example "text/html" becomes "text/html;
    // charset=utf-8".
    if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml")
        type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Every page file is served with the page's content policy and is never cached.
    soup_message_headers_append(headers, "Content-Security-Policy", kPageCsp);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Only the built-in page may be shown; every other navigation is refused and
// no other window is opened (links go through open_url).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Returning FALSE leaves WebKit's default, which loads the page; the built-in page and
        // about:blank are the only targets let through.
        if (is_page_uri(uri) || g_strcmp0(uri, "about:blank") == 0) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other decision types, such as responses, keep WebKit's default handling.
    return FALSE;
}

// The browser's own menu (reload, back, inspect) has no place in the app;
// text fields and selections keep their editing menu.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer) {
    if (webkit_hit_test_result_context_is_editable(hit) ||
        webkit_hit_test_result_context_is_selection(hit))
        return FALSE;
    // Returning TRUE suppresses the menu.
    return TRUE;
}

bool offers_uri_list(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string(kUriListTarget);
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
}

Json position(int x, int y) {
    return Json{{"x", x}, {"y", y}};
}

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string current_dir() {
    char* cwd = g_get_current_dir();
    std::string out = cwd ? cwd : "";
    g_free(cwd);
    return out;
}

// The app's icon drawn from its SVG; null when no SVG loader is installed.
GdkPixbuf* app_icon_pixbuf(int size) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    if (!loader) return nullptr;
    gdk_pixbuf_loader_set_size(loader, size, size);
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(kAppIconSvg.data()),
                                      kAppIconSvg.size(), nullptr);
    // close runs even when the write failed, so the loader is always finished, and ok stays false
    // if either step failed.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The pixbuf belongs to the loader, so it gets its own reference before the loader is
    // released. The caller must unref it.
    if (pixbuf) g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

// Whether a window at (x, y) of this size would show enough of itself on
// one of the monitors to be grabbed.
bool position_is_visible(int x, int y, int width, int height) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
        const int left = std::max(x, area.x);
        const int right = std::min(x + width, area.x + area.width);
        const int top = std::max(y, area.y);
        const int bottom = std::min(y + height, area.y + area.height);
        // The window counts as visible on a monitor when at least 100 by 50 pixels of it overlap
        // that monitor's work area and its top is no more than 10 pixels above the area. Take an
        // area at 0,0 of 1920x1040 and an 800x600 window at x=1850: the overlap is 70 pixels wide,
        // so that monitor fails.
        if (right - left >= 100 && bottom - top >= 50 && y >= area.y - 10) return true;
    }
    return false;
}

// Whether a window of this size fits the work area of some monitor.
bool size_fits_screen(int width, int height) {
    GdkDisplay* display = gdk_display_get_default();
    // With no display the saved size is kept.
    if (!display) return true;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
        if (width <= area.width && height <= area.height) return true;
    }
    // The result is true only when no monitor is reported at all.
    return n == 0;
}

// The web view's automation hook: a WebDriver session drives our own view.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer view) {
    return WEBKIT_WEB_VIEW(view);
}

}  // namespace

[[noreturn]] void fatal_startup_error(const Error& reason) {
    std::string message = error_text(reason);
    std::fprintf(stderr, "%s\n", message.c_str());
    // The reason has already gone to stderr; a dialog is added only when GTK can reach a display.
    if (gtk_init_check(nullptr, nullptr)) {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_CLOSE, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), "Sorvik");
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }
    // _Exit ends the process at once, without running destructors or atexit handlers.
    std::_Exit(1);
}

DesktopApp::DesktopApp(AppOptions options) : options_(std::move(options)) {
    std::vector<std::string> args;
    // argv[0] is skipped. Relative arguments are made absolute against the folder this process was
    // started in.
    if (!options_.argv.empty()) args.assign(options_.argv.begin() + 1, options_.argv.end());
    startup_request_ = parse_command_line(resolve_relative_args(args, current_dir()));
    window_state_path_ = window_state_path(env_text("XDG_STATE_HOME"), g_get_home_dir());
}

bool DesktopApp::hand_over_to_running_copy() {
    return send_launch(app_, options_.argv);
}

int DesktopApp::run() {
    // Without a display this start cannot show a window, but a running copy
    // can still take its request; a plain GApplication finds that out
    // (GTK's own would end the process when it starts up).
    // A start meeting a running copy skips GTK altogether.
    trace_startup("run");
    // This check comes before GTK is initialised, so a start that hands over never opens a
    // display.
    const bool handing_over = copy_is_running();
    bool display = !handing_over && gtk_init_check(nullptr, nullptr);
    trace_startup(handing_over ? "bus-checked" : "gtk-ready");
    if (display)
        app_ = G_APPLICATION(gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS));
    else if (handing_over)
        app_ = new_handover_application();
    else
        app_ = g_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    // A later start's command line arrives through this action and is handled by on_launch_action.
    GSimpleAction* launch =
        g_simple_action_new(kLaunchAction, G_VARIANT_TYPE(kLaunchParameterType));
    g_signal_connect(launch, "activate", G_CALLBACK(on_launch_action), this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(launch));
    g_object_unref(launch);
    // Signal handlers and startup and activate are only needed when this copy will show a window.
    if (display) {
        g_unix_signal_add(SIGTERM, on_quit_signal, this);
        g_unix_signal_add(SIGINT, on_quit_signal, this);
        g_unix_signal_add(SIGHUP, on_quit_signal, this);
        g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
        g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    }

    // Registering finds out whether a copy already runs for this user (and,
    // when none does, starts this one up). With no session bus GIO registers
    // a lone copy, which then simply runs.
    GError* error = nullptr;
    if (!g_application_register(app_, nullptr, &error)) {
        Error reason = fail(ErrorCode::StartupFailed).with_detail(error ? error->message : "");
        g_clear_error(&error);
        fatal_startup_error(reason);
    }
    // The exit status reports whether the running copy took the launch: 0 if it did, 1 if not.
    if (g_application_get_is_remote(app_)) return hand_over_to_running_copy() ? 0 : 1;
    if (handing_over) {
        // The running copy ended in between: this start becomes the copy,
        // begun again with GTK.
        char* self = g_file_read_link("/proc/self/exe", nullptr);
        std::vector<char*> argv;
        for (const std::string& arg : options_.argv) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // execv returns only on failure; then, or when the link cannot be read, startup ends with
        // StartupFailed.
        if (self && !options_.argv.empty()) ::execv(self, argv.data());
        g_free(self);
        fatal_startup_error(fail(ErrorCode::StartupFailed).with_detail("the running copy ended"));
    }
    // This start registered as the only copy but has no display, so it cannot show a window.
    if (!display) fatal_startup_error(fail(ErrorCode::NoDisplay));

    // The command line was parsed above; GApplication gets only the program
    // name so that none of its own options can take over the user's arguments.
    char* argv0[] = {const_cast<char*>(options_.argv.empty() ? "sorvik" : options_.argv[0].c_str()),
                     nullptr};
    return g_application_run(app_, 1, argv0);
}

// The running copy's start-up (once it is known that no other copy runs).
void DesktopApp::on_startup(GApplication*, gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    // The caller's startup_work runs before any part of the core is built.
    if (app->options_.startup_work) app->options_.startup_work();
    // The UI thread is recorded here, so answer_from_any_thread can tell whether it runs on it.
    app->ui_thread_ = std::this_thread::get_id();
    // The queue's notifier only schedules drain_events on the main loop, so events pushed from
    // worker threads are delivered on the UI thread.
    app->events_ = std::make_shared<EventQueue>(
        [app] { g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, drain_events_idle, app, nullptr); });
    app->core_ = std::make_unique<Core>(std::make_shared<QueueEventSink>(app->events_),
                                        app->startup_request_, std::make_shared<GioLauncher>());
    if (auto program = sorvik::own_program_path()) app->core_->program_path = std::move(*program);
    app->dispatcher_ = std::make_unique<Dispatcher>(make_dispatcher(*app->core_));
    // The lambda reads press_ at the time it is called, so DragOut always sees the latest primary
    // press.
    app->drag_out_ = std::make_unique<DragOut>(*app->core_, [app] {
        return DragOut::Press{app->press_.down, app->press_.x_root, app->press_.y_root,
                              app->press_.time};
    });
    // This needs the dispatcher to exist already, which is why it is built first.
    app->drag_out_->register_command(*app->dispatcher_);
    follow_system_color_scheme();
}

void DesktopApp::on_activate(GApplication*, gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    // A second activation brings back the existing window instead of creating another.
    if (app->window_)
        app->present_window();
    else
        app->create_window();
}

// A later start handed over its command line (on the UI thread).
void DesktopApp::on_launch_action(GSimpleAction*, GVariant* parameter, gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    char** argv = nullptr;
    char* cwd = nullptr;
    // The format yields a NULL-terminated string array and a string; both are freed below.
    g_variant_get(parameter, "(^aay^ay)", &argv, &cwd);
    // The window comes forward even when the handed-over arguments do not parse.
    app->present_window();
    // The other copy's own path is dropped; its relative paths are made
    // absolute against the folder it was started in, not this copy's.
    std::vector<std::string> args;
    for (char** a = argv; a && *a; ++a)
        if (a != argv) args.emplace_back(*a);
    const std::string their_cwd = cwd ? cwd : "";
    g_strfreev(argv);
    g_free(cwd);
    // When parsing fails, nothing is sent to the page.
    if (auto request = parse_command_line(resolve_relative_args(args, their_cwd)))
        app->emit(kLaunchActionEvent, request->to_json());
}

void DesktopApp::present_window() {
    if (!window_) return;
    // Deiconify and show come before present, so a minimised or hidden window returns too.
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

WebKitWebView* DesktopApp::create_web_view() {
    // An ephemeral context keeps no data on disk between runs.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, kPageScheme, on_page_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = bridge_script();
    // Injected into the top frame at document start, the bridge exists before any page script
    // runs.
    WebKitUserScript* bridge =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    g_signal_connect(content, "script-message-received::sorvik", G_CALLBACK(on_script_message),
                     this);
    // The handler name must match the signal detail "sorvik" connected above.
    webkit_user_content_manager_register_script_message_handler(content, "sorvik");

    // New windows, developer tools and navigation gestures are turned off. Console output goes to
    // stdout only under automation.
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "javascript-can-open-windows-automatically", FALSE, "enable-developer-extras", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout",
        options_.automation ? TRUE : FALSE, nullptr);

    if (options_.automation) webkit_web_context_set_automation_allowed(context, TRUE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
        settings, "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    if (options_.automation) {
        g_signal_connect(
            context, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer web_view) {
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "sorvik");
                webkit_application_info_set_version(info, 0, 4, 0);
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                // The session's request for a view returns this same view, so WebDriver drives the
                // app's own page.
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(on_automation_create_web_view), web_view);
            }),
            view);
    }
    g_object_unref(context);  // the view keeps it

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                         // After a crash the start page loads again; its commit raises
                         // page_generation_, so answers for the crashed page are dropped.
                         webkit_web_view_load_uri(v, kPageStartUri);
                     }),
                     nullptr);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), this);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
    return view;
}

void DesktopApp::create_window() {
    GtkWidget* window = gtk_application_window_new(GTK_APPLICATION(app_));
    window_ = GTK_WINDOW(window);
    gtk_widget_set_name(window, "main");
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
    gtk_window_set_title(window_, kWindowTitle);
    GdkGeometry geometry{};
    geometry.min_width = kWindowMinWidth;
    geometry.min_height = kWindowMinHeight;
    // The minimum size is enforced by the window manager through the geometry hints.
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    // Falls back to the named icon when no SVG loader is installed.
    if (GdkPixbuf* icon = app_icon_pixbuf(128)) {
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    } else {
        gtk_window_set_icon_name(window_, kAppIconName);
    }
    // Size and position are set before the window is shown, so it first appears in its restored
    // place.
    restore_window_state();
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);

    view_ = create_web_view();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, kPageStartUri);
    gtk_widget_show_all(window);
    trace_startup("window-shown");
    gtk_window_present(window_);
    // The view takes the focus, so keystrokes reach the page at once.
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void DesktopApp::on_destroy(GtkWidget*, gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    // A pending delayed save is removed and replaced by an immediate save, so the state is written
    // once, before the view and window pointers are cleared.
    if (app->save_timer_) g_source_remove(app->save_timer_);
    app->save_timer_ = 0;
    app->save_window_state_now();
    // With view_ and window_ null, later answers, event batches and presents do nothing.
    app->view_ = nullptr;
    app->window_ = nullptr;
    app->events_->close();
}

// ---- window size and position ---------------------------------------------

// Opens at the saved size and place; the first time (or when the saved place
// is off every monitor) at the default size, centred.
void DesktopApp::restore_window_state() {
    auto saved = load_window_state(window_state_path_, kWindowMinWidth, kWindowMinHeight);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    // Saved at another scale (GDK_SCALE, a HiDPI monitor): the same physical
    // size here. A size that no longer fits the screen, or falls below the
    // minimum, is not restored.
    if (saved) saved = scaled_window_state(*saved, scale);
    if (saved && !size_fits_screen(saved->width, saved->height)) saved.reset();
    if (saved && (saved->width < kWindowMinWidth || saved->height < kWindowMinHeight))
        saved.reset();
    window_state_.scale = scale;
    window_state_.width = saved ? saved->width : kWindowWidth;
    window_state_.height = saved ? saved->height : kWindowHeight;
    gtk_window_set_default_size(window_, window_state_.width, window_state_.height);
    // x and y are optionals, so a saved 0 still counts as a position; only a missing one leads to
    // centring.
    if (saved && saved->x && saved->y &&
        position_is_visible(*saved->x, *saved->y, saved->width, saved->height)) {
        window_state_.x = saved->x;
        window_state_.y = saved->y;
        gtk_window_move(window_, *saved->x, *saved->y);
    } else {
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
    // Maximizing after the size is set means an unmaximize goes back to the restored normal size.
    if (saved && saved->maximized) gtk_window_maximize(window_);
}

gboolean DesktopApp::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    // The size and place to come back to are those of the normal window.
    if (!app->window_ || app->window_state_.maximized) return FALSE;
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(app->window_, &width, &height);
    gtk_window_get_position(app->window_, &x, &y);
    app->window_state_.width = width;
    app->window_state_.height = height;
    app->window_state_.scale = gtk_widget_get_scale_factor(GTK_WIDGET(app->window_));
    app->window_state_.x = x;
    app->window_state_.y = y;
    app->window_state_known_ = true;
    // Saved shortly after the window settles, so that a copy ended without
    // closing its window (killed, logged out) still comes back as it was.
    if (app->save_timer_) g_source_remove(app->save_timer_);
    // Each configure replaces the previous timer, so moving or resizing the window writes the
    // state once, 700 ms after the last event.
    app->save_timer_ = g_timeout_add(
        700,
        +[](gpointer data) -> gboolean {
            auto* owner = static_cast<DesktopApp*>(data);
            // save_timer_ is cleared before saving, so on_destroy never removes a source that has
            // already finished.
            owner->save_timer_ = 0;
            owner->save_window_state_now();
            return G_SOURCE_REMOVE;
        },
        app);
    return FALSE;
}

gboolean DesktopApp::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    // Fullscreen counts as maximized, so on_configure does not record the fullscreen size as the
    // normal one.
    app->window_state_.maximized =
        (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
    return FALSE;
}

void DesktopApp::save_window_state_now() {
    // Nothing is written before the first configure has recorded real values; a failed write is
    // only reported on stderr.
    if (!window_state_known_) return;
    if (!save_window_state(window_state_path_, window_state_))
        std::fprintf(stderr, "sorvik: could not save the window size in %s\n",
                     window_state_path_.c_str());
}

// Ended by the session or from a terminal: the window's state is kept and
// the app ends like a closed window, removing what it took out of archives.
gboolean DesktopApp::on_quit_signal(gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    app->save_window_state_now();
    // Clearing the flag stops the window's destruction during quit from saving again.
    app->window_state_known_ = false;
    g_application_quit(app->app_);
    // Keeping the source means a repeated signal is handled the same way.
    return G_SOURCE_CONTINUE;
}

// ---- page bridge ----------------------------------------------------------

void DesktopApp::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                   gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    // Messages count only while the view shows the built-in page; any other content is ignored.
    if (!app->view_ || !is_page_uri(webkit_web_view_get_uri(app->view_))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only string messages are read. A null text becomes empty, which fails to parse and gets no
    // answer.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    app->handle_message(text ? std::string_view(text) : std::string_view());
    g_free(text);
}

void DesktopApp::handle_message(std::string_view text) {
    BridgeMessage m = parse_bridge_message(text);
    // The generation is captured on arrival, so an answer that comes after a reload is dropped.
    std::uint64_t generation = page_generation_;
    switch (m.kind) {
        case MessageKind::DragWindow:
            begin_window_move();
            return;
        case MessageKind::Invalid:
            // An Invalid message without a serial cannot be matched to a request, so nothing is
            // sent back.
            if (m.serial) answer(generation, *m.serial, false, Json(m.error));
            return;
        case MessageKind::Invoke: {
            // parse_bridge_message yields Invoke only with a serial, so this dereference always
            // has a value.
            std::uint64_t serial = *m.serial;
            try {
                if (dispatcher_->streamed(m.cmd)) {
                    // A large answer's text goes into the script as it is
                    // written, on the thread that answers.
                    dispatcher_->call_streamed(
                        m.cmd, m.args, [this, generation, serial](StreamedAnswer result) {
                            if (!result.ok())
                                return answer_from_any_thread(generation, serial,
                                                              std::move(result).error());
                            run_script_from_any_thread(generation,
                                                       resolve_script_text(serial, *result));
                        });
                    return;
                }
                dispatcher_->call(m.cmd, m.args, [this, generation, serial](Answer result) {
                    answer_from_any_thread(generation, serial, std::move(result));
                });
            } catch (const std::exception& e) {
                // An exception thrown while the call is being started becomes a rejection carrying
                // the exception's text.
                answer(generation, serial, false, Json(std::string(e.what())));
            }
            return;
        }
        case MessageKind::OpenDialog:
        case MessageKind::SaveDialog: {
            std::uint64_t serial = *m.serial;
            auto done = [this, generation, serial](Json chosen) {
                // A dialog always settles the request as fulfilled, with whatever Json the dialog
                // reports.
                answer(generation, serial, true, chosen);
            };
            if (m.kind == MessageKind::OpenDialog)
                show_open_dialog(window_, m.dialog, done);
            else
                show_save_dialog(window_, m.dialog, done);
            return;
        }
    }
}

void DesktopApp::answer(std::uint64_t generation, std::uint64_t serial, bool ok,
                        const Json& value) {
    // An answer is dropped when there is no view or the page has reloaded since the request.
    if (!view_ || generation != page_generation_) return;
    std::string script = resolve_script(serial, ok, value);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Answers given during the call (on the UI thread) go out at once, so a task's
// identifier reaches the page before any of the task's events; answers from
// the runtime's threads are carried over to the UI thread.
void DesktopApp::answer_from_any_thread(std::uint64_t generation, std::uint64_t serial,
                                        Answer result) {
    // The script is built on the calling thread; only running it needs the UI thread.
    std::string script = result.ok() ? resolve_script(serial, true, std::move(result).value())
                                     : reject_script(serial, result.error());
    if (std::this_thread::get_id() == ui_thread_) {
        if (view_ && generation == page_generation_)
            webkit_web_view_evaluate_javascript(view_, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        return;
    }
    run_script_from_any_thread(generation, std::move(script));
}

void DesktopApp::run_script_from_any_thread(std::uint64_t generation, std::string script) {
    struct Pending {
        DesktopApp* app;
        std::uint64_t generation;
        std::string script;
    };
    // The callback takes no captures, so it converts to a plain function pointer for GLib.
    auto run = +[](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        DesktopApp* app = p->app;
        // The generation is checked again when the script runs, because the page may have reloaded
        // while it waited.
        if (app->view_ && p->generation == app->page_generation_)
            webkit_web_view_evaluate_javascript(app->view_, p->script.c_str(),
                                                static_cast<gssize>(p->script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
    };
    // g_main_context_invoke runs it at once on the UI thread, later otherwise.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT, run, new Pending{this, generation, std::move(script)},
        +[](gpointer data) { delete static_cast<Pending*>(data); });
}

void DesktopApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        trace_startup("page-committed");
        // Commit is the point where the new document replaces the old, so every answer tagged with
        // an older generation is dropped from here on.
        ++static_cast<DesktopApp*>(self)->page_generation_;
    }
    if (event == WEBKIT_LOAD_FINISHED) trace_startup("page-loaded");
}

// ---- events ---------------------------------------------------------------

void DesktopApp::emit(const char* name, Json payload) {
    // The queue's notifier set in on_startup schedules the drain, so emit can be called from any
    // thread.
    events_->push(name, std::move(payload));
}

gboolean DesktopApp::drain_events_idle(gpointer self) {
    static_cast<DesktopApp*>(self)->drain_events();
    return G_SOURCE_REMOVE;
}

// One batch at a time: while the page is still running the previous one, new
// events wait in the queue (where surplus progress reports are dropped).
void DesktopApp::drain_events() {
    if (batch_in_flight_) return;
    std::vector<PageEvent> batch = events_->take();
    // When there is no view, the taken events are dropped rather than put back.
    if (batch.empty() || !view_) return;
    std::string script = emit_script(batch);
    // The first-entries trace is recorded at most once.
    if (!first_entries_sent_) {
        for (const PageEvent& e : batch)
            if (e.name == "archive-entries") first_entries_sent_ = true;
        if (first_entries_sent_) trace_startup("first-entries");
    }
    // The flag is set before evaluating, so drains triggered meanwhile return at once until
    // on_batch_done clears it.
    batch_in_flight_ = true;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, on_batch_done, this);
}

void DesktopApp::on_batch_done(GObject* view, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    g_clear_error(&error);  // a page that could not take the batch loses it
    auto* app = static_cast<DesktopApp*>(self);
    // Clearing the flag and draining again sends anything queued during the batch as the next
    // batch.
    app->batch_in_flight_ = false;
    app->drain_events();
}

// ---- window moves ---------------------------------------------------------

gboolean DesktopApp::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    // Only a primary single press is recorded, not a double or triple click. Root coordinates and
    // the event time are what a move drag needs.
    if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS)
        app->press_ = {true, event->x_root, event->y_root, event->time};
    // FALSE lets the web view handle the click as usual.
    return FALSE;
}

gboolean DesktopApp::on_button_release(GtkWidget*, GdkEventButton* event, gpointer self) {
    // After the release, a late drag-window message does nothing.
    if (event->button == GDK_BUTTON_PRIMARY) static_cast<DesktopApp*>(self)->press_.down = false;
    return FALSE;
}

void DesktopApp::begin_window_move() {
    // A move starts only while the press that the page reacted to is still held.
    if (!window_ || !press_.down) return;
    press_.down = false;  // the window manager takes the pointer from here
    gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, static_cast<gint>(press_.x_root),
                               static_cast<gint>(press_.y_root), press_.time);
}

// ---- file drops -----------------------------------------------------------
// Drags that carry files are reported to the page; any other drag (text
// inside the page) is left to the web view.

gboolean DesktopApp::on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                                    gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    // Returning FALSE leaves drags without files to the web view's own handling.
    if (!offers_uri_list(context)) return FALSE;
    // Motion after a leave means the drag came back in, so the pending leave report is cancelled.
    if (app->leave_idle_) {
        g_source_remove(app->leave_idle_);
        app->leave_idle_ = 0;
    }
    if (!app->drag_inside_) {
        app->drag_inside_ = true;
        // drag-enter is sent once per entry, with empty paths, because the files are only read on
        // drop.
        app->emit("drag-enter", Json{{"paths", Json::array()}, {"position", position(x, y)}});
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

// GTK sends a leave right before a drop as well; the leave is only reported
// when no drop follows it.
void DesktopApp::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    // At most one deferred leave is pending at a time.
    if (!app->drag_inside_ || app->leave_idle_) return;
    app->leave_idle_ = g_idle_add(on_drag_leave_idle, app);
}

gboolean DesktopApp::on_drag_leave_idle(gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    app->leave_idle_ = 0;
    // dropping_ is set by on_drag_drop, which runs between the leave and this idle, so a drop
    // suppresses the leave.
    if (app->drag_inside_ && !app->dropping_) {
        app->drag_inside_ = false;
        app->emit("drag-leave", Json{{"paths", Json::array()}});
    }
    return G_SOURCE_REMOVE;
}

gboolean DesktopApp::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                  guint time, gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    if (!offers_uri_list(context)) return FALSE;
    // The position is kept here because the data-received handler ignores its own coordinates.
    app->dropping_ = true;
    app->drop_x_ = x;
    app->drop_y_ = y;
    // The URI list arrives later in on_drag_data_received.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriListTarget), time);
    return TRUE;
}

void DesktopApp::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                       GtkSelectionData* data, guint, guint time, gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    // Only data requested by on_drag_drop is handled; anything else stays with the web view.
    if (!app->dropping_) return;
    // Stopping emission keeps the web view from also acting on the dropped files.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> uris;
    char** list = gtk_selection_data_get_uris(data);
    for (char** u = list; u && *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
    std::vector<std::string> paths = paths_from_uris(uris);
    app->dropping_ = false;
    app->drag_inside_ = false;
    // The drop is reported as successful only when some paths were found. With none, the page gets
    // a drag-leave instead of an empty drop.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (!paths.empty())
        app->emit("drag-drop",
                  Json{{"paths", paths}, {"position", position(app->drop_x_, app->drop_y_)}});
    else
        app->emit("drag-leave", Json{{"paths", Json::array()}});
}

}  // namespace sorvik::gtkhost
