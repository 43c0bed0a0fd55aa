// The background transfer runtime with real receivers in this process, a short period and a
// private D-Bus: the receiver pass (start, leave alone, renew a dead accept loop, move to a new
// address, skip while paused, report problems once), and sleep prevention while a phone's upload
// is held half sent, against a fake login1 or a fake screensaver, or with neither.

#include "app/background_runtime.hpp"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/background_status_texts.hpp"
#include "app/fake_inhibitors.hpp"
#include "desktop/receivers/space_receiver_fixture.hpp"
#include "integration/phone_session.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeInhibitorService;
using testing::Phone;
using testing::PrivateBus;

// An environment variable set (or unset) for the life of the object.
class EnvironmentVariable {
public:
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // gave. The name itself is kept as a pointer, so it must outlive the object; the callers pass
    // literals.
    EnvironmentVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // A variable that was not set before is unset again, not left empty. Objects for the same name
    // must end in reverse order of creation, as locals and members do, or an older value would
    // win.
    ~EnvironmentVariable() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, at a moment nobody chose.
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// A phone's upload of one 2 MiB file through a running receiver, held after its first 1 MiB.
struct HeldUpload {
    // Keeps the paired phone together with the ids and bytes, so that finish() can send the rest
    // of the very same file over the same pairing.
    Phone phone;
    std::string upload_id;
    std::string resource_id = "r-held";
    std::string bytes = testing::media_bytes(2 * 1024 * 1024, 7);
};

// A test configures spaces, starts the runtime, waits for whole passes and then reads the
// snapshot, the console lines or the fake bus services. The runtime's thread shares the receivers,
// the tray state and the callbacks with the test, so both sides go through locks or an atomic.
class BackgroundRuntimeTest : public testing::SpaceReceiverTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(system_bus.running()) << "dbus-daemon could not be started";
        ASSERT_TRUE(session_bus.running()) << "dbus-daemon could not be started";
    }
    // The thread must end before the members go, since its callbacks use this fixture. TearDown
    // runs ahead of the destructors and also when an assertion ended the test early.
    void TearDown() override { stop_background_transfer_runtime(app); }

    // Returns once `count` more passes than now have ended.
    bool passes(int count) {
        std::unique_lock lock(pass_mutex);
        // The pass under way counts as the first one. With 4 done, passes(2) waits for 6: pass 5
        // may have read the old state, but pass 6 began after the call. This is why tests wait for
        // two passes after a change.
        const int target = passes_done + count;
        // The predicate is checked under the mutex, so a pass that ends before the wait begins is
        // not missed. After 20 seconds without enough passes the result is false.
        return pass_ended.wait_for(lock, 20s, [&] { return passes_done >= target; });
    }

    // Returns a copy, so the runtime's thread can go on printing while the test searches the
    // lines.
    std::vector<std::string> console_lines() {
        std::lock_guard lock(console_mutex);
        return console;
    }
    std::size_t lines_with(std::string_view text) {
        std::size_t found = 0;
        // Adds 1 for each line that holds the text, however often it occurs in that line.
        for (const std::string& line : console_lines()) found += line.find(text) != std::string::npos;
        return found;
    }

    // The runtime's thread uses the handles too, so they are looked at under the map's lock.
    template <class F>
    auto with_handle(std::string_view id, F&& look) {
        // The lock lasts until `look` has returned. `look` gets null for an unknown space, must
        // not take the map's lock again, and should hand back values, not pointers into the
        // handle.
        auto held = receivers.lock();
        const auto found = (*held)->find(std::string(id));
        return look(found == (*held)->end() ? nullptr : found->second.get());
    }
    bool has_entry(std::string_view id) {
        return with_handle(id, [](native_receiver::NativeReceiverHandle* h) { return h != nullptr; });
    }
    bool running(std::string_view id) {
        return with_handle(id, [](native_receiver::NativeReceiverHandle* h) { return h != nullptr && h->is_running(); });
    }
    // The start time serves as the mark of one run: it stays equal while a receiver is left alone
    // and differs after a restart. A space without a runtime gives the default instant, so tests
    // check running() as well.
    native_receiver::MonotonicInstant started_at(std::string_view id) {
        return with_handle(id, [](native_receiver::NativeReceiverHandle* h) {
            return h != nullptr && h->runtime() != nullptr ? h->runtime()->started_at
                                                           : native_receiver::MonotonicInstant{};
        });
    }
    std::uint16_t port_of(std::string_view id) {
        // 0 means that there is no running receiver; hold_upload() checks for it before it
        // connects.
        return with_handle(id, [](native_receiver::NativeReceiverHandle* h) -> std::uint16_t {
            return h != nullptr && h->runtime() != nullptr ? h->runtime()->port : 0;
        });
    }
    // The handle is stopped but its entry stays in the map, so the next pass meets a stopped
    // receiver and not an unknown one.
    void stop_receiver(std::string_view id) {
        with_handle(id, [](native_receiver::NativeReceiverHandle* h) {
            if (h != nullptr) h->stop();
            return 0;
        });
    }

    void change_settings(const std::function<void(settings::DesktopSettings&)>& change) {
        // Starts from the stored settings and writes them back whole, so the spaces set up by
        // configure() survive the change.
        settings::DesktopSettings changed = stored_settings();
        change(changed);
        ASSERT_TRUE(settings::write_desktop_settings(changed));
    }

    void set_paused(bool paused) { (*tray.lock())->paused = paused; }

    // Takes a phone through pairing, manifest and the first half of the file. The receiver then
    // has an open upload, which is what the runtime counts, until finish() is called.
    HeldUpload hold_upload(std::string_view space_id) {
        HeldUpload held;
        held.phone.port = port_of(space_id);
        EXPECT_NE(held.phone.port, 0) << "no receiver for " << space_id;
        const std::string code = with_handle(space_id, [](native_receiver::NativeReceiverHandle* h) {
            std::string found;
            if (h == nullptr || h->runtime() == nullptr) return found;
            // The core has its own lock, taken here inside the map's lock. If it cannot be taken,
            // the code stays empty and the pairing check below fails.
            if (auto core = h->runtime()->core->lock()) found = (*core)->pairing_code;
            return found;
        });
        EXPECT_TRUE(held.phone.pair(code));
        const auto opened = held.phone.manifest(testing::media_manifest(
            nlohmann::json::array({testing::media_entry(held.resource_id, held.bytes, "IMG_0001.HEIC")})));
        EXPECT_EQ(opened.status, 200) << opened.text;
        // An answer without the id gives an empty string instead of an exception; the chunk sent
        // next would then show the failure.
        held.upload_id = opened.body.value("upload_id", "");
        // Bytes 0 to 1,048,575 of 2,097,152. The second half is held back, so the upload cannot
        // complete by itself.
        const auto first = held.phone.chunk(held.upload_id, held.resource_id, 0, held.bytes.substr(0, 1024 * 1024));
        EXPECT_EQ(first.status, 200) << first.text;
        return held;
    }
    void finish(const HeldUpload& held) {
        const auto rest =
            held.phone.chunk(held.upload_id, held.resource_id, 1024 * 1024, held.bytes.substr(1024 * 1024));
        EXPECT_EQ(rest.status, 200) << rest.text;
        const auto finished = held.phone.finish(held.upload_id, held.resource_id);
        EXPECT_EQ(finished.status, 200) << finished.text;
    }

    std::string sleep_status() {
        const BackgroundRuntimeSnapshot now = background_runtime_snapshot(&app);
        // The first argument says that the sleep setting is on. The test that turns the setting
        // off calls the function itself with false.
        return sleep_prevention_status(true, now.running, now.active_upload_count, now.sleep_prevention_active,
                                       now.sleep_prevention_error);
    }

    // The buses come before the variables that carry their addresses, as members are built in
    // order. They are destroyed in reverse, so the environment is restored before the buses stop.
    PrivateBus system_bus;
    PrivateBus session_bus;
    EnvironmentVariable system_address{"DBUS_SYSTEM_BUS_ADDRESS", system_bus.address()};
    EnvironmentVariable session_address{"DBUS_SESSION_BUS_ADDRESS", session_bus.address()};
    EnvironmentVariable runtime_folder{"XDG_RUNTIME_DIR", (scratch / "run").string()};

    std::mutex pass_mutex;
    std::condition_variable pass_ended;
    int passes_done = 0;
    std::mutex console_mutex;
    std::vector<std::string> console;
    // Atomic because tests flip it while the runtime's thread reads it in lan_host.
    std::atomic<bool> host_known{true};
    // A plain string without a lock, so a test may change it only before the runtime is started.
    std::string host = "127.0.0.1";

    // Five steps of 10 ms make a pause of about 50 ms, so waiting for two passes takes a fraction
    // of a second. The retry for unreadable settings is shorter still, at 20 ms.
    BackgroundTransferRuntime runtime{BackgroundRuntimeOptions{
        .pause_step = 10ms,
        .pause_steps = 5,
        .settings_retry_wait = 20ms,
        .pass_finished =
            [this] {
                {
                    // The count changes under the mutex that passes() waits with; otherwise a
                    // wake-up could fall between its check and its sleep. The lock is released
                    // before the notification, so the waiter can go on at once.
                    std::lock_guard lock(pass_mutex);
                    ++passes_done;
                }
                pass_ended.notify_all();
            },
    }};
    // The handle points into the fixture and owns none of it. Its functions are called from the
    // runtime's thread.
    ReceiverAppHandle app{
        .tray_runtime = &tray,
        .receiver_sessions = &receivers,
        .default_receiver = &default_receiver,
        .receiver_session = &session,
        .background_runtime = &runtime,
        .lan_host = [this]() -> Result<std::string> {
            if (!host_known) return fail("unable to detect this computer's local network address");
            return host;
        },
        .console =
            [this](std::string_view line) {
                // Lines arrive from the runtime's thread while tests read them, hence a mutex of
                // its own, apart from the one for passes.
                std::lock_guard lock(console_mutex);
                console.emplace_back(line);
            },
    };
};

