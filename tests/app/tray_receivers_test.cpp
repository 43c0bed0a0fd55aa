// Pause and resume from the tray, the stop of every receiver at exit and the menu's dispatch,
// with real receivers of configured backup spaces and a default receiver in this process.

#include "app/tray_receivers.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/tray_menu.hpp"
#include "desktop/receivers/space_receiver_fixture.hpp"
#include "desktop/receivers/test_receiver.hpp"

namespace kestrova::app {
namespace {

namespace fs = std::filesystem;
using desktop::RECEIVING_PAUSED_FROM_TRAY;
using testing::error_of;

// Wires the functions under test to the receivers of the base fixture through app, and records
// what they cause outside themselves: presentations, console lines, windows shown and quits.
class TrayReceiversTest : public testing::SpaceReceiverTest {
protected:
    void SetUp() override {
        // Stands in for the real menu: each presentation is appended under the mutex, so a test
        // can look at the latest one.
        items.attach([this](const TrayPresentation& shown) {
            std::lock_guard lock(mutex);
            rendered.push_back(shown);
        });
    }

    // Starts the receivers in the order given, which matters to tests that look at ports.
    void start_spaces(const std::vector<std::string>& ids) {
        for (const std::string& id : ids) {
            const auto started = ensure_at(id);
            ASSERT_TRUE(started) << id << ": " << started.error();
        }
    }
    void start_default_receiver() {
        // The lock is held while the handle is replaced and started, so no other user of the
        // default receiver sees it half set up.
        auto held = default_receiver.lock();
        **held = testing::new_test_handle();
        const auto started = testing::start_test_receiver(*(**held), folder_of("default"), "legacy-default");
        ASSERT_TRUE(started) << started.error();
    }
    // False both for a space that has no entry and for one whose receiver has stopped; tests that
    // need to tell these apart use entry_count().
    bool running(std::string_view id) {
        auto* handle = handle_of(id);
        return handle != nullptr && handle->is_running();
    }
    // Gives 0 when there is no handle or no runtime, so a port must be read while the receiver
    // runs.
    std::uint16_t port_of(std::string_view id) {
        auto* handle = handle_of(id);
        return handle != nullptr && handle->runtime() != nullptr ? handle->runtime()->port : 0;
    }
    bool default_running() {
        auto held = default_receiver.lock();
        return **held && (**held)->is_running();
    }
    // Returns a copy made under the lock, which is released at the end of the statement; two calls
    // may therefore see different states.
    desktop::TrayReceiverRuntimeState tray_now() { return **tray.lock(); }
    std::optional<TrayPresentation> last_rendered() {
        std::lock_guard lock(mutex);
        if (rendered.empty()) return std::nullopt;
        return rendered.back();
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return console;
    }

