/*
 * Runs the background thread that keeps receivers up and the computer awake during uploads. Each
 * pass reads the settings afresh, repairs the receivers, counts uploads, adjusts the sleep
 * inhibitor and publishes the figures in a shared snapshot, then pauses in short steps. Start and
 * stop swap the thread and its flags in the managed state under the runtime mutex, while the
 * thread works on its own copies and shared pointers and never takes that mutex in the code here.
 * Readers get a copy of the snapshot.
 */
#include "app/background_runtime.hpp"

#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/tray_receivers.hpp"
#include "common/backup_volume.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/receivers/local_lan_host.hpp"
#include "desktop/status/active_uploads.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::app {
namespace {

namespace fs = std::filesystem;
using native_receiver::NativeReceiverStatus;
using settings::BackupSpace;
using settings::DesktopSettings;

BackgroundRuntimeSnapshot fresh_snapshot() { return BackgroundRuntimeSnapshot{.checked_at = iso8601_now()}; }

// A problem line printed once until its text changes or the problem goes away.
class ConsoleOnce {
public:
    explicit ConsoleOnce(const ReceiverAppHandle& app) : app_(app) {}
    void print(std::string line) {
        if (last_ == line) return;
        print_console_line(app_, line);
        last_ = std::move(line);
    }
    void forget() { last_.reset(); }

private:
    // Held by reference, so the handle must outlive this object; the loop passes its own by-value
    // copy, which does.
    const ReceiverAppHandle& app_;
    std::optional<std::string> last_;
};

// True when the folder exists and, if a volume UUID was recorded, the volume now under that path
// has the same one. Another disk mounted at the same path is thus refused, and so is a volume
// whose UUID cannot be read. A space without a recorded UUID needs only the folder.
bool folder_on_recorded_volume(const BackupSpace& space) {
    std::error_code error;
    if (!fs::is_directory(fs::path(space.path), error)) return false;
    if (!space.volume_uuid) return true;
    const auto current = backup_volume::volume_uuid(fs::path(space.path));
    return current && *current && **current == *space.volume_uuid;
}

// The receiver work of one pass; the pass's error, if any.
std::optional<std::string> keep_space_receivers(const ReceiverAppHandle& app, const DesktopSettings& settings) {
    if (app.tray_runtime == nullptr) return std::string(TRAY_RECEIVER_STATE_UNAVAILABLE);
    {
        auto tray = app.tray_runtime->lock();
        if (!tray) return std::string(desktop::TRAY_RECEIVER_STATE_LOCK_FAILED);
        // Paused counts as no error, so the loop treats the pass as clean and forgets the last
        // problem line.
        if ((*tray)->paused) return std::nullopt;
    }
    if (settings.backup_spaces.empty()) return std::nullopt;
    if (app.receiver_sessions == nullptr || app.receiver_session == nullptr) {
        return std::string(BACKUP_SPACE_RECEIVER_STATE_UNAVAILABLE);
    }

    std::map<std::string, NativeReceiverStatus> running;
    {
        auto receivers = app.receiver_sessions->lock();
        if (!receivers) return std::string(desktop::BACKUP_SPACE_RECEIVER_SESSION_LOCK_FAILED);
        // A receiver whose accept loop died is stopped here and left out, so it is started again
        // below.
        running = desktop::prepare_background_receivers(**receivers);
    }
    // The slow parts run with no lock held.
    std::optional<std::string> host;
    // A missing LAN host does not end the pass: receivers already running on the right folder are
    // left alone, and only spaces that need a start are counted as needing attention.
    if (auto found = app.lan_host ? app.lan_host() : desktop::local_lan_host()) host = std::move(*found);

    std::uint64_t unavailable = 0;
    std::uint64_t attention = 0;
    for (const BackupSpace& space : settings.backup_spaces) {
        if (const auto status = running.find(space.id); status != running.end()) {
            const bool moved = host && status->second.receiver_url !=
                                           fmt::format("https://{}:{}", *host, status->second.port);
            // The path from the settings is trimmed and put in display form before the comparison,
            // so stray spaces around it do not look like a changed folder.
            const bool same_folder = status->second.backup_root == display_path(fs::path(std::string(trim(space.path))));
            if (!moved || !same_folder) continue;
        }
        // Checked before the host, so a space whose folder is missing counts as unavailable and
        // not also as needing attention.
        if (!folder_on_recorded_volume(space)) {
            ++unavailable;
            continue;
        }
        if (!host) {
            ++attention;
            continue;
        }
        if (!desktop::ensure_backup_space_receiver_at(space.id, *app.receiver_sessions, *app.receiver_session,
                                                      *app.tray_runtime, app.default_receiver, host)) {
            ++attention;
        }
    }
    if (unavailable == 0 && attention == 0) return std::nullopt;
    // The counts are part of the text, so the console line is printed again when they change, for
    // example from "1 unavailable" to "2 unavailable".
    return fmt::format("{} unavailable backup space(s), {} receiver(s) need attention", unavailable, attention);
}

void pause_between_passes(const std::atomic<bool>& stop_requested, const BackgroundRuntimeOptions& options) {
    for (unsigned i = 0; i < options.pause_steps; ++i) {
        if (stop_requested.load()) return;
        std::this_thread::sleep_for(options.pause_step);
    }
}

}  // namespace

