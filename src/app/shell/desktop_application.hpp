#pragma once
// The desktop application on GTK: one process per home (a second launch on the same session
// bus hands its arguments to the running one and ends; one on another bus finds the home's
// instance lock held and ends), the managed state of the command table, the window
// "main" with the web front end, the bridge into the command table, the loopback video server,
// the file choosers, the tray, the application menu, and the main loop whose events drive
// start-up, the window rules, the background runtime and shutdown.

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_context.hpp"
#include "app/application_rows.hpp"
#include "app/desktop_runtime_hooks.hpp"
#include "app/main_window.hpp"
#include "app/receiver_app_handle.hpp"
#include "app/restart_watchdog.hpp"
#include "app/run_events.hpp"
#include "app/shell/gtk_file_choosers.hpp"
#include "app/shell/gtk_main_window.hpp"
#include "app/shell/gtk_save_panel.hpp"
#include "app/shell/main_calling_window.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/video_server.hpp"
#include "app/shell/webview_bridge.hpp"
#include "app/tray_menu.hpp"
#include "app/web_painting.hpp"
#include "app/window_placement.hpp"
#include "commands/managed_state.hpp"
#include "common/fault_injection.hpp"

namespace kestrova::app::shell {

inline constexpr std::string_view APPLICATION_ID = "app.kestrova.desktop";

// The process entry's work: the application context on its own thread with an 8 MiB stack,
// then the application and its main loop. The loop's exit status.
int run(int argc, char** argv);

class DesktopApplication final : public WindowHost {
public:
    DesktopApplication(AppContext context, std::vector<std::string> arguments);
    ~DesktopApplication() override;
    DesktopApplication(const DesktopApplication&) = delete;
    DesktopApplication& operator=(const DesktopApplication&) = delete;

    // Runs the main loop until the application quits; a second launch returns at once.
    int run(int argc, char** argv);
    // A restart into a new release is confirmed to its watcher by the page's first call.
    void confirm_restart_when_up(app_updates::RestartConfirmation confirmation) {
        restart_confirmation_ = std::move(confirmation);
    }

    // WindowHost.
    ShellWindow* find_window(std::string_view label) override;
    Result<ShellWindow*> build_main_window() override;
    void run_later(std::chrono::milliseconds delay, std::function<void()> task) override;

    MainWindowState window_state() { return {*this, state_->launch_state, placement_}; }
    // Ends the main loop after the exit steps (the tray's Quit, a signal).
    void request_exit();

private:
    static void on_startup(GApplication*, gpointer self);
    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self);
    static void on_shutdown(GApplication*, gpointer self);

    void start();
    // False when another instance holds the home's lock; it is said on standard error.
    bool take_home_lock();
    WebKitWebView* new_view();
    void load_start_page(WebKitWebView* view);
    Status register_updater();
    Status install_tray();
    void install_app_menu();
    void install_quit_action();
    bool dispatch(std::string_view command, nlohmann::json args, commands::Resolver resolve);
    bool shell_command(std::string_view command, const nlohmann::json& args, commands::Resolver& resolve);
    bool window_event(WindowEventKind kind);
    void explain_close_without_tray();

    AppContext context_;
    std::vector<std::string> arguments_;
    app_updates::RestartConfirmation restart_confirmation_;
    // The thread that made the application runs its main loop.
    std::thread::id loop_thread_ = std::this_thread::get_id();
    // What the commands' tasks may still use, so declared before the state: the state's task
    // runtime stops (and waits for them) before these go.
    VideoServer video_;
    GtkFileChoosers choosers_;
    GtkSavePanel save_panel_;
    MainCallingWindow calling_window_;
    std::unique_ptr<commands::ManagedState> state_;
    // The sync commands' bodies, off the main loop and one after another; stopped before the
    // state's tasks.
    commands::WorkerPool sync_worker_{1};
    // Managed values of the application's own types, held in the state's slots: the window
    // placement, and the handle with the update installer that the application's rows reach.
    WindowPlacement& placement_;
    ApplicationCommandState& command_state_;
    ReceiverAppHandle& app_;
    TrayMenuItems tray_menu_items_;
    DesktopRuntimeHooks hooks_;
    RunEventContext events_;
    InstalledSystemTray tray_;

    GtkApplication* application_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::unique_ptr<WebviewBridge> bridge_;
    std::unique_ptr<GtkMainWindow> window_;
    bool automation_ = false;
    // GL is Mesa's software rasterizer only: the views draw their pages without composited layers.
    const bool software_gl_ = gl_is_software("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
    bool started_ = false;
    // The one explanation of a close without a tray was given (or is on its way) in this run.
    bool close_explained_ = false;
    int exit_status_ = 0;
    // The home's instance lock, held from start-up until the application object goes.
    sys::Fd home_lock_;
};

}  // namespace kestrova::app::shell