    TrayMenuItems items;
    std::mutex mutex;
    std::vector<TrayPresentation> rendered;
    std::vector<std::string> console;
    int windows_shown = 0;
    int quits = 0;
    // Called each time the code under test asks for the LAN host, which lets a test act in the
    // middle of a resume.
    std::function<void()> before_host_lookup;
    // Holds pointers to the fixture's members and callbacks that capture this, so the handle and
    // its copies are valid only as long as the fixture.
    ReceiverAppHandle app{
        .tray_runtime = &tray,
        .receiver_sessions = &receivers,
        .default_receiver = &default_receiver,
        .receiver_session = &session,
        .tray_menu_items = &items,
        .show_main_window = [this] { ++windows_shown; },
        .quit = [this] { ++quits; },
        .lan_host = [this]() -> Result<std::string> {
            // The hook runs first, so whatever it changes is in place before the receiver being
            // started gets its address. An empty hook is skipped.
            if (before_host_lookup) before_host_lookup();
            return std::string("127.0.0.1");
        },
        .console =
            [this](std::string_view line) {
                std::lock_guard lock(mutex);
                console.emplace_back(line);
            },
    };
};

TEST_F(TrayReceiversTest, PauseStopsEveryReceiverAndResumeRestartsExactlyTheSpacesItStopped) {
    configure({"space-c", "space-a", "space-b"});
    // Started out of alphabetical order on purpose: the sorted list expected after the pause
    // cannot then come from the start order. It also gives space-c the preferred port 8765 and
    // space-a 8766, as the check after the resume assumes.
    start_spaces({"space-c", "space-a"});
    start_default_receiver();
    // Ports are noted before the pause, because port_of depends on a live runtime.
    const std::uint16_t port_a = port_of("space-a");
    const std::uint16_t port_c = port_of("space-c");

    ASSERT_TRUE(pause_receivers_from_tray(app));
    EXPECT_FALSE(running("space-a"));
    EXPECT_FALSE(running("space-c"));
    EXPECT_FALSE(default_running());
    EXPECT_TRUE(tray_now().paused);
    // The pause remembers only the two spaces that were running; space-b is configured but was
    // never started, and the default receiver is not listed.
    EXPECT_EQ(tray_now().stopped_space_ids, (std::vector<std::string>{"space-a", "space-c"})) << "sorted";
    EXPECT_EQ(last_rendered(), tray_presentation(true));
    EXPECT_EQ(last_rendered()->status_text, "Receiving paused");
    EXPECT_EQ(last_rendered()->tooltip, "Kestrova Desktop \u2014 receiving paused");
    EXPECT_EQ(lines(), std::vector<std::string>{"receivers paused from system tray"});

    // While paused no space receiver starts, from the command or anywhere else.
    EXPECT_EQ(error_of(ensure_at("space-b", std::nullopt)), RECEIVING_PAUSED_FROM_TRAY);
    EXPECT_FALSE(running("space-b"));

    ASSERT_TRUE(resume_receivers_from_tray(app));
    EXPECT_TRUE(running("space-a"));
    EXPECT_TRUE(running("space-c"));
    // Restarted by the port rule: the preferred port, or the fallback range when another test
    // holds it (the tray's D-Bus test, alone in its network namespace, sees the same ports).
    for (const auto& [id, before, preferred] : {std::tuple{"space-a", port_a, 8766}, std::tuple{"space-c", port_c, 8765}}) {
        // For space-a this accepts its earlier port, 8766, or 8768 to 8795. The 0 that port_of
        // gives for a missing runtime fails, unless it was also 0 before the pause.
        const std::uint16_t now = port_of(id);
        EXPECT_TRUE(now == before || now == preferred || (now >= 8768 && now <= 8795)) << id << " on " << now;
    }
    EXPECT_FALSE(running("space-b")) << "only the spaces the pause stopped";
    EXPECT_FALSE(default_running()) << "the default receiver stays stopped";
    EXPECT_FALSE(tray_now().paused);
    EXPECT_TRUE(tray_now().stopped_space_ids.empty());
    EXPECT_EQ(last_rendered(), tray_presentation(false));
    EXPECT_EQ(lines().back(), "receivers resumed from system tray");
    EXPECT_EQ(windows_shown, 0);
}

// A pause with nothing to stop still sets the flag and redraws the menu, and the following resume
// starts nothing, even though space-a is configured.
TEST_F(TrayReceiversTest, PauseAndResumeWithNothingRunning) {
    configure({"space-a"});
    ASSERT_TRUE(pause_receivers_from_tray(app));
    EXPECT_TRUE(tray_now().paused);
    EXPECT_TRUE(tray_now().stopped_space_ids.empty());
    EXPECT_EQ(last_rendered(), tray_presentation(true));

    ASSERT_TRUE(resume_receivers_from_tray(app));
    EXPECT_FALSE(tray_now().paused);
    EXPECT_FALSE(running("space-a"));
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"receivers paused from system tray", "receivers resumed from system tray"}));
}