BackgroundTransferRuntimeState::BackgroundTransferRuntimeState()
    : BackgroundTransferRuntimeState(BackgroundRuntimeOptions{}) {}

BackgroundTransferRuntimeState::BackgroundTransferRuntimeState(BackgroundRuntimeOptions options)
    : snapshot(std::make_shared<Poisonable<BackgroundRuntimeSnapshot>>(fresh_snapshot())),
      options(std::move(options)) {}

BackgroundTransferRuntimeState::~BackgroundTransferRuntimeState() {
    if (stop_requested) stop_requested->store(true);
    // Destroying a std::thread that is still joinable would terminate the program.
    if (thread && thread->joinable()) thread->join();
}

void update_background_runtime_snapshot(Poisonable<BackgroundRuntimeSnapshot>& snapshot,
                                        std::uint64_t active_upload_count, bool sleep_prevention_active,
                                        const std::optional<std::string>& sleep_prevention_error) {
    auto held = snapshot.lock();
    if (!held) return;
    (*held)->running = true;
    (*held)->active_upload_count = active_upload_count;
    (*held)->sleep_prevention_active = sleep_prevention_active;
    (*held)->sleep_prevention_error = sleep_prevention_error;
    (*held)->checked_at = iso8601_now();
}

BackgroundRuntimeSnapshot background_runtime_snapshot(const ReceiverAppHandle* app) {
    if (app == nullptr || app->background_runtime == nullptr) return fresh_snapshot();
    auto runtime = app->background_runtime->lock();
    if (!runtime) return fresh_snapshot();
    auto snapshot = (*runtime)->snapshot->lock();
    if (!snapshot) return fresh_snapshot();
    return **snapshot;
}

void start_background_transfer_runtime(const ReceiverAppHandle& app) {
    if (app.background_runtime == nullptr) return;
    auto runtime = app.background_runtime->lock();
    if (!runtime) return;
    BackgroundTransferRuntimeState& state = **runtime;
    // A false ended flag means the thread has not finished, so a repeated start changes nothing. A
    // thread that has ended is replaced below.
    if (state.thread && state.thread_ended && !state.thread_ended->load()) return;

    // Each thread gets new flags, so a stop meant for an earlier thread cannot end this one.
    auto stop_requested = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::thread> thread;
    try {
        // Everything is captured by value: the thread has its own handle and options and shares
        // ownership of the flags and the snapshot, so it needs no access to the state while it
        // runs.
        thread.emplace([app, stop_requested, snapshot = state.snapshot, options = state.options, ended] {
            background_transfer_runtime_loop(app, stop_requested, snapshot, options);
            ended->store(true);
        });
    } catch (const std::system_error& error) {
        // The state has not been touched yet, so after a failed start it is as before and a later
        // start can try again.
        print_console_line(app, fmt::format("unable to start the background transfer runtime: {}", error.what()));
        return;
    }
    // A previous thread that ended by itself has returned already; joining it only reaps it.
    if (state.thread && state.thread->joinable()) state.thread->join();
    state.stop_requested = std::move(stop_requested);
    // Assigned only after the old thread was joined; moving onto a joinable std::thread would
    // terminate the program.
    state.thread = std::move(thread);
    state.thread_ended = std::move(ended);
}

