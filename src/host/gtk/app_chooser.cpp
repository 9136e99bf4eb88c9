/*
 * Runs GTK's application chooser on the main loop for a worker thread, and blocks that thread
 * until the user answers. choose_application_and_open puts a ChooserJob on its own stack. It has
 * show_chooser open the dialog on the default main context and then waits on the job's promise.
 * on_chooser_response starts the chosen program on the file, destroys the dialog and fulfils the
 * promise.
 */
#include "host/gtk/app_chooser.h"

#include <gtk/gtk.h>

#include <future>

#include "core/texts/error_texts.h"

namespace sorvik::gtkhost {

namespace {

struct ChooserJob {
    std::string path;
    std::promise<Status> done;
};

void on_chooser_response(GtkDialog* dialog, int response, gpointer data) {
    auto* job = static_cast<ChooserJob*>(data);
    // Any response other than OK ends as Cancelled, and so does OK when no application is
    // selected.
    Status outcome = fail(ErrorCode::Cancelled);
    if (response == GTK_RESPONSE_OK) {
        GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog));
        if (app) {
            GFile* file = g_file_new_for_path(job->path.c_str());
            GList files{file, nullptr, nullptr};
            GError* error = nullptr;
            if (g_app_info_launch(app, &files, nullptr, &error)) {
                outcome = {};
            } else {
                Error e = fail(ErrorCode::NoApplication).with_path(job->path);
                if (error) e.detail = error->message;
                outcome = std::move(e);
            }
            g_clear_error(&error);
            g_object_unref(file);
            g_object_unref(app);
        }
    }
    // Setting the promise must be the last use of the job, because the waiting caller then returns
    // and its stack, which holds the job, goes away.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    job->done.set_value(std::move(outcome));
}

gboolean show_chooser(gpointer data) {
    auto* job = static_cast<ChooserJob*>(data);
    GtkWindow* parent = nullptr;
    if (GApplication* app = g_application_get_default(); app && GTK_IS_APPLICATION(app))
        parent = gtk_application_get_active_window(GTK_APPLICATION(app));
    GFile* file = g_file_new_for_path(job->path.c_str());
    GtkWidget* dialog = gtk_app_chooser_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        file);
    g_object_unref(file);
    const bool english = ui_language() == Language::English;
    gtk_window_set_title(GTK_WINDOW(dialog), english ? "Open with" : "选择应用程序");
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), job);
    gtk_widget_show(dialog);
    // Removing the source makes the dialog open exactly once for each call.
    return G_SOURCE_REMOVE;
}

}  // namespace

Status choose_application_and_open(const std::string& path) {
    if (g_main_context_is_owner(g_main_context_default()))
        return fail(ErrorCode::NoApplication).with_path(path);
    ChooserJob job{path, {}};
    auto answer = job.done.get_future();
    g_main_context_invoke(nullptr, show_chooser, &job);
    return answer.get();
}

}  // namespace sorvik::gtkhost