TEST_F(TrayReceiversTest, AReceiverWhoseAcceptLoopEndedIsNotRemembered) {
    configure({"space-a", "space-b"});
    start_spaces({"space-a", "space-b"});
    // The entry for space-a stays in place but its receiver no longer runs. The pause must judge
    // by the running state and not by the entry, or a later resume would start a receiver that had
    // ended before the pause.
    end_accept_loop(*handle_of("space-a"));
    ASSERT_TRUE(pause_receivers_from_tray(app));
    EXPECT_EQ(tray_now().stopped_space_ids, std::vector<std::string>{"space-b"});
    EXPECT_FALSE(running("space-a"));
}

// A resume is all or nothing for the spaces it handles: one failure stops those it had already
// restarted and restores the paused state with the full list, so the user can try again.
TEST_F(TrayReceiversTest, AResumeThatFailsForOneSpaceStopsWhatItRestarted) {
    configure({"space-a", "space-b", "space-c"});
    start_spaces({"space-a", "space-b"});
    ASSERT_TRUE(pause_receivers_from_tray(app));
    // Moving the folder away makes space-b fail to start while its configuration stays unchanged.
    // The += works on the temporary path that folder_of returns.
    fs::rename(folder_of("space-b"), folder_of("space-b") += ".away");

    // Another caller starts a space while the flag is clear, between the two restarts.
    int lookups = 0;
    before_host_lookup = [&] {
        // The counter equals 2 only once, so space-c is started a single time even if that start
        // causes another lookup.
        if (++lookups == 2) {
            ASSERT_TRUE(ensure_at("space-c")) << "receiving is not paused during a resume";
        }
    };
    // Spaces are taken in sorted order: space-a restarts, then space-b fails on its missing
    // folder, and space-a is stopped again.
    const Status resumed = resume_receivers_from_tray(app);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error(),
              "unable to resume all paused receivers: space-b: The backup folder is unavailable. Connect the original "
              "drive or choose another folder.");
    EXPECT_FALSE(running("space-a")) << "restarted, then stopped again";
    EXPECT_FALSE(running("space-b"));
    EXPECT_TRUE(running("space-c")) << "started meanwhile by another caller: not this resume's to stop";
    EXPECT_TRUE(tray_now().paused);
    // Both ids are kept, including space-a, which had restarted for a moment; space-c is not added
    // although it is running.
    EXPECT_EQ(tray_now().stopped_space_ids, (std::vector<std::string>{"space-a", "space-b"}));
    EXPECT_EQ(last_rendered(), tray_presentation(true));

    // From the menu: the error is printed and the window shown; once the folder is back, both run.
    before_host_lookup = nullptr;
    // The hook was cleared above, so this second attempt fails on the folder alone. The menu path
    // adds its own prefix to the error and shows the window, since a tray click has no other place
    // to report a failure.
    handle_tray_menu_event(app, TRAY_RESUME_ID);
    EXPECT_EQ(windows_shown, 1);
    EXPECT_EQ(lines().back(), "unable to resume receivers from tray: " + resumed.error());
    fs::rename(folder_of("space-b") += ".away", folder_of("space-b"));
    // The remembered list survived two failed attempts, so this one brings back both spaces. The
    // window count stays at 1 because success shows nothing.
    handle_tray_menu_event(app, TRAY_RESUME_ID);
    EXPECT_TRUE(running("space-a"));
    EXPECT_TRUE(running("space-b"));
    EXPECT_EQ(windows_shown, 1);
}

