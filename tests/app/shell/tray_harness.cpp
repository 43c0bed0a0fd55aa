// The desktop's tray with real receivers, for the tray's D-Bus test: two backup spaces and a
// default receiver started on 127.0.0.1, the background runtime running with a short period,
// and the tray installed on the session bus, all driven through the tray's menu from outside.
//
//     kestrova-tray-harness SCRATCH
//
// SCRATCH holds the spaces' folders (spaces/space-a, spaces/space-b) and the default
// receiver's (default); HOME and XDG_DATA_HOME are expected inside it. Standard output: one
// line "ports space-a=P space-b=P default=P" once everything runs; "main window shown" for each
// show request of the tray; on SIGUSR1 the line "close-to-background: {sentence}"; "exited" after
// Quit. Console lines of the desktop go to standard error.

#include <gtk/gtk.h>
#include <glib-unix.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/background_runtime.hpp"
#include "app/background_status_texts.hpp"
#include "app/receiver_app_handle.hpp"
#include "app/shell/tray.hpp"
#include "app/tray_menu.hpp"
#include "app/tray_receivers.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/receivers/receiver_session.hpp"
#include "settings/desktop_settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrova;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Harness {
    desktop::TrayReceiverRuntime tray_runtime;
    desktop::BackupSpaceReceiverSessions receiver_sessions;
    desktop::DefaultReceiver default_receiver;
    desktop::ReceiverSession receiver_session;
    app::TrayMenuItems tray_menu_items;
    app::BackgroundTransferRuntime background_runtime{app::BackgroundRuntimeOptions{
        .pause_step = std::chrono::milliseconds(50), .pause_steps = 4}};
    app::ReceiverAppHandle handle;
};

int fail_with(const std::string& text) {
    std::fprintf(stderr, "harness: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail_with("usage: kestrova-tray-harness SCRATCH");
    if (!gtk_init_check(&argc, &argv)) return fail_with("no display for GTK");
    const fs::path scratch = argv[1];

    auto settings = settings::DesktopSettings::defaults();
    for (const char* id : {"space-a", "space-b"}) {
        fs::create_directories(scratch / "spaces" / id);
        settings.backup_spaces.push_back(settings::BackupSpace{
            .id = id, .name = fmt::format("Space {}", id), .path = (scratch / "spaces" / id).string()});
    }
    if (auto written = settings::write_desktop_settings(settings::normalize_desktop_settings(settings)); !written) {
        return fail_with(written.error());
    }

    auto harness = std::make_unique<Harness>();
    app::ReceiverAppHandle& handle = harness->handle;
    handle = app::ReceiverAppHandle{
        .tray_runtime = &harness->tray_runtime,
        .receiver_sessions = &harness->receiver_sessions,
        .default_receiver = &harness->default_receiver,
        .receiver_session = &harness->receiver_session,
        .tray_menu_items = &harness->tray_menu_items,
        .background_runtime = &harness->background_runtime,
        .show_main_window = [] { say("main window shown"); },
        .quit = [] { gtk_main_quit(); },
        .lan_host = [] { return kestrova::Result<std::string>("127.0.0.1"); },
    };

    std::string ports;
    for (const char* id : {"space-a", "space-b"}) {
        auto started = desktop::ensure_backup_space_receiver_at(id, harness->receiver_sessions,
                                                                harness->receiver_session, harness->tray_runtime,
                                                                &harness->default_receiver, std::string("127.0.0.1"));
        if (!started) return fail_with(started.error());
        ports += fmt::format("{}={} ", id, started->port);
    }
    {
        // The default receiver of the confirmed root, as ensure_local_receiver would start it.
        fs::create_directories(scratch / "default");
        auto held = harness->default_receiver.lock();
        **held = desktop::new_desktop_receiver_handle();
        auto started = (**held)->ensure("https://127.0.0.1:8765", desktop::RECEIVER_BASE_PORT, scratch / "default",
                                        desktop::DESKTOP_NAME, "Default", std::string(desktop::DEFAULT_RECEIVER_SPACE_ID),
                                        "yyyy-mm",
                                        native_receiver::PortRange{.first = desktop::RECEIVER_BASE_PORT,
                                                                   .last = desktop::RECEIVER_PORT_CEILING});
        if (!started) return fail_with(started.error());
        ports += fmt::format("default={}", started->port);
    }

    auto tray = app::shell::install_system_tray(handle);
    if (!tray) return fail_with(tray.error());
    app::start_background_transfer_runtime(handle);

    g_unix_signal_add(
        SIGUSR1,
        [](gpointer data) -> gboolean {
            const auto* app = static_cast<const app::ReceiverAppHandle*>(data);
            const bool running = app::background_runtime_snapshot(app).running;
            say("close-to-background: " +
                app::tray_background_status(true, running, app->tray_menu_items->availability()));
            return G_SOURCE_CONTINUE;
        },
        &handle);
    say("ports " + ports);

    gtk_main();

    // What the exit does: the runtime first, then every receiver.
    app::stop_background_transfer_runtime(handle);
    app::stop_all_receivers(handle);
    tray->reset();
    say("exited");
    return 0;
}