void stop_background_transfer_runtime(const ReceiverAppHandle& app) {
    if (app.background_runtime == nullptr) return;
    std::shared_ptr<std::atomic<bool>> stop_requested;
    std::optional<std::thread> thread;
    {
        auto runtime = app.background_runtime->lock();
        if (!runtime) return;
        // Taking the flag and the thread out under the lock leaves them with one caller, so a
        // repeated stop finds nothing and the same thread is never joined twice.
        stop_requested = std::exchange((*runtime)->stop_requested, nullptr);
        thread = std::exchange((*runtime)->thread, std::nullopt);
        (*runtime)->thread_ended.reset();
    }
    // Unlocked before the join, so a snapshot copy never waits for it.
    if (stop_requested) stop_requested->store(true);
    if (thread && thread->joinable()) thread->join();
}

void background_transfer_runtime_loop(ReceiverAppHandle app, std::shared_ptr<std::atomic<bool>> stop_requested,
                                      SharedRuntimeSnapshot snapshot, BackgroundRuntimeOptions options) {
    update_background_runtime_snapshot(*snapshot, 0, false, std::nullopt);
    // The guard's callback refers to the local app, which as a parameter outlives the guard.
    SleepPreventionGuard guard{.console = [&app](std::string_view line) { print_console_line(app, line); }};
    // One text shared by the settings and the receiver messages.
    ConsoleOnce problems(app);
    ConsoleOnce sleep_problems(app);

    while (!stop_requested->load()) {
        auto settings = settings::read_desktop_settings_from_path(settings::settings_file_path());
        if (!settings) {
            // A settings failure skips the rest of the pass, so an inhibitor already held stays
            // held and the snapshot keeps its last figures.
            problems.print(fmt::format("background settings need attention: {}", settings.error()));
            std::this_thread::sleep_for(options.settings_retry_wait);
            continue;
        }

        const std::optional<std::string> receiver_error =
            settings->start_receiver_on_open ? keep_space_receivers(app, *settings) : std::nullopt;
        if (receiver_error) {
            problems.print(fmt::format("background receiver startup needs attention: {}", *receiver_error));
        } else {
            problems.forget();
        }

        const std::uint64_t count = desktop::active_upload_count_from_settings(*settings);
        // Empty at the start of each pass, so a pass without a failure clears the earlier error
        // from the snapshot.
        std::optional<std::string> sleep_error;
        if (count > 0 && settings->warn_before_sleep_interrupts) {
            guard.upload_count = count;
            if (!guard.is_active()) {
                // Whatever the guard still has from an inhibitor no longer in force is given up
                // before a new one is taken.
                guard.stop(SLEEP_RELEASE_RESTARTING_STALE);
                auto taken = options.take_sleep_assertion();
                if (taken) {
                    guard.assertion = std::move(*taken);
                    guard.upload_count = count;
                    sleep_problems.forget();
                    print_console_line(app, fmt::format("sleep prevention active for {} upload(s)", count));
                } else {
                    // The guard stays inactive after a failure, so the next pass with uploads
                    // tries again.
                    sleep_error = fmt::format("unable to start sleep inhibitor: {}", taken.error());
                    sleep_problems.print(fmt::format("sleep prevention unavailable: {}", *sleep_error));
                }
            }
        } else {
            guard.stop(SLEEP_RELEASE_IDLE_OR_DISABLED);
            // Forgotten here so that the same failure is printed again when it returns with later
            // uploads.
            sleep_problems.forget();
        }

        update_background_runtime_snapshot(*snapshot, count, guard.is_active(), sleep_error);
        if (options.pass_finished) options.pass_finished();
        pause_between_passes(*stop_requested, options);
    }

    // The inhibitor is stopped before the snapshot reports that the runtime has ended.
    guard.stop(SLEEP_RELEASE_DESKTOP_EXITING);
    if (auto held = snapshot->lock()) {
        (*held)->running = false;
        (*held)->sleep_prevention_active = false;
        (*held)->active_upload_count = 0;
        (*held)->checked_at = iso8601_now();
    }
}

}  // namespace kestrova::app