// ---------------------------------------------------------------------------------------------
// The receiver pass.

TEST_F(BackgroundRuntimeTest, StartsTheSpacesReceiversLeavesThemAloneAndRenewsADeadAcceptLoop) {
    configure({"space-a", "space-b"});
    start_background_transfer_runtime(app);
    ASSERT_TRUE(passes(1));
    ASSERT_TRUE(running("space-a"));
    ASSERT_TRUE(running("space-b"));
    const std::uint16_t port_a = port_of("space-a");
    const auto first_a = started_at("space-a");
    const auto first_b = started_at("space-b");

    // Running at the LAN host's address: left as it is.
    ASSERT_TRUE(passes(2));
    EXPECT_EQ(started_at("space-a"), first_a);
    EXPECT_EQ(started_at("space-b"), first_b);

    // Its public accept loop ends (the pass is kept off the receivers meanwhile): the next pass
    // stops it and starts it again by the port rule (its preferred port, or the fallback range
    // while another test holds that one).
    set_paused(true);
    ASSERT_TRUE(passes(2));
    end_accept_loop(*handle_of("space-a"));
    set_paused(false);
    // The first of the two passes may have begun while still paused; the second is sure to see the
    // ended accept loop.
    ASSERT_TRUE(passes(2));
    ASSERT_TRUE(running("space-a"));
    EXPECT_NE(started_at("space-a"), first_a);
    // Running alone is not enough, as the new run must also have a live accept thread. The handle
    // is known to have a runtime here because running() was asserted above.
    EXPECT_FALSE(with_handle("space-a", [](native_receiver::NativeReceiverHandle* h) {
        return h->runtime()->accept_thread_ended();
    }));
    const std::uint16_t renewed = port_of("space-a");
    // Besides the old port, 8765 and 8767 to 8795 are accepted. 8766 passes only if the receiver
    // had it before.
    EXPECT_TRUE(renewed == port_a || renewed == 8765 || (renewed >= 8767 && renewed <= 8795)) << renewed;
    // Renewing one receiver must not restart its neighbour.
    EXPECT_EQ(started_at("space-b"), first_b);

    const BackgroundRuntimeSnapshot snapshot = background_runtime_snapshot(&app);
    EXPECT_TRUE(snapshot.running);
    EXPECT_EQ(snapshot.active_upload_count, 0u);
    EXPECT_FALSE(snapshot.sleep_prevention_active);
    EXPECT_EQ(snapshot.sleep_prevention_error, std::nullopt);
    EXPECT_EQ(snapshot.checked_at.size(), 20u) << snapshot.checked_at;
    EXPECT_EQ(lines_with("needs attention"), 0u);
    EXPECT_EQ(tray_background_status(true, snapshot.running), CLOSE_TO_BACKGROUND_ACTIVE);
}

