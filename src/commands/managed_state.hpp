#pragma once
// The application's managed state: the eight values every command and handler of the desktop
// reaches, built once at start-up by build_managed_state, the same for the application and for
// the headless harness (tools/kestrova_invoke). Each value sits behind its own mutex (the
// launch state uses atomics) and lives as long as the process.
//
// Three of the values belong to the application itself (the pending update, the background
// transfer runtime, the window placement): their types and every code that uses them sit above
// this library, so the state keeps them in an ApplicationSlot that the application fills right
// after building, before the state is shared. The command table never opens these slots; rows
// whose bodies live in the application take them back by their types.

#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <typeinfo>

#include "commands/desktop_launch_state.hpp"
#include "commands/task_runtime.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/receivers/receiver_session.hpp"
#include "platform/launch_at_login.hpp"

namespace kestrova::commands {

// One managed value of a type this library cannot see.
class ApplicationSlot {
public:
    // Once, before the state is shared; filling a slot twice is a programming error and stops
    // the process, as registering a managed type twice does.
    template <class T>
    void fill(std::shared_ptr<T> value) {
        if (value_ || !value) std::abort();
        type_ = &typeid(T);
        value_ = std::move(value);
    }

    // The value; null while the slot is empty or when it holds another type.
    template <class T>
    T* get() const {
        if (!value_ || *type_ != typeid(T)) return nullptr;
        return static_cast<T*>(value_.get());
    }

    bool filled() const { return value_ != nullptr; }

private:
    std::shared_ptr<void> value_;
    const std::type_info* type_ = nullptr;
};

// The eight values in the order the application registers them, then what the commands need
// besides: the launch-at-login facility (the application's plugin state elsewhere) and the task
// runtime. The runtime is declared last so it stops, and waits for its running tasks, before any
// value those tasks use is destroyed.
struct ManagedState {
    explicit ManagedState(std::span<const std::string> arguments) : launch_state(arguments) {}
    ManagedState(const ManagedState&) = delete;
    ManagedState& operator=(const ManagedState&) = delete;

    // 1. `PendingAppUpdate` (app/app_updates.hpp): no pending update.
    ApplicationSlot pending_app_update;
    // 2. No allowed roots, no base URL, token, client device id or space id.
    desktop::ReceiverSession receiver_session;
    // 3. The default receiver: none running (its handle is made at its first start).
    desktop::DefaultReceiver default_receiver;
    // 4. No backup-space receivers.
    desktop::BackupSpaceReceiverSessions receiver_sessions;
    // 5. `BackgroundTransferRuntime`: no background thread.
    ApplicationSlot background_transfer_runtime;
    // 6. Not paused; no receivers stopped from the tray.
    desktop::TrayReceiverRuntime tray_runtime;
    // 7. From the process arguments.
    DesktopLaunchState launch_state;
    // 8. `WindowPlacement`: nothing saved yet.
    ApplicationSlot window_placement;

    // What the application's own rows reach besides these values (app/application_rows.hpp):
    // its handle and the update installer's wiring.
    ApplicationSlot application;
    std::unique_ptr<platform::LoginItems> login_items;
    TaskRuntime tasks;
};

// The state at start-up. `arguments` are the process's, the program path included. Launch at
// login goes through the user's XDG autostart entry.
std::unique_ptr<ManagedState> build_managed_state(std::span<const std::string> arguments);

}  // namespace kestrova::commands
