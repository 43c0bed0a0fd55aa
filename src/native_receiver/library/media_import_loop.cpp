/*
 * Runs discovery passes on a thread and lets desktop requests start or cancel them. The signal
 * carries the requests: `pending` is set under its mutex and wakes the thread, while `cancel` is
 * an atomic flag the running pass polls. The core carries the results, as a status that is reset
 * before a pass, updated during it and closed afterwards. The thread releases one mutex before it
 * takes the other.
 */
#include "native_receiver/library/media_import_loop.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/receiver_time.hpp"

namespace kestrova::native_receiver::library {

// A timeout returns true just as a request does, because the loop runs a pass in both cases; the
// caller tests the stop flag itself.
bool wait_for_work(NativeMediaImportSignal& signal, PoisonGuard& held, const std::atomic<bool>& stop,
                   std::chrono::steady_clock::duration limit) {
    // One fixed deadline, so spurious wakeups cannot lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The mutex is released while waiting, which lets a refresh set `pending`.
    signal.condition.wait_until(held.native(), deadline, [&] { return signal.pending || stop.load(); });
    return !signal.mutex.is_poisoned();
}

// Takes totals of the pass and overwrites the old figures, so repeating a call does no harm.
void publish_media_import_progress(const SharedCore& core, std::uint64_t scanned, std::uint64_t hashed,
                                   std::uint64_t imported, std::uint64_t imported_bytes) {
    auto held = core->lock();
    if (!held) return;
    NativeReceiverCore& state = **held;
    NativeMediaImportStatus& status = state.media_import_status;
    status.scanned_files = scanned;
    status.hashed_files = hashed;
    status.imported_files = imported;
    status.imported_bytes = imported_bytes;
    // Without a signal in the core there is nothing to cancel, and the answer is false.
    status.cancellation_requested = state.media_import_signal && state.media_import_signal->cancel.load();
}

void media_import_loop(SharedCore core, StopFlag stop, std::shared_ptr<NativeMediaImportSignal> signal) {
    run_media_import_loop(std::move(core), std::move(stop), std::move(signal), MediaImportOptions{});
}

void run_media_import_loop(SharedCore core, StopFlag stop, std::shared_ptr<NativeMediaImportSignal> signal,
                           const MediaImportOptions& options) {
    // One round is a wait, a pass and its record. A failed pass does not end the thread; the next
    // round tries again.
    for (;;) {
        {
            auto held = signal->mutex.lock();
            if (!held) return;
            if (!wait_for_work(*signal, *held, *stop, options.idle_wait)) return;
            if (stop->load()) return;
            // A cancel asked for while no pass ran is dropped here.
            signal->pending = false;
            // A refresh that arrives after this block sets `pending` again, so another pass
            // follows this one without the idle wait.
            signal->cancel.store(false);
        }

        std::filesystem::path backup_root;
        std::filesystem::path database_path;
        {
            auto held = core->lock();
            if (!held) return;
            NativeReceiverCore& state = **held;
            // Clears the counters, error and completion time of the previous pass, so readers
            // never see them mixed with the new one. The paths are copied here because the pass
            // runs without the mutex.
            state.media_import_status = NativeMediaImportStatus{};
            state.media_import_status.running = true;
            state.media_import_status.started_at = iso8601_now();
            backup_root = state.backup_root;
            database_path = state.database_path;
        }

        const Status result =
            discover_existing_backup_media(core, backup_root, database_path, *stop, *signal, options.discovery);
        // A cancelled pass returns success, so the flags have to be read to tell it from a
        // complete one.
        const bool cancelled = stop->load() || signal->cancel.load();

        if (auto held = core->lock()) {
            NativeReceiverCore& state = **held;
            NativeMediaImportStatus& status = state.media_import_status;
            status.running = false;
            status.cancellation_requested = false;
            status.cancelled = cancelled;
            status.completed_at = iso8601_now();
            status.error = result ? std::nullopt : std::optional<std::string>(result.error());
            // The failure is logged first: a pass that failed and was also cancelled gets the
            // failure line, though its status shows both.
            if (!result) {
                state.append_log(fmt::format("media_discovery_failed error={}", result.error()));
            } else if (cancelled) {
                state.append_log(fmt::format("media_discovery_cancelled scanned_files={} hashed_files={} imported_files={}",
                                             status.scanned_files, status.hashed_files, status.imported_files));
            } else {
                state.append_log(fmt::format(
                    "media_discovery_complete scanned_files={} hashed_files={} imported_files={} imported_bytes={}",
                    status.scanned_files, status.hashed_files, status.imported_files, status.imported_bytes));
            }
        }
        if (stop->load()) return;
    }
}

// Returns the status as it stands at the request, since the pass itself starts later on the import
// thread.
nlohmann::json refresh_media_discovery(NativeReceiverCore& core) {
    if (const auto& signal = core.media_import_signal) {
        // Withdraws an earlier cancel that a running pass has not noticed yet.
        signal->cancel.store(false);
        // `pending` is set under the mutex the waiting thread tests it with, so the wakeup cannot
        // fall between its test and its sleep.
        if (auto held = signal->mutex.lock()) {
            signal->pending = true;
            signal->condition.notify_one();
        }
    }
    return nlohmann::json{{"media_discovery", json_value(core.media_import_status)}, {"requested", true}};
}

// Needs neither the signal's mutex nor a wakeup, because the pass polls the flag. The pass may
// still be running when the answer goes out.
nlohmann::json cancel_media_discovery(NativeReceiverCore& core) {
    if (core.media_import_signal) core.media_import_signal->cancel.store(true);
    NativeMediaImportStatus& status = core.media_import_status;
    // With no pass running the answer is false, and the loop clears the leftover flag before its
    // next pass.
    status.cancellation_requested = status.running;
    return nlohmann::json{{"cancel_requested", status.cancellation_requested},
                          {"media_discovery", json_value(status)}};
}

// Both handlers set flags and copy the status, so a request does not wait for a pass.
RouteTable media_discovery_routes() {
    return {
        {.method = "POST",
         .path = "/api/v1/library/discovery/refresh",
         .authentication = RouteAuthentication::desktop,
         .handler = [](RouteCall& call) { return route_answer(JsonResult(refresh_media_discovery(*call.core))); }},
        {.method = "POST",
         .path = "/api/v1/library/discovery/cancel",
         .authentication = RouteAuthentication::desktop,
         .handler = [](RouteCall& call) { return route_answer(JsonResult(cancel_media_discovery(*call.core))); }},
    };
}

}  // namespace kestrova::native_receiver::library
