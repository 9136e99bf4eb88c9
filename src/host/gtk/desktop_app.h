// The desktop app on GTK 3 and WebKitGTK: one main window showing the
// built-in page, the page bridge (commands, events, dialogs, file drops,
// window moves), and the single-instance hand-over of later starts.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/commands/core.h"
#include "host/gtk/bridge_protocol.h"
#include "host/gtk/drag_out.h"
#include "host/gtk/event_queue.h"
#include "host/gtk/handover.h"
#include "host/gtk/window_state.h"

namespace sorvik::gtkhost {

inline constexpr const char* kWindowTitle = "Sorvik 索维克";
inline constexpr int kWindowWidth = 900;
inline constexpr int kWindowHeight = 600;
inline constexpr int kWindowMinWidth = 560;
inline constexpr int kWindowMinHeight = 400;

struct AppOptions {
    // The process's own command line, program path first.
    std::vector<std::string> argv;
    // Lets a WebDriver session drive the page (end-to-end tests only).
    bool automation = false;
    // Runs once this process is known to be the running copy, before the
    // window exists; must not block.
    std::function<void()> startup_work;
};

class DesktopApp {
public:
    explicit DesktopApp(AppOptions options);
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    // Runs the program and answers its exit code. A later start hands its
    // command line to the running copy and answers 0 without a window.
    int run();

private:
    // Start-up.
    static void on_startup(GApplication* app, gpointer self);
    static void on_activate(GApplication* app, gpointer self);
    static void on_launch_action(GSimpleAction* action, GVariant* parameter, gpointer self);
    bool hand_over_to_running_copy();
    void create_window();
    WebKitWebView* create_web_view();
    void present_window();

    // Page bridge.
    static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                  gpointer self);
    void handle_message(std::string_view text);
    void answer(std::uint64_t generation, std::uint64_t serial, bool ok, const Json& value);
    void answer_from_any_thread(std::uint64_t generation, std::uint64_t serial, Answer result);
    // Runs a script for the page of `generation` on the UI thread.
    void run_script_from_any_thread(std::uint64_t generation, std::string script);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

    // Events.
    void drain_events();
    static gboolean drain_events_idle(gpointer self);
    static void on_batch_done(GObject* view, GAsyncResult* result, gpointer self);
    void emit(const char* name, Json payload);

    // Window moves and file drops.
    void begin_window_move();
    static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                   guint time, gpointer self);
    static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time,
                              gpointer self);
    static gboolean on_drag_leave_idle(gpointer self);
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 guint time, gpointer self);
    static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                      GtkSelectionData* data, guint info, guint time,
                                      gpointer self);

    static void on_destroy(GtkWidget* widget, gpointer self);

    // Window size and position, kept for the next start.
    void restore_window_state();
    void save_window_state_now();
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
    static gboolean on_quit_signal(gpointer self);

    AppOptions options_;
    std::optional<LaunchRequest> startup_request_;
    GApplication* app_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;

    std::shared_ptr<EventQueue> events_;
    std::unique_ptr<Core> core_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<DragOut> drag_out_;
    std::thread::id ui_thread_;

    // Bumped when a new document is committed; answers for an older
    // document are dropped instead of settling the new one's requests.
    std::uint64_t page_generation_ = 0;
    bool batch_in_flight_ = false;
    bool first_entries_sent_ = false;  // for the start-up trace

    struct Press {
        bool down = false;
        double x_root = 0, y_root = 0;
        guint32 time = 0;
    } press_;

    std::string window_state_path_;
    WindowState window_state_;
    bool window_state_known_ = false;
    guint save_timer_ = 0;

    bool drag_inside_ = false;
    bool dropping_ = false;
    guint leave_idle_ = 0;
    int drop_x_ = 0, drop_y_ = 0;
};

// Shows the catalogue's words for the failure (on stderr, and in a dialog
// when a display can be opened) and ends the process.
[[noreturn]] void fatal_startup_error(const Error& reason);

}  // namespace sorvik::gtkhost