TEST_F(BackgroundRuntimeTest, MovesAReceiverWhoseAddressChangedWithoutRestartingIt) {
    configure({"space-a"});
    // Started by hand before the runtime exists, so the first pass finds a healthy receiver whose
    // only difference is its address.
    const auto started = ensure_at("space-a", "127.0.0.1");
    ASSERT_TRUE(started) << started.error();
    const auto first = started_at("space-a");
    host = "localhost";

    start_background_transfer_runtime(app);
    // One pass is enough here, because the host was changed before the thread was started.
    ASSERT_TRUE(passes(1));
    const auto status =
        with_handle("space-a", [](native_receiver::NativeReceiverHandle* h) { return h->status(); });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->receiver_url, fmt::format("https://localhost:{}", started->port));
    EXPECT_EQ(status->port, started->port);
    // The same start time proves that only the published address changed and that the receiver was
    // not stopped for it.
    EXPECT_EQ(started_at("space-a"), first);
}

TEST_F(BackgroundRuntimeTest, ProblemsArePrintedOncePerTextAndPausingStartsNothing) {
    configure({"space-a", "space-b", "space-c"});
    // The settings still name the space; only its folder is missing, which is what makes it count
    // as unavailable.
    fs::remove_all(folder_of("space-b"));
    const std::string only_unavailable =
        "background receiver startup needs attention: 1 unavailable backup space(s), 0 receiver(s) need attention";
    const std::string also_attention =
        "background receiver startup needs attention: 1 unavailable backup space(s), 1 receiver(s) need attention";

    start_background_transfer_runtime(app);
    ASSERT_TRUE(passes(3));
    EXPECT_TRUE(running("space-a"));
    EXPECT_TRUE(running("space-c"));
    EXPECT_FALSE(has_entry("space-b")) << "a space whose folder is gone gets no entry";
    // At least three passes met the same problem, but the text did not change, so it was printed a
    // single time.
    EXPECT_EQ(lines_with(only_unavailable), 1u);

    // Without a LAN host a running receiver is left alone and a stopped one needs attention.
    // (Each change waits out the pass in progress, which may have read the state before it.)
    host_known = false;
    ASSERT_TRUE(passes(2));
    stop_receiver("space-c");
    ASSERT_TRUE(passes(3));
    EXPECT_TRUE(running("space-a"));
    EXPECT_FALSE(running("space-c"));
    // space-b is the one unavailable space and space-c the one receiver that needs attention.
    // space-a still runs and is not counted, although the host is unknown.
    EXPECT_EQ(lines_with(also_attention), 1u);

    // Paused: nothing starts, and the pass counts as clean, so the text comes again after it.
    set_paused(true);
    ASSERT_TRUE(passes(2));
    // The host is known again while still paused, so the pause alone is what keeps space-c
    // stopped.
    host_known = true;
    ASSERT_TRUE(passes(2));
    EXPECT_FALSE(running("space-c"));
    // The host must be hidden again before the pause ends, or the next pass would start space-c
    // and there would be no problem to print.
    host_known = false;
    set_paused(false);
    ASSERT_TRUE(passes(2));
    EXPECT_EQ(lines_with(also_attention), 2u);

    // With start_receiver_on_open off nothing is started either.
    change_settings([](settings::DesktopSettings& s) { s.start_receiver_on_open = false; });
    ASSERT_TRUE(passes(2));
    // A known host and no pause would let space-c start; only the setting is left to prevent it.
    host_known = true;
    ASSERT_TRUE(passes(2));
    EXPECT_FALSE(running("space-c"));
    // The setting stops receivers from being started, not the runtime itself, which goes on with
    // its passes.
    EXPECT_TRUE(background_runtime_snapshot(&app).running);
}

