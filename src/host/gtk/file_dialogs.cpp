/*
 * Shows GtkFileChooserNative open and save dialogs without blocking. The public functions build
 * the dialog, add filters and the default place, then run_dialog makes it modal, attaches a
 * heap-allocated DialogRun to the "response" signal and shows it. on_response turns the chosen
 * names into UTF-8 JSON, releases the dialog and the DialogRun, and only then calls the stored
 * callback.
 */
#include "host/gtk/file_dialogs.h"

#include <string>

#include "engine/common/utf8.h"

namespace sorvik::gtkhost {

namespace {

// Lives from run_dialog until on_response deletes it; holds the only reference to the dialog taken
// at creation.
struct DialogRun {
    GtkFileChooserNative* dialog = nullptr;
    bool multiple = false;
    DialogDone done;
};

// A null name becomes an empty string; names that are not valid UTF-8 go through to_valid_utf8 so
// that they can be placed in JSON.
std::string path_text(const char* filename) {
    std::string path = filename ? filename : "";
    return is_valid_utf8(path) ? path : to_valid_utf8(path);
}

// One GtkFileFilter per option filter, in the given order.
void add_filters(GtkFileChooser* chooser, const DialogOptions& options) {
    for (const FileFilter& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        bool any = false;
        for (const std::string& ext : f.extensions) {
            std::string pattern = extension_pattern(ext);
            if (pattern.empty()) continue;
            gtk_file_filter_add_pattern(filter, pattern.c_str());
            any = true;
        }
        // When the extension list is empty or every extension yields an empty pattern, the filter
        // matches every file rather than none.
        if (!any) gtk_file_filter_add_pattern(filter, "*");
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

void on_response(GtkNativeDialog* native, int response, gpointer data) {
    auto* run = static_cast<DialogRun*>(data);
    Json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        if (run->multiple) {
            result = Json::array();
            // The list and each string it holds belong to the caller, so both are freed here.
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            for (GSList* it = names; it; it = it->next) {
                result.push_back(path_text(static_cast<const char*>(it->data)));
                g_free(it->data);
            }
            g_slist_free(names);
            // An accepted dialog that returned no names answers null, the same value as a cancel.
            if (result.empty()) result = nullptr;
        } else {
            char* name = gtk_file_chooser_get_filename(chooser);
            if (name) result = path_text(name);
            g_free(name);
        }
    }
    // The callback is moved out first because run is deleted before it runs; it is called last,
    // after the dialog's reference is dropped.
    DialogDone done = std::move(run->done);
    g_object_unref(run->dialog);
    delete run;
    done(std::move(result));
}

void run_dialog(GtkFileChooserNative* dialog, bool multiple, DialogDone done) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Ownership of the dialog's reference passes to run and is released in on_response.
    auto* run = new DialogRun{dialog, multiple, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void show_open_dialog(GtkWindow* parent, const DialogOptions& options, DialogDone done) {
    GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // Folder selection gets no file filters.
    if (!options.directory) add_filters(chooser, options);
    if (options.default_path) {
        const std::string& p = *options.default_path;
        // An existing folder becomes the shown folder; any other path is handed to set_filename.
        if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        else
            gtk_file_chooser_set_filename(chooser, p.c_str());
    }
    run_dialog(dialog, options.multiple, std::move(done));
}

void show_save_dialog(GtkWindow* parent, const DialogOptions& options, DialogDone done) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(), parent,
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK asks before an existing file is replaced.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    add_filters(chooser, options);
    if (options.default_path) {
        const std::string& p = *options.default_path;
        if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else {
            char* dir = g_path_get_dirname(p.c_str());
            char* base = g_path_get_basename(p.c_str());
            // The folder part is used only when absolute: for a bare "name.zip" the dirname is
            // ".", so only the name is filled in.
            if (g_path_is_absolute(dir)) gtk_file_chooser_set_current_folder(chooser, dir);
            gtk_file_chooser_set_current_name(chooser, base);
            g_free(dir);
            g_free(base);
        }
    }
    run_dialog(dialog, false, std::move(done));
}

}  // namespace sorvik::gtkhost
