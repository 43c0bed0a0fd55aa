// The GTK file choosers, answered by a scripted user: a folder chosen from a worker thread while
// the main loop runs, a cancel, the log export's save panel with its proposed name and type, and
// quitting, which answers an open dialog and every later pick as cancelled.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/shell/gtk_file_choosers.hpp"
#include "app/shell/gtk_save_panel.hpp"
#include "app/shell/main_loop_call.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::app::shell {
namespace {

namespace fs = std::filesystem;

struct FileChoosersTest : ::testing::Test {
    kestrova::testing::ScratchFolder scratch;
    fs::path root = fs::canonical(scratch.path());
    GtkFileChoosers choosers{[] { return static_cast<GtkWindow*>(nullptr); }};
    std::string shown_title;
    std::string shown_filter;

    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    FileChoosersTest() { fs::create_directories(root / "Photos" / "2024"); }

    // Answers the dialog with `response` once it shows `folder` (the chooser loads folders in the
    // background, as it does for a user).
    void answer_in(const fs::path& folder, int response) {
        target = folder;
        answer = response;
        choosers.set_responder([this](GtkFileChooserDialog* dialog) {
            shown_title = gtk_window_get_title(GTK_WINDOW(dialog));
            GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
            shown_filter = filter ? gtk_file_filter_get_name(filter) : "";
            g_signal_connect(dialog, "current-folder-changed", G_CALLBACK(on_folder), this);
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), target.c_str());
            on_folder(GTK_FILE_CHOOSER(dialog), this);
        });
    }
    static void on_folder(GtkFileChooser* chooser, gpointer self) {
        auto* test = static_cast<FileChoosersTest*>(self);
        char* current = gtk_file_chooser_get_current_folder(chooser);
        const bool there = current && fs::path(current) == test->target;
        g_free(current);
        if (there) gtk_dialog_response(GTK_DIALOG(chooser), test->answer);
    }
    fs::path target;
    int answer = GTK_RESPONSE_CANCEL;

    // Runs `pick` on a worker while this thread runs the main loop, as the commands do.
    template <class Pick>
    auto from_worker(Pick pick) {
        std::optional<decltype(pick())> answer;
        std::thread worker([&] { answer.emplace(pick()); });
        while (!answer) g_main_context_iteration(nullptr, TRUE);
        worker.join();
        return *answer;
    }
};

TEST_F(FileChoosersTest, AFolderChosenFromAWorkerComesBackAsItsPath) {
    answer_in(root / "Photos" / "2024", GTK_RESPONSE_ACCEPT);
    const auto chosen = from_worker([&] { return choosers.pick_folder("Choose a Kestrova backup directory", root); });
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, root / "Photos" / "2024");
    EXPECT_EQ(shown_title, "Choose a Kestrova backup directory");
}

TEST_F(FileChoosersTest, ACancelledPickerChoosesNothing) {
    answer_in(root, GTK_RESPONSE_CANCEL);
    const auto on_main = choosers.pick_folder("Choose", std::nullopt);
    ASSERT_TRUE(on_main);
    EXPECT_FALSE(*on_main);
    // Closing the dialog from the window manager is a cancel too.
    answer_in(root, GTK_RESPONSE_DELETE_EVENT);
    const auto closed = from_worker([&] { return choosers.pick_folder("Choose", root); });
    ASSERT_TRUE(closed);
    EXPECT_FALSE(*closed);
}

TEST_F(FileChoosersTest, TheSavePanelProposesItsFileNameAndType) {
    GtkSavePanel panel(choosers);
    const desktop::SavePanelRequest request{.title = "Export Logs",
                                            .proposed_name = "Kestrova-complete-logs-1.txt",
                                            .filter_name = "Text",
                                            .filter_extensions = {"txt"}};
    answer_in(root / "Photos", GTK_RESPONSE_ACCEPT);
    const auto chosen = from_worker([&] { return panel.choose_save_path(request); });
    ASSERT_TRUE(chosen) << chosen.error();
    ASSERT_TRUE(*chosen);
    EXPECT_EQ(std::get<fs::path>(**chosen), root / "Photos" / "Kestrova-complete-logs-1.txt");
    EXPECT_EQ(shown_title, "Export Logs");
    EXPECT_EQ(shown_filter, "Text");

    answer_in(root, GTK_RESPONSE_CANCEL);
    const auto cancelled = from_worker([&] { return panel.choose_save_path(request); });
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);
}

TEST_F(FileChoosersTest, QuittingAnswersTheOpenDialogAndLaterPicksAsCancelled) {
    // Quitting begins while the dialog shows, as the tray's Quit would from the main loop.
    choosers.set_responder([this](GtkFileChooserDialog*) {
        main_loop_quitting() = true;
        choosers.cancel_open();
    });
    const auto open = from_worker([&] { return choosers.pick_folder("Choose", root); });
    ASSERT_TRUE(open);
    EXPECT_FALSE(*open);
    // A pick asked once the main loop no longer runs is answered without it.
    std::optional<Result<std::optional<fs::path>>> later;
    std::thread worker([&] { later.emplace(choosers.pick_folder("Choose", root)); });
    worker.join();
    main_loop_quitting() = false;
    ASSERT_TRUE(later && *later);
    EXPECT_FALSE(**later);
}

}  // namespace
}  // namespace kestrova::app::shell