TEST_F(BackgroundRuntimeTest, AnUnreadableSettingsFileIsReportedOnceAndPassesResumeOnceItIsFixed) {
    configure({});
    const fs::path file = settings::settings_file_path();
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the runtime can read it.
    std::ofstream(file, std::ios::trunc) << "{ not json";
    start_background_transfer_runtime(app);
    // Polls the console instead of using passes(), which would wait in vain because no pass is
    // counted without settings.
    ASSERT_TRUE(eventually([&] { return lines_with("background settings need attention: ") > 0; }));
    // At 20 ms per retry this leaves room for about seven more attempts, each of which would add a
    // line if repeats were printed.
    std::this_thread::sleep_for(150ms);  // several retries
    EXPECT_EQ(lines_with("background settings need attention: unable to parse desktop settings: "), 1u);
    {
        std::lock_guard lock(pass_mutex);
        EXPECT_EQ(passes_done, 0) << "a pass without settings counts nothing";
    }
    // Running describes the thread, not the state of its settings, so it stays true during the
    // retries.
    EXPECT_TRUE(background_runtime_snapshot(&app).running);

    // Writes valid settings over the broken file. The running thread must pick them up without a
    // new start.
    configure({});
    EXPECT_TRUE(passes(1));
}

TEST_F(BackgroundRuntimeTest, StartAndStopCanBeRepeatedAndKeepTheSnapshot) {
    configure({});
    EXPECT_FALSE(background_runtime_snapshot(&app).running) << "never started";
    // A null handle is allowed and gives the same answer as a runtime that was never started.
    EXPECT_FALSE(background_runtime_snapshot(nullptr).running);

    start_background_transfer_runtime(app);
    // Starting a started runtime, like stopping a stopped one further down, must change nothing.
    start_background_transfer_runtime(app);
    ASSERT_TRUE(passes(1));
    // Kept to compare after the restart: readers that hold the shared snapshot must go on seeing
    // the current one.
    const SharedRuntimeSnapshot shared = (*runtime.lock())->snapshot;
    EXPECT_TRUE(background_runtime_snapshot(&app).running);

    stop_background_transfer_runtime(app);
    stop_background_transfer_runtime(app);
    EXPECT_FALSE(background_runtime_snapshot(&app).running);
    EXPECT_EQ(tray_background_status(true, false), CLOSE_TO_BACKGROUND_NOT_RUNNING);

    start_background_transfer_runtime(app);
    ASSERT_TRUE(passes(1));
    EXPECT_TRUE(background_runtime_snapshot(&app).running);
    // Compares the shared object itself, not its contents, so the restart has reused the snapshot
    // and not replaced it.
    EXPECT_EQ((*runtime.lock())->snapshot, shared);

    // A poisoned runtime mutex: nothing starts or stops, and the copy is a fresh snapshot.
    runtime.poison();
    EXPECT_FALSE(background_runtime_snapshot(&app).running);
    stop_background_transfer_runtime(app);
    // The mark must be cleared before the test ends; otherwise the stop in TearDown would do
    // nothing either, and the thread would outlive the fixture.
    runtime.mutex().clear_poison();
    // The false answer under poison came from the fresh snapshot. The shared one still says
    // running, so the stop in between had no effect.
    EXPECT_TRUE(background_runtime_snapshot(&app).running) << "the thread was not stopped";
}

