#pragma once
// The folder picker and the save dialog on GTK: the toolkit's file chooser dialog, modal over the
// main window. A call from a worker thread shows the dialog on the main loop and waits for the
// answer; a call on the main loop runs the dialog there.
//
// Tests script the dialog: a responder, when set, is called once the dialog is up, with the
// chooser, and answers it as a user would.

#include <functional>
#include <string>
#include <vector>
#include <thread>

#include <gtk/gtk.h>

#include "desktop/folders/folder_picker.hpp"

namespace kestrova::app::shell {

inline constexpr std::string_view CHOSEN_ENTRY_NOT_LOCAL = "the chosen entry is not a local file path";

// Given the dialog as shown; calls gtk_dialog_response on it (or leaves it to the user).
using ChooserResponder = std::function<void(GtkFileChooserDialog*)>;

// A save dialog's file type: its name and extensions without the dot.
struct SaveFileType {
    std::string name;
    std::vector<std::string> extensions;
};

class GtkFileChoosers final : public desktop::FolderPicker {
public:
    // Made on the thread that runs GTK. `parent`: the window the dialogs are modal over, looked
    // up at each call (may give null).
    explicit GtkFileChoosers(std::function<GtkWindow*()> parent)
        : parent_(std::move(parent)), gtk_thread_(std::this_thread::get_id()) {}

    Result<std::optional<std::filesystem::path>> pick_folder(
        std::string_view title, const std::optional<std::filesystem::path>& start_folder) override;
    // The save dialog (the log export's save panel): the chosen path, an existing file only
    // after the user confirmed replacing it; none when cancelled.
    Result<std::optional<std::filesystem::path>> pick_save_file(std::string_view title, std::string_view proposed_name,
                                                                const std::vector<SaveFileType>& types);

    void set_responder(ChooserResponder responder) { responder_ = std::move(responder); }

    // Quitting has begun (main_loop_quitting): the open dialog answers as cancelled. Later
    // picks answer so without showing one. On the main loop.
    void cancel_open();

private:
    using Configure = std::function<void(GtkFileChooser*)>;
    Result<std::optional<std::filesystem::path>> run(std::string_view title, GtkFileChooserAction action,
                                                     const char* accept_label, const Configure& configure);
    Result<std::optional<std::filesystem::path>> run_on_main_loop(std::string_view title,
                                                                  GtkFileChooserAction action,
                                                                  const char* accept_label,
                                                                  const Configure& configure);

    std::function<GtkWindow*()> parent_;
    std::thread::id gtk_thread_;
    ChooserResponder responder_;
    GtkWidget* open_ = nullptr;
};

}  // namespace kestrova::app::shell
