/*
 * Runs the media import loop on a real thread and checks when passes start, how refresh, cancel
 * and stop requests reach a pass, and what ends up in the status and the log. The fixture shares a
 * core, a signal and a stop flag with the thread; a test prepares files, starts the loop, waits
 * with eventually() and then reads the shared state. Where a request has to land in the middle of
 * a pass, a gate blocks the first file read until the request has been made. The last test starts
 * a complete receiver and drives the same import over HTTP.
 */
#include <condition_variable>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/identifiers.hpp"
#include "native_receiver/library/media_import_fixtures.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/receiver_handle.hpp"
#include "support/loopback_client.hpp"

namespace kestrova::native_receiver::library {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::MediaImportTest;
using testing::write_bytes;

// Holds a pass at its first file read until released.
class Gate {
public:
    // Runs on the import thread as before_file_read. open_ stays true once set, so later reads,
    // also those of following passes, go straight through.
    void hold(const fs::path&) {
        std::unique_lock lock(mutex_);
        reached_ = true;
        // Both directions share one condition variable, so each side wakes all waiters and every
        // wait rechecks its own flag.
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void wait_reached() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return reached_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

class MediaImportLoopTest : public MediaImportTest {
protected:
    // Destroying a joinable std::thread ends the process, so tests that leave the loop running
    // rely on this join.
    void TearDown() override { stop_thread(); }

    void start(MediaImportOptions options = {}) {
        stop_flag = std::make_shared<std::atomic<bool>>(false);
        // The captures are copies, so the thread does not reach into the fixture. A callback
        // inside options may still refer to a test's local Gate, which has to outlive the reads
        // that use it.
        thread = std::thread([core = core, stop = stop_flag, signal = signal, options] {
            run_media_import_loop(core, stop, signal, options);
        });
    }
    void stop_thread() {
        // Some tests join the thread themselves; TearDown then comes through here with nothing
        // left to do.
        if (!thread.joinable()) return;
        // The order matters: set the flag, take and drop the signal's mutex, then notify. A loop
        // that checks the flag under that mutex has then either seen it or is already waiting when
        // the notification comes. Without the lock the wake-up could fall between check and wait
        // and be lost.
        stop_flag->store(true);
        { auto held = signal->mutex.lock(); }
        signal->condition.notify_all();
        thread.join();
    }

    // Receiver log lines of finished passes, in order.
    std::vector<std::string> pass_lines() {
        std::vector<std::string> lines;
        std::istringstream in(testing::read_text(receiver_metadata_folder(root()) / "logs" / "receiver.log"));
        for (std::string line; std::getline(in, line);) {
            // Cuts off whatever the logger puts before the marker, so tests can compare whole
            // lines from "media_discovery_" on; other log lines are skipped.
            if (const auto at = line.find("media_discovery_"); at != std::string::npos) lines.push_back(line.substr(at));
        }
        return lines;
    }

    // The temporary from locked() lives until the end of the full expression, so the core stays
    // locked for the whole call and is free again on return.
    nlohmann::json refresh() { return refresh_media_discovery(*locked()); }
    nlohmann::json cancel() { return cancel_media_discovery(*locked()); }

    StopFlag stop_flag;
    std::thread thread;
};

TEST_F(MediaImportLoopTest, TheFirstPassRunsWithoutARequest) {
    // Written before the loop starts, so that the first pass is sure to find it.
    write_bytes(root() / "a.jpg", "jpeg");
    start();
    ASSERT_TRUE(eventually([&] { return status().completed_at.has_value(); }));
    const auto finished = status();
    EXPECT_FALSE(finished.running);
    EXPECT_FALSE(finished.cancelled);
    EXPECT_FALSE(finished.error);
    EXPECT_EQ(finished.imported_files, 1u);
    // imported_bytes=4 is the length of "jpeg".
    EXPECT_EQ(pass_lines(), std::vector<std::string>{
                                "media_discovery_complete scanned_files=1 hashed_files=1 imported_files=1 imported_bytes=4"});
}

TEST_F(MediaImportLoopTest, WithoutRequestsThePassesRepeatAfterTheIdleWait) {
    // Nobody sets the signal here, so passes after the first can come only from the idle wait
    // running out; 50 ms keeps three of them quick.
    start(MediaImportOptions{.idle_wait = std::chrono::milliseconds(50)});
    ASSERT_TRUE(eventually([&] { return pass_lines().size() >= 3; }));
}

TEST_F(MediaImportLoopTest, RefreshesDuringAPassCauseExactlyOneMore) {
    write_bytes(root() / "a.jpg", "jpeg");
    Gate gate;
    start(MediaImportOptions{.discovery = {.before_file_read = [&](const fs::path& file) { gate.hold(file); }}});
    gate.wait_reached();
    // The pass is blocked at its file read, so this request is certain to arrive while it runs.
    const auto answer = refresh();
    EXPECT_EQ(answer["requested"], true);
    EXPECT_EQ(answer["media_discovery"]["running"], true);
    // The dump starts with "{", so position 1 means that "media_discovery" is the first key, ahead
    // of "requested".
    EXPECT_EQ(answer.dump().find("\"media_discovery\""), 1u);  // keys in byte order
    refresh();
    gate.open();
    ASSERT_TRUE(eventually([&] { return pass_lines().size() == 2 && !status().running; }));
    // After the join no pass can add another line, so the count checked next is final: the held
    // pass and one more for both refreshes together.
    stop_thread();
    EXPECT_EQ(pass_lines().size(), 2u);
    EXPECT_EQ(resource_count(), 1u);
}

TEST_F(MediaImportLoopTest, ACancelWhileIdleIsDropped) {
    start();
    ASSERT_TRUE(eventually([&] { return status().completed_at.has_value(); }));
    const auto answer = cancel();
    EXPECT_EQ(answer["cancel_requested"], false);
    EXPECT_EQ(answer["media_discovery"]["cancellation_requested"], false);
    // The next pass is requested through the signal itself, not with refresh(): a refresh also
    // withdraws an earlier cancel and would hide one that had wrongly been kept.
    write_bytes(root() / "a.jpg", "jpeg");
    { auto held = signal->mutex.lock(); signal->pending = true; }
    signal->condition.notify_all();
    ASSERT_TRUE(eventually([&] { return pass_lines().size() == 2; }));
    EXPECT_FALSE(status().cancelled);
    EXPECT_EQ(status().imported_files, 1u);
}

TEST_F(MediaImportLoopTest, ACancelDuringAPassEndsItCancelled) {
    write_bytes(root() / "a.jpg", "jpeg");
    write_bytes(root() / "b.jpg", "jpeg");
    Gate gate;
    start(MediaImportOptions{.discovery = {.before_file_read = [&](const fs::path& file) { gate.hold(file); }}});
    gate.wait_reached();
    const auto answer = cancel();
    EXPECT_EQ(answer["cancel_requested"], true);
    EXPECT_EQ(answer["media_discovery"]["cancellation_requested"], true);
    // Still pending, because the pass cannot act on the cancel before the gate opens; once the
    // pass has ended the request is gone and only the cancelled mark remains.
    EXPECT_TRUE(status().cancellation_requested);
    gate.open();
    ASSERT_TRUE(eventually([&] { return status().completed_at.has_value(); }));
    EXPECT_TRUE(status().cancelled);
    EXPECT_FALSE(status().cancellation_requested);
    ASSERT_EQ(pass_lines().size(), 1u);
    // Only the start of the line is fixed; the counts are left open.
    EXPECT_TRUE(pass_lines()[0].starts_with("media_discovery_cancelled scanned_files=")) << pass_lines()[0];
}

TEST_F(MediaImportLoopTest, ARefreshAfterACancelLetsThePassFinish) {
    write_bytes(root() / "a.jpg", "jpeg");
    Gate gate;
    start(MediaImportOptions{.discovery = {.before_file_read = [&](const fs::path& file) { gate.hold(file); }}});
    gate.wait_reached();
    cancel();
    refresh();
    gate.open();
    // The refresh also asked for one more pass, which finds nothing new.
    ASSERT_TRUE(eventually([&] { return pass_lines().size() == 2; }));
    // The held pass ends as complete, not as cancelled, so the later refresh took the cancel back.
    EXPECT_EQ(pass_lines()[0], "media_discovery_complete scanned_files=1 hashed_files=1 imported_files=1 imported_bytes=4");
    EXPECT_EQ(resource_count(), 1u);
}

TEST_F(MediaImportLoopTest, AFailedPassIsRecordedAndTheNextOneClearsIt) {
    // The payload "nope" is not JSON, so the pass fails on reading this row.
    testing::run_store_sql(root(),
                           "INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, "
                           "updated_at, stored) VALUES ('bad', 'nope', 'verified', 1, 1, '', 1)");
    start();
    ASSERT_TRUE(eventually([&] { return status().completed_at.has_value(); }));
    // completed_at is set for a failed pass too, so it alone does not mean success; error has to
    // be looked at as well.
    ASSERT_TRUE(status().error);
    EXPECT_FALSE(status().running);
    ASSERT_EQ(pass_lines().size(), 1u);
    EXPECT_TRUE(pass_lines()[0].starts_with("media_discovery_failed error=media discovery resource row is damaged"));

    // The damaged row has to go before the refresh, or the second pass would fail on it again.
    testing::run_store_sql(root(), "DELETE FROM resource_state WHERE resource_id = 'bad'");
    refresh();
    ASSERT_TRUE(eventually([&] { return pass_lines().size() == 2; }));
    EXPECT_FALSE(status().error);
}

TEST_F(MediaImportLoopTest, AStopDuringAPassRecordsItCancelled) {
    write_bytes(root() / "a.jpg", "jpeg");
    Gate gate;
    start(MediaImportOptions{.discovery = {.before_file_read = [&](const fs::path& file) { gate.hold(file); }}});
    gate.wait_reached();
    // No notification is needed: the thread is waiting at the gate, not on the signal. It finds
    // the flag after the gate opens.
    stop_flag->store(true);
    gate.open();
    thread.join();
    EXPECT_TRUE(status().cancelled);
    EXPECT_FALSE(status().running);
    // The file whose read was held does not get into the core once the stop is seen.
    EXPECT_EQ(resource_count(), 0u);
}

// A port nothing listens on right now (the system's choice, released again).
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port stays 0 and bind lets the system choose a port; getsockname then reads
    // back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A real receiver in this process: its import thread runs the import, the desktop's routes
// reach it over the loopback control address, and stopping the receiver joins the thread.
TEST(MediaImportReceiverTest, TheRunningReceiverImportsAndAnswersTheDesktopRoutes) {
    // HOME and XDG_DATA_HOME are pointed here before the handle exists, so that data looked up
    // through them stays in the scratch folder.
    kestrova::testing::ScratchFolder home;
    kestrova::testing::ScratchFolder backup;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    // The contents carry no date and the file is brand new, so the year 2022 expected below can
    // come only from the folder name.
    write_bytes(backup.path() / "2022/03/IMG_1.HEIC", "heic bytes");

    NativeReceiverHandle handle(NativeReceiverServices{
        .connection_services = receiver_connection_services,
        .media_import_loop = media_import_loop,
        .bonjour_hostname = [] { return std::optional<std::string>(); }});
    const std::uint16_t port = free_port();
    auto started = handle.ensure(fmt::format("https://127.0.0.1:{}", port), port, backup.path(), "Desk", "Photos", std::nullopt,
                                 "yyyy-mm", std::nullopt);
    ASSERT_TRUE(started) << started.error();
    const SharedCore core = handle.runtime()->core;
    ASSERT_TRUE(eventually([&] {
        auto held = core->lock();
        // The lock can fail, so the result is tested before the status is read; a failed try just
        // counts as not finished yet.
        return held && (*held)->media_import_status.completed_at.has_value();
    }));
    {
        auto held = core->lock();
        ASSERT_TRUE(held);
        EXPECT_EQ((*held)->media_import_status.imported_files, 1u);
        ASSERT_EQ((*held)->resources.size(), 1u);
        (*held)->resources.for_each([](std::string_view, const NativeResource& resource) {
            EXPECT_EQ(resource.captured_year, "2022");
        });
    }

    auto session = handle.desktop_session();
    ASSERT_TRUE(session) << session.error();
    // Takes the digits after the last colon, so a URL ending in ":4567" gives 4567.
    const std::uint16_t control_port = static_cast<std::uint16_t>(
        std::stoi(started->control_url.substr(started->control_url.rfind(':') + 1)));
    const auto post = [&](std::string_view path, std::string_view token) {
        kestrova::testing::LoopbackClient client(control_port, kestrova::testing::LoopbackClient::Mode::Plain);
        client.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                path, token));
        return client.receive_answer();
    };
    const auto refreshed = post("/api/v1/library/discovery/refresh", session->token);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->status, 200) << refreshed->body;
    EXPECT_EQ(nlohmann::json::parse(refreshed->body)["requested"], true);
    const auto cancelled = post("/api/v1/library/discovery/cancel", session->token);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 200) << cancelled->body;
    // Only the key is checked: whether the pass asked for just before is still running at this
    // moment is a matter of timing.
    EXPECT_TRUE(nlohmann::json::parse(cancelled->body).contains("cancel_requested"));

    // A phone may not drive the import.
    {
        // The lock ends with this block, before the requests below, whose handlers work on the
        // same core. Only the token's hash is stored, while the request sends the token itself.
        auto held = core->lock();
        ASSERT_TRUE(held);
        NativeDevice phone;
        phone.client_device_id = "phone-1";
        phone.client_device_name = "Phone";
        phone.paired_at = "2025-01-01T00:00:00Z";
        (*held)->devices.emplace("phone-1", phone);
        (*held)->token_hashes.emplace(token_hash("ks2-phonetoken"), "phone-1");
    }
    for (const std::string_view path : {"/api/v1/library/discovery/refresh", "/api/v1/library/discovery/cancel"}) {
        const auto refused = post(path, "ks2-phonetoken");
        ASSERT_TRUE(refused);
        // 403 and not 401: the token is known, but it belongs to a phone.
        EXPECT_EQ(refused->status, 403);
        EXPECT_EQ(refused->error(), "only the local Desktop session can audit the backup library");
    }

    handle.stop();
    EXPECT_FALSE(handle.is_running());
}

}  // namespace
}  // namespace kestrova::native_receiver::library
