/*
 * DragOut lets the page drag archive entries out to other programs. On "start_drag" it starts
 * extracting the chosen entries to a private folder on the runtime, and at the same time begins a
 * GTK drag from a hidden source widget at the position where the pointer was pressed. When a drop
 * target asks for data, on_data_get waits on the shared result and hands over the files' URIs. On
 * drag-end, the held reply is settled with whether the data was delivered. Only one drag runs at a
 * time, guarded by active_, and finish settles the reply at most once.
 */
#include "host/gtk/drag_out.h"

#include <chrono>

#include "core/commands/args.h"
#include "core/commands/desktop_launcher.h"
#include "core/commands/open_entry.h"

namespace sorvik::gtkhost {

namespace {
constexpr const char* kUriList = "text/uri-list";
}  // namespace

// The invisible widget's floating reference is sunk so that the destructor's unref owns it. It is
// realized so that gtk_drag_begin has a window to drag from.
DragOut::DragOut(Core& core, PressQuery press) : core_(core), press_(std::move(press)) {
    source_ = gtk_invisible_new();
    g_object_ref_sink(source_);
    gtk_widget_realize(source_);
    g_signal_connect(source_, "drag-data-get", G_CALLBACK(on_data_get), this);
    g_signal_connect(source_, "drag-end", G_CALLBACK(on_drag_end), this);
    g_signal_connect(source_, "drag-failed", G_CALLBACK(on_drag_failed), this);
}

DragOut::~DragOut() {
    // Handlers are disconnected first, so a late signal cannot reach a destroyed DragOut.
    g_signal_handlers_disconnect_by_data(source_, this);
    gtk_widget_destroy(source_);
    g_object_unref(source_);
}

void DragOut::register_command(Dispatcher& d) {
    d.add("start_drag", [this](const Json& args, Reply reply) { start(args, std::move(reply)); });
}

void DragOut::start(const Json& args, Reply reply) {
    ArgDecoder a("start_drag", args);
    auto path = a.text("path");
    if (!path) return reply(std::move(path).error());
    auto entries = a.optional_text_list("entries");
    if (!entries) return reply(std::move(entries).error());
    auto password = a.optional_text("password");
    if (!password) return reply(std::move(password).error());
    // A missing or empty entry list fails only after all arguments decode, so argument errors are
    // reported first.
    if (!*entries || (*entries)->empty()) return reply(fail(ErrorCode::NothingSelected));
    if (active_) return reply(fail(ErrorCode::DragBusy));
    const Press press = press_();
    // The drag needs the button still held; if it was released before the command arrived, the
    // answer is DragEnded.
    if (!press.down) return reply(fail(ErrorCode::DragEnded));

    // Extraction starts now and runs while the pointer travels; the drop
    // waits for it.
    auto promise = std::make_shared<std::promise<Result<std::vector<std::string>>>>();
    // The future is shared so that on_data_get and on_drag_end can each read the same result.
    extracted_ = promise->get_future().share();
    // The task captures copies of the path, the list and the password, so it does not depend on
    // args outliving this call.
    core_.runtime.spawn([promise, path = *path, list = **entries, password = *password] {
        promise->set_value(extract_to_private_folder(path, list, password, CancelFlag()));
    });

    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(targets, gdk_atom_intern_static_string(kUriList), 0, 0);
    GdkDragContext* context = gtk_drag_begin_with_coordinates(
        source_, targets, GDK_ACTION_COPY, GDK_BUTTON_PRIMARY, nullptr,
        static_cast<int>(press.x_root), static_cast<int>(press.y_root));
    gtk_target_list_unref(targets);
    if (!context) {
        extracted_.wait();  // nothing is left running on its own
        return reply(fail(ErrorCode::DragFailed));
    }
    gtk_drag_set_icon_name(context, "text-x-generic", 0, 0);
    active_ = true;
    delivered_ = false;
    reply_ = std::move(reply);
}

void DragOut::finish(Answer answer) {
    if (!active_) return;
    active_ = false;
    // The reply is moved out before it is called, so a nested finish sees no active drag and does
    // nothing.
    Reply reply = std::move(reply_);
    reply_ = nullptr;
    if (reply) reply(std::move(answer));
}

// The drop target asks for the data: wait for the extraction, then hand over
// the files' URIs.
void DragOut::on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                          gpointer self) {
    auto* drag = static_cast<DragOut*>(self);
    if (!drag->extracted_.valid()) return;
    const auto& result = drag->extracted_.get();
    // A failed extraction sets no data, so delivered_ stays false and drag-end reports the error.
    if (!result) return;
    std::vector<std::string> uris;
    for (const std::string& p : *result) uris.push_back(uri_for_target(p));
    std::vector<char*> list;
    // gtk_selection_data_set_uris wants a null-terminated array; the pointers point into uris,
    // which lives for the call.
    for (std::string& u : uris) list.push_back(u.data());
    list.push_back(nullptr);
    if (gtk_selection_data_set_uris(data, list.data())) drag->delivered_ = true;
}

void DragOut::on_drag_end(GtkWidget*, GdkDragContext*, gpointer self) {
    auto* drag = static_cast<DragOut*>(self);
    if (!drag->active_) return;
    // A drag given up before its files were ready leaves them to finish in
    // the background (the private folder goes with the app).
    if (drag->extracted_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return drag->finish(Json{{"dropped", false}});
    const auto& result = drag->extracted_.get();
    if (!result) return drag->finish(result.error());
    drag->finish(Json{{"dropped", drag->delivered_}});
}

gboolean DragOut::on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
    // Returning TRUE claims the failure as handled.
    return TRUE;  // no snap-back animation; drag-end follows
}

}  // namespace sorvik::gtkhost