TEST_F(TrayReceiversTest, MissingAndPoisonedStateFailsWithItsText) {
    configure({"space-a"});
    start_spaces({"space-a"});
    {
        // The copy shares state with app except for the one pointer set to null, so an effect on
        // the tray state made through it is visible in the fixture.
        ReceiverAppHandle missing = app;
        missing.tray_runtime = nullptr;
        EXPECT_EQ(error_of(pause_receivers_from_tray(missing)), "tray receiver state is unavailable");
        EXPECT_EQ(error_of(resume_receivers_from_tray(missing)), "tray receiver state is unavailable");
        missing = app;
        missing.receiver_sessions = nullptr;
        EXPECT_EQ(error_of(pause_receivers_from_tray(missing)), "backup space receiver state is unavailable");
        EXPECT_TRUE(running("space-a"));
        (*tray.lock())->paused = false;
    }

    // Poisoning makes the lock report failure, as after a holder that ended abnormally, without
    // needing a real crash.
    receivers.poison();
    EXPECT_EQ(error_of(pause_receivers_from_tray(app)), "backup space receiver session lock failed");
    // Healed first, because the check on space-a below has to look its handle up again.
    receivers.mutex().clear_poison();
    EXPECT_TRUE(tray_now().paused) << "the flag was set before the map failed";
    EXPECT_TRUE(running("space-a")) << "receivers not reached run on";

    tray.poison();
    EXPECT_EQ(error_of(pause_receivers_from_tray(app)), "tray receiver state lock failed");
    // Pause and resume report the same poisoned state with different texts: pause names the lock
    // failure, resume calls the state unavailable.
    EXPECT_EQ(error_of(resume_receivers_from_tray(app)), "tray receiver state is unavailable");
    handle_tray_menu_event(app, TRAY_PAUSE_ID);
    EXPECT_EQ(lines().back(), "unable to pause receivers from tray: tray receiver state lock failed");
    // Reads as not paused.
    refresh_tray_presentation(app);
    EXPECT_EQ(last_rendered(), tray_presentation(false));
    tray.mutex().clear_poison();
}

// The second call finds everything stopped and must change nothing, so stopping at exit may be
// repeated. Unlike a pause, it leaves the paused flag clear and prints no line.
TEST_F(TrayReceiversTest, StopAllStopsTheDefaultAndEverySpaceReceiverAndKeepsTheEntries) {
    configure({"space-a", "space-b"});
    start_spaces({"space-a", "space-b"});
    start_default_receiver();
    stop_all_receivers(app);
    stop_all_receivers(app);
    EXPECT_FALSE(running("space-a"));
    EXPECT_FALSE(running("space-b"));
    EXPECT_FALSE(default_running());
    EXPECT_EQ(entry_count(), 2u);
    EXPECT_FALSE(tray_now().paused) << "not a pause";
    EXPECT_TRUE(lines().empty());
}

TEST_F(TrayReceiversTest, TheMenuDispatchesByExactId) {
    configure({});
    handle_tray_menu_event(app, TRAY_OPEN_ID);
    EXPECT_EQ(windows_shown, 1);
    // Near misses: different case, a trailing space, the disabled status entry, an empty id and an
    // unknown one. None may trigger an action, so matching is exact and unknown ids are ignored.
    for (std::string_view other : {"Kestrova-open", "kestrova-open ", "kestrova-receiver-status", "", "kestrova-status"}) {
        handle_tray_menu_event(app, other);
    }
    EXPECT_EQ(windows_shown, 1);
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(tray_now().paused);

    handle_tray_menu_event(app, TRAY_PAUSE_ID);
    EXPECT_TRUE(tray_now().paused);
    handle_tray_menu_event(app, TRAY_RESUME_ID);
    EXPECT_FALSE(tray_now().paused);
    EXPECT_EQ(windows_shown, 1) << "a successful resume shows no window";
    handle_tray_menu_event(app, TRAY_QUIT_ID);
    EXPECT_EQ(quits, 1);
}

// The pause itself must succeed with no menu to draw on.
TEST_F(TrayReceiversTest, NothingIsPresentedWithoutAnAttachedMenu) {
    configure({});
    items.detach();
    ASSERT_TRUE(pause_receivers_from_tray(app));
    EXPECT_EQ(items.shown(), std::nullopt);
    // Also shows that attaching in SetUp presented nothing by itself; otherwise that first
    // presentation would have been recorded here.
    EXPECT_EQ(last_rendered(), std::nullopt);
}

}  // namespace
}  // namespace kestrova::app