// ---------------------------------------------------------------------------------------------
// Sleep prevention while a phone's upload is held half sent.

TEST_F(BackgroundRuntimeTest, AnActiveUploadTakesTheLogin1LockWithinOnePassAndFinishingReleasesIt) {
    // The fake must own its name on the system bus before an upload starts, or the first attempt
    // to take the lock would fail.
    FakeInhibitorService login1(system_bus.address(), FakeInhibitorService::Kind::login1);
    ASSERT_TRUE(login1.ready());
    configure({"space-a"});
    start_background_transfer_runtime(app);
    ASSERT_TRUE(passes(1));
    EXPECT_EQ(sleep_status(), std::string(SLEEP_PREVENTION_IDLE));

    const HeldUpload held = hold_upload("space-a");
    ASSERT_TRUE(passes(2));  // the pass in progress may have counted before the chunk
    // Asserted, not just expected, because front() on an empty list would be undefined.
    ASSERT_EQ(login1.requests().size(), 1u);
    const auto request = login1.requests().front();
    EXPECT_EQ(request.what, "sleep:idle");
    EXPECT_EQ(request.mode, "block");
    EXPECT_EQ(request.who, "Kestrova Desktop");
    EXPECT_EQ(login1.held(), 1u);
    BackgroundRuntimeSnapshot snapshot = background_runtime_snapshot(&app);
    EXPECT_EQ(snapshot.active_upload_count, 1u);
    EXPECT_TRUE(snapshot.sleep_prevention_active);
    EXPECT_EQ(snapshot.sleep_prevention_error, std::nullopt);
    EXPECT_EQ(sleep_status(), "Protecting 1 active upload(s) from computer sleep.");
    EXPECT_EQ(lines_with("sleep prevention active for 1 upload(s)"), 1u);

    // Held across passes, not taken again.
    ASSERT_TRUE(passes(2));
    EXPECT_EQ(login1.requests().size(), 1u);

    // The login manager lets go (as when it restarts): the next pass takes a new lock.
    login1.drop_all();
    ASSERT_TRUE(passes(2));
    // Two requests in total but one lock held: the new lock replaces the dropped one and is not
    // added to it.
    EXPECT_EQ(login1.requests().size(), 2u);
    EXPECT_EQ(login1.held(), 1u);
    // The same "released" line is used for a stale lock and for an idle one; only the reason after
    // the colon differs.
    EXPECT_EQ(lines_with("sleep prevention released after 1 upload(s): restarting stale assertion"), 1u);

    finish(held);
    ASSERT_TRUE(passes(2));
    EXPECT_EQ(login1.held(), 0u) << "finishing the upload releases the lock";
    snapshot = background_runtime_snapshot(&app);
    EXPECT_EQ(snapshot.active_upload_count, 0u);
    EXPECT_FALSE(snapshot.sleep_prevention_active);
    EXPECT_EQ(lines_with("sleep prevention released after 1 upload(s): idle or disabled"), 1u);
    EXPECT_EQ(sleep_status(), std::string(SLEEP_PREVENTION_IDLE));
}

