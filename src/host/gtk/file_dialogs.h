// Native open and save dialogs for the page, modal to the main window.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "core/tasks/json.h"
#include "host/gtk/bridge_protocol.h"

namespace sorvik::gtkhost {

// Called once on the UI thread: null when cancelled, a path, or (open with
// `multiple`) an array of paths.
using DialogDone = std::function<void(Json)>;

// Shows the dialog and returns at once; `done` runs when the user answers.
void show_open_dialog(GtkWindow* parent, const DialogOptions& options, DialogDone done);
void show_save_dialog(GtkWindow* parent, const DialogOptions& options, DialogDone done);

}  // namespace sorvik::gtkhost
