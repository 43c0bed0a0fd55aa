#pragma once
// The background transfer runtime: one thread of the desktop that, every 5 s (twenty waits of
// 250 ms that end early on a stop), reads the settings; keeps the backup-space receivers running
// (unless receiving is paused from the tray), starting those that have none or whose accept
// loop died and moving one whose LAN address changed; counts the active uploads; holds a sleep
// inhibitor while uploads run and the user allows it; and publishes a snapshot for the
// environment check and the update guard.
//
// The run events start it on Ready and stop it on the exit request and on exit; both can be
// repeated. Console lines: a settings or receiver problem is printed once per distinct text
// until a pass is clean; so is a sleep inhibitor that cannot be had.
//
// Locks: the runtime mutex (start, stop, the snapshot copy, which takes the snapshot mutex
// inside it); the snapshot mutex alone for the loop's updates; the tray state and the map each
// alone and released before the next step; ensure_backup_space_receiver_at takes its own while
// the loop holds none. Stop releases the runtime mutex before it joins.
//
// For the update installer (app_updates.hpp's AppUpdateApplication):
//   background_active_upload_count = [app] { return background_runtime_snapshot(&app).active_upload_count; }

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/receiver_app_handle.hpp"
#include "app/sleep_prevention.hpp"
#include "common/poisonable.hpp"

namespace kestrova::app {

// The environment check copies these into background_runtime_running,
// background_active_upload_count, sleep_prevention_active, sleep_prevention_error and
// background_runtime_checked_at. Receiver and settings problems never appear here.
struct BackgroundRuntimeSnapshot {
    bool running = false;                 // the thread is inside its loop
    std::uint64_t active_upload_count = 0;  // of the last pass
    bool sleep_prevention_active = false;   // an inhibitor was held and in force after the last pass
    // The last pass's failure to take an inhibitor ("unable to start sleep inhibitor: {}").
    std::optional<std::string> sleep_prevention_error;
    std::string checked_at;  // iso8601_now of the last update

    bool operator==(const BackgroundRuntimeSnapshot&) const = default;
};

using SharedRuntimeSnapshot = std::shared_ptr<Poisonable<BackgroundRuntimeSnapshot>>;

// The loop's timings and seams; the defaults are the desktop's.
struct BackgroundRuntimeOptions {
    std::chrono::milliseconds pause_step{250};
    unsigned pause_steps = 20;
    // After a settings file that cannot be read; not cut short by a stop.
    std::chrono::milliseconds settings_retry_wait{5000};
    SleepAssertionSource take_sleep_assertion = take_platform_sleep_assertion;
    // Called on the thread after each pass's snapshot update (tests count passes with it).
    std::function<void()> pass_finished;
};

struct BackgroundTransferRuntimeState {
    // The snapshot at `checked_at` now, not running; no thread.
    BackgroundTransferRuntimeState();
    explicit BackgroundTransferRuntimeState(BackgroundRuntimeOptions options);
    // Stops and joins a thread still running, so the state never outlives it.
    ~BackgroundTransferRuntimeState();
    BackgroundTransferRuntimeState(const BackgroundTransferRuntimeState&) = delete;
    BackgroundTransferRuntimeState& operator=(const BackgroundTransferRuntimeState&) = delete;

    // Created once and kept across stops and restarts; the thread holds a second reference.
    SharedRuntimeSnapshot snapshot;
    // The current thread's stop flag; none before the first start and after a stop.
    std::shared_ptr<std::atomic<bool>> stop_requested;
    std::optional<std::thread> thread;
    std::shared_ptr<std::atomic<bool>> thread_ended;
    BackgroundRuntimeOptions options;
};

// BackgroundTransferRuntime (the managed state) is declared in receiver_app_handle.hpp:
// Poisonable<BackgroundTransferRuntimeState>.

// Starts the thread unless one runs. Nothing happens when the runtime is not registered or its
// mutex is poisoned.
void start_background_transfer_runtime(const ReceiverAppHandle& app);

// Sets the stop flag and joins the thread (it notices within one 250 ms wait, after the pass
// it is in, or after the wait that follows a settings failure). Nothing to stop: nothing happens.
void stop_background_transfer_runtime(const ReceiverAppHandle& app);

// The thread's body.
void background_transfer_runtime_loop(ReceiverAppHandle app, std::shared_ptr<std::atomic<bool>> stop_requested,
                                      SharedRuntimeSnapshot snapshot, BackgroundRuntimeOptions options);

// Marks it running and stores the pass's figures (no error clears the previous one) with
// `checked_at` now. A poisoned snapshot mutex stores nothing.
void update_background_runtime_snapshot(Poisonable<BackgroundRuntimeSnapshot>& snapshot,
                                        std::uint64_t active_upload_count, bool sleep_prevention_active,
                                        const std::optional<std::string>& sleep_prevention_error);

// A copy of the current snapshot; without an application (or runtime), or with either mutex
// poisoned, a fresh one: not running, count 0, `checked_at` now.
BackgroundRuntimeSnapshot background_runtime_snapshot(const ReceiverAppHandle* app);

}  // namespace kestrova::app