TEST_F(BackgroundRuntimeTest, WithoutLogin1OrASessionBusSleepPreventionIsUnavailableAndUploadsGoOn) {
    // These locals lie over the fixture's variables and give them back at the end of the test. The
    // system address names a socket that does not exist, and the session address is absent
    // altogether.
    EnvironmentVariable no_system_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (scratch / "no-bus").string());
    EnvironmentVariable no_session_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    configure({"space-a"});
    start_background_transfer_runtime(app);
    ASSERT_TRUE(passes(1));

    const HeldUpload held = hold_upload("space-a");
    // Four passes give at least three full ones after the chunk, so the single console line
    // checked below means that repeats are held back.
    ASSERT_TRUE(passes(4));
    const BackgroundRuntimeSnapshot snapshot = background_runtime_snapshot(&app);
    // A failed lock does not touch the count, and the receiver goes on taking chunks, as finish()
    // shows below.
    EXPECT_EQ(snapshot.active_upload_count, 1u);
    EXPECT_FALSE(snapshot.sleep_prevention_active);
    ASSERT_TRUE(snapshot.sleep_prevention_error);
    const std::string& error = *snapshot.sleep_prevention_error;
    // The error names both attempts in order, login1 first and then the session. The bus library's
    // own words in between are not fixed, so only the start and the end are compared.
    EXPECT_TRUE(error.starts_with("unable to start sleep inhibitor: sleep prevention is unavailable: login1: ")) << error;
    EXPECT_TRUE(error.ends_with("; session inhibitors: no session bus")) << error;
    EXPECT_EQ(sleep_status(), "Background monitor is running; sleep prevention needs attention: " + error);
    EXPECT_EQ(lines_with("sleep prevention unavailable: unable to start sleep inhibitor: "), 1u)
        << "printed once, not in every pass";

    finish(held);
    ASSERT_TRUE(passes(2));
    // Once no upload needs protection, the old error is dropped and not left standing.
    EXPECT_EQ(background_runtime_snapshot(&app).sleep_prevention_error, std::nullopt);
    EXPECT_EQ(sleep_status(), std::string(SLEEP_PREVENTION_IDLE));
}

