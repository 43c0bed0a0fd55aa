/*
 * Connects the application's own commands to the code that carries them out. At start-up one
 * shared record is built, holding the application handle and the update wiring that points back to
 * it, and is placed in the managed state. Later each row receives that record, and other managed
 * values, as typed parameters of its lambda. The rows mostly adapt: they gather facts, forward the
 * call and turn error codes into text.
 */
#include "app/application_rows.hpp"

#include <memory>
#include <type_traits>
#include <utility>

#include "app/app_installation.hpp"
#include "app/background_runtime.hpp"
#include "app/background_status_texts.hpp"
#include "app/main_window.hpp"
#include "app/tray_menu.hpp"
#include "app/tray_receivers.hpp"
#include "desktop/diagnostics/desktop_environment_check.hpp"
#include "platform/launch_at_login.hpp"

namespace kestrova::app {
namespace {

using app_updates::AppUpdateError;
using app_updates::PendingAppUpdate;
using commands::BaseUrlArguments;
using commands::NoArguments;

// The update commands answer their failures as the code the front end matches.
template <class T>
Result<T> update_answer(std::expected<T, AppUpdateError> result) {
    // The enumerator becomes its text here, so AppUpdateError::transfer_active fails the command
    // with "transfer_active".
    if (!result) return fail(std::string(app_updates::app_update_error_code(result.error())));
    // An installation succeeds without a value, so there is nothing to move out and that branch
    // must not be compiled for void.
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

// Copies the runtime's snapshot into the type the diagnostics use. The snapshot is a local value,
// so its strings can be moved out.
diagnostics::BackgroundRuntimeFacts runtime_facts(const ReceiverAppHandle& app) {
    BackgroundRuntimeSnapshot snapshot = background_runtime_snapshot(&app);
    return {.checked_at = std::move(snapshot.checked_at),
            .sleep_prevention_error = std::move(snapshot.sleep_prevention_error),
            .active_upload_count = snapshot.active_upload_count,
            .running = snapshot.running,
            .sleep_prevention_active = snapshot.sleep_prevention_active};
}

// The check runs inside the invocation (on the sync worker), so the references outlive its use
// of them; what it reads of the tray and the background runtime is safe off the main loop.
desktop::EnvironmentCheckServices environment_check_services(const ReceiverAppHandle& app,
                                                             platform::LoginItems& login_items) {
    // These are callbacks, not values: each fact is read when the check asks for it. They hold
    // references, so the returned object must not be kept beyond the invocation.
    return {
        .background_runtime = [&app] { return runtime_facts(app); },
        .login_status = [&login_items] { return platform::login_status(login_items); },
        .tray_status =
            [&app](bool keep_receiver_available, bool running) {
                // The menu items are added to the handle after installation, and a program without
                // a tray has none; that case is reported as unknown.
                const TrayAvailability tray =
                    app.tray_menu_items ? app.tray_menu_items->availability() : TrayAvailability::unknown;
                return tray_background_status(keep_receiver_available, running, tray);
            },
        .sleep_status =
            [](bool warn_before_sleep, const diagnostics::BackgroundRuntimeFacts& runtime) {
                return sleep_prevention_status(warn_before_sleep, runtime.running, runtime.active_upload_count,
                                               runtime.sleep_prevention_active, runtime.sleep_prevention_error);
            },
    };
}

using enum commands::CommandMode;
using commands::row;

// A lambda's parameter types state what its command needs, so adding a parameter of another
// managed type also needs a CommandParameter for it.
constexpr commands::CommandRow ROWS[] = {
    row("desktop_environment_check", sync,
        [](const BaseUrlArguments& a, ApplicationCommandState& application, platform::LoginItems& login_items) {
            return desktop::desktop_environment_check(a.base_url,
                                                      environment_check_services(application.app, login_items));
        }),
    row("check_for_app_update", async,
        [](const NoArguments&, ApplicationCommandState& application, PendingAppUpdate& pending) {
            return update_answer(app_updates::check_for_app_update(application.updates, pending));
        }),
    row("install_app_update", async,
        [](const NoArguments&, ApplicationCommandState& application, PendingAppUpdate& pending) {
            return update_answer(app_updates::install_app_update(application.updates, pending));
        }),
    // Sync and bound to the shell's main loop, where the window is.
    commands::main_loop_row("reveal_main_window",
        [](const NoArguments&, ApplicationCommandState& application) -> Status {
            // Tested first because calling an empty std::function throws; the harness, which has
            // no window, gets an ordinary failure.
            if (!application.app.reveal_main_window) return fail(std::string(MAIN_WINDOW_UNAVAILABLE));
            return application.app.reveal_main_window();
        }),
};

}  // namespace

// The slots are filled before the handle is built, because the handle takes its background runtime
// pointer from one of them. The handle also points into `state`, which therefore has to stay at
// the same address and outlive it.
ApplicationCommandState& install_application_state(commands::ManagedState& state, ApplicationFacts facts) {
    state.pending_app_update.fill(std::make_shared<PendingAppUpdate>());
    state.background_transfer_runtime.fill(std::make_shared<BackgroundTransferRuntime>());

    auto installed = std::make_shared<ApplicationCommandState>();
    installed->app = ReceiverAppHandle{
        .tray_runtime = &state.tray_runtime,
        .receiver_sessions = &state.receiver_sessions,
        .default_receiver = &state.default_receiver,
        .receiver_session = &state.receiver_session,
        .background_runtime = state.background_transfer_runtime.get<BackgroundTransferRuntime>(),
    };
    // The record is never moved once made, so the update functions may keep its address.
    const ReceiverAppHandle* app = &installed->app;
    app_updates::AppUpdateApplication& updates = installed->updates;
    updates.updater = std::move(facts.updater);
    updates.version = std::move(facts.version);
    // Only the CA file is set; the transport's other members keep their defaults, as do the
    // settings reader and the restart function.
    updates.transport.ca_file = std::move(facts.update_ca_file);
    updates.installation = app_updates::running_app_installation();
    updates.arguments = std::move(facts.arguments);
    updates.tray_runtime = &state.tray_runtime;
    // The three lambdas hold a plain pointer to the handle. A shared pointer would make the record
    // own itself and never be freed, and a copy of the handle would miss what the caller adds
    // later.
    updates.background_active_upload_count = [app] { return background_runtime_snapshot(app).active_upload_count; };
    updates.pause_receivers = [app] { return pause_receivers_from_tray(*app); };
    updates.resume_receivers = [app] { return resume_receivers_from_tray(*app); };

    // Taken before the move below, which leaves `installed` empty; the record itself stays where
    // it is.
    ApplicationCommandState& held = *installed;
    state.application.fill(std::move(installed));
    return held;
}

// The table has static storage, so the span stays valid for the whole run.
std::span<const commands::CommandRow> application_rows() { return ROWS; }

}  // namespace kestrova::app
