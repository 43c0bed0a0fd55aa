#pragma once
// The desktop application on GTK: one process per user session (a second launch hands its
// arguments to the running one and ends), the window "main" with the web front end, the bridge,
// the loopback video server, the file choosers, the application menu, and the main loop whose
// events drive start-up, the window rules and shutdown.

#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_context.hpp"
#include "app/app_updates.hpp"
#include "app/desktop_runtime_hooks.hpp"
#include "app/invoke_dispatch.hpp"
#include "app/main_window.hpp"
#include "app/managed_state.hpp"
#include "app/run_events.hpp"
#include "app/shell/gtk_file_choosers.hpp"
#include "app/shell/gtk_main_window.hpp"
#include "app/shell/video_server.hpp"
#include "app/shell/webview_bridge.hpp"
#include "platform/launch_at_login.hpp"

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

    // WindowHost.
    ShellWindow* find_window(std::string_view label) override;
    Result<ShellWindow*> build_main_window() override;
    void run_later(std::chrono::milliseconds delay, std::function<void()> task) override;

    // What the command table, the tray and the background runtime are wired to.
    ManagedState& state() { return state_; }
    DesktopRuntimeHooks& hooks() { return hooks_; }
    const app_updates::AppUpdateApplication& updates() const { return updates_; }
    GtkFileChoosers& file_choosers() { return choosers_; }
    VideoServer& video_server() { return video_; }
    GtkApplication* gtk_application() const { return application_; }
    MainWindowState window_state() { return {*this, state_.launch, state_.placement}; }
    // Replaces the commands the application answers until the command table is wired in.
    void set_dispatcher(InvokeDispatcher dispatcher);
    // Ends the main loop after the exit steps (the tray's Quit, a signal).
    void request_exit();

private:
    static void on_startup(GApplication*, gpointer self);
    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self);
    static void on_shutdown(GApplication*, gpointer self);

    void start();
    WebKitWebView* new_view();
    void load_start_page(WebKitWebView* view);
    Status register_updater();
    void install_app_menu();
    bool shell_command(std::string_view command, const nlohmann::json& args, InvokeResolver& resolve);
    bool window_event(WindowEventKind kind);

    AppContext context_;
    std::vector<std::string> arguments_;
    ManagedState state_;
    DesktopRuntimeHooks hooks_;
    app_updates::AppUpdateApplication updates_;
    platform::XdgAutostartLoginItems login_items_;
    VideoServer video_;
    GtkFileChoosers choosers_;
    RunEventContext events_;

    GtkApplication* application_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::unique_ptr<WebviewBridge> bridge_;
    std::unique_ptr<GtkMainWindow> window_;
    bool automation_ = false;
    bool started_ = false;
    int exit_status_ = 0;
};

}  // namespace kestrova::app::shell