TEST_F(BackgroundRuntimeTest, WithoutLogin1TheSessionScreensaverInhibitsIdling) {
    // The system bus is running but has no login1 on it, so the first attempt fails and the
    // session bus is tried.
    FakeInhibitorService screensaver(session_bus.address(), FakeInhibitorService::Kind::screensaver);
    ASSERT_TRUE(screensaver.ready());
    configure({"space-a"});
    start_background_transfer_runtime(app);
    ASSERT_TRUE(passes(1));

    const HeldUpload held = hold_upload("space-a");
    ASSERT_TRUE(passes(2));
    ASSERT_EQ(screensaver.requests().size(), 1u);
    EXPECT_EQ(screensaver.requests().front().who, "Kestrova Desktop");
    EXPECT_TRUE(background_runtime_snapshot(&app).sleep_prevention_active);

    finish(held);
    ASSERT_TRUE(passes(2));
    EXPECT_EQ(screensaver.released(), 1u) << "given back with UnInhibit";
    EXPECT_FALSE(background_runtime_snapshot(&app).sleep_prevention_active);
}

TEST_F(BackgroundRuntimeTest, WithTheSettingOffUploadsAreCountedButSleepIsNotPrevented) {
    FakeInhibitorService login1(system_bus.address(), FakeInhibitorService::Kind::login1);
    ASSERT_TRUE(login1.ready());
    configure({"space-a"});
    // Must follow configure(), which writes the settings, and come before the start, so that even
    // the first pass reads the changed value.
    change_settings([](settings::DesktopSettings& s) { s.warn_before_sleep_interrupts = false; });
    start_background_transfer_runtime(app);
    ASSERT_TRUE(passes(1));

    const HeldUpload held = hold_upload("space-a");
    ASSERT_TRUE(passes(2));
    const BackgroundRuntimeSnapshot snapshot = background_runtime_snapshot(&app);
    // Counting does not depend on the setting: the number is still right, but nothing is asked of
    // login1.
    EXPECT_EQ(snapshot.active_upload_count, 1u);
    EXPECT_FALSE(snapshot.sleep_prevention_active);
    EXPECT_TRUE(login1.requests().empty());
    // Called directly because sleep_status() passes true for the setting. With false the disabled
    // text is given even while an upload is active.
    EXPECT_EQ(sleep_prevention_status(false, snapshot.running, snapshot.active_upload_count,
                                      snapshot.sleep_prevention_active, snapshot.sleep_prevention_error),
              std::string(SLEEP_PREVENTION_DISABLED));
    finish(held);
}

TEST_F(BackgroundRuntimeTest, StoppingReleasesAHeldLock) {
    FakeInhibitorService login1(system_bus.address(), FakeInhibitorService::Kind::login1);
    ASSERT_TRUE(login1.ready());
    configure({"space-a"});
    start_background_transfer_runtime(app);
    ASSERT_TRUE(passes(1));
    const HeldUpload held = hold_upload("space-a");
    // Waits for the lock itself and not for passes, since the stop below is only of interest while
    // a lock is held.
    ASSERT_TRUE(eventually([&] { return login1.held() == 1; }));

    // The upload is never finished here, so the stop is the only thing that can release the lock.
    stop_background_transfer_runtime(app);
    // The fake learns of the release over the bus, a moment after the call, so the test polls for
    // it.
    EXPECT_TRUE(eventually([&] { return login1.held() == 0; }));
    EXPECT_EQ(lines_with("sleep prevention released after 1 upload(s): desktop exiting"), 1u);
    const BackgroundRuntimeSnapshot snapshot = background_runtime_snapshot(&app);
    EXPECT_FALSE(snapshot.running);
    EXPECT_FALSE(snapshot.sleep_prevention_active);
    // The phone's upload is still half sent, but a stopped runtime reports 0: stopping resets the
    // snapshot and does not keep the last count.
    EXPECT_EQ(snapshot.active_upload_count, 0u);
}

}  // namespace
}  // namespace kestrova::app
