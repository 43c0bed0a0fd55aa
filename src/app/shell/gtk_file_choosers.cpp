/*
 * Both pickers describe their dialog as a title, an action, an accept label and a configuring
 * callback, and hand these to one shared path. That path moves to the GTK thread when needed,
 * blocks in the dialog's own loop and turns the response into a path, none or an error. While the
 * dialog is open a pointer to it is kept, so that quitting can cancel it from inside that loop.
 */
#include "app/shell/gtk_file_choosers.hpp"

#include <string>

#include "app/shell/main_loop_call.hpp"

namespace kestrova::app::shell {

namespace fs = std::filesystem;

namespace {

using Answer = Result<std::optional<fs::path>>;

}  // namespace

Answer GtkFileChoosers::pick_folder(std::string_view title, const std::optional<fs::path>& start_folder) {
    return run(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", [&](GtkFileChooser* chooser) {
        if (start_folder) gtk_file_chooser_set_current_folder(chooser, start_folder->c_str());
    });
}

Answer GtkFileChoosers::pick_save_file(std::string_view title, std::string_view proposed_name,
                                       const std::vector<SaveFileType>& types) {
    return run(title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", [&](GtkFileChooser* chooser) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, std::string(proposed_name).c_str());
        for (const auto& type : types) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, type.name.c_str());
            // The extensions carry no dot: "log" becomes the pattern "*.log".
            for (const auto& extension : type.extensions) {
                gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
            }
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
    });
}

Answer GtkFileChoosers::run(std::string_view title, GtkFileChooserAction action, const char* accept_label,
                            const Configure& configure) {
    // From a worker, the dialog lives on the main loop and this thread waits for its answer.
    auto dialog = [&] { return run_on_main_loop(title, action, accept_label, configure); };
    // The lambda holds references to this call's arguments, so they must outlive the dialog. The
    // last argument equals a cancelled dialog's answer: success without a path.
    return call_on_main_loop(gtk_thread_, dialog, Answer(std::optional<fs::path>{}));
}

void GtkFileChoosers::cancel_open() {
    // The response only ends gtk_dialog_run; run_on_main_loop then clears the pointer and destroys
    // the dialog itself.
    if (open_ != nullptr) gtk_dialog_response(GTK_DIALOG(open_), GTK_RESPONSE_CANCEL);
}

Answer GtkFileChoosers::run_on_main_loop(std::string_view title, GtkFileChooserAction action, const char* accept_label,
                                         const Configure& configure) {
    if (main_loop_quitting()) return std::optional<fs::path>{};
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(std::string(title).c_str(), parent, action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, accept_label, GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    configure(chooser);
    struct Scripted {
        ChooserResponder* responder;
        GtkWidget* dialog;
    } scripted{&responder_, dialog};
    if (responder_) {
        // From inside the dialog's own loop, the responder answers it as the user would.
        g_signal_connect(dialog, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             // "map" fires while gtk_dialog_run is still showing the dialog,
                             // before it listens for responses. The idle step puts the answer off
                             // until its loop runs.
                             g_idle_add(
                                 [](gpointer data) -> gboolean {
                                     auto* scripted = static_cast<Scripted*>(data);
                                     (*scripted->responder)(GTK_FILE_CHOOSER_DIALOG(scripted->dialog));
                                     return G_SOURCE_REMOVE;
                                 },
                                 data);
                         }),
                         &scripted);
    }
    open_ = dialog;
    // Other events are served while this call blocks, cancel_open among them, so open_ is set for
    // just this span.
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    open_ = nullptr;
    Answer answer = std::optional<fs::path>{};
    // Any other response, such as closing the dialog, keeps the empty answer.
    if (response == GTK_RESPONSE_ACCEPT) {
        GFile* file = gtk_file_chooser_get_file(chooser);
        char* path = file ? g_file_get_path(file) : nullptr;
        // A file without a local path gives null here, which is reported as an error and not as a
        // cancel.
        if (path) answer = std::optional<fs::path>(fs::path(path));
        else answer = fail(std::string(CHOSEN_ENTRY_NOT_LOCAL));
        g_free(path);
        if (file) g_object_unref(file);
    }
    // Comes last because the chooser read above is this same widget.
    gtk_widget_destroy(dialog);
    return answer;
}

}  // namespace kestrova::app::shell
