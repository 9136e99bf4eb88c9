// Dragging entries out of the window onto a file manager: the page asks for
// it with the command start_drag {path, entries, password?} while the primary
// button is held; the host starts a native drag offering text/uri-list and
// extracts the entries into the private folder meanwhile. When a file manager
// takes the drop, it receives the extracted files' URIs and copies them where
// they were dropped. The command's answer comes when the drag ends:
// {"dropped": true|false}, or the extraction's error.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/commands/core.h"

namespace sorvik::gtkhost {

class DragOut {
public:
    // `button_down` tells whether the primary button is held now, and where
    // and when it was pressed.
    struct Press {
        bool down = false;
        double x_root = 0, y_root = 0;
        guint32 time = 0;
    };
    using PressQuery = std::function<Press()>;

    DragOut(Core& core, PressQuery press);
    ~DragOut();
    DragOut(const DragOut&) = delete;
    DragOut& operator=(const DragOut&) = delete;

    // Registers start_drag (its handler runs on the UI thread).
    void register_command(Dispatcher& d);

private:
    void start(const Json& args, Reply reply);
    void finish(Answer answer);
    static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                            gpointer self);
    static void on_drag_end(GtkWidget*, GdkDragContext*, gpointer self);
    static gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer self);

    Core& core_;
    PressQuery press_;
    GtkWidget* source_ = nullptr;  // an invisible widget owning the drags
    // The drag under way.
    bool active_ = false;
    bool delivered_ = false;
    Reply reply_;
    std::shared_future<Result<std::vector<std::string>>> extracted_;
};

}  // namespace sorvik::gtkhost
