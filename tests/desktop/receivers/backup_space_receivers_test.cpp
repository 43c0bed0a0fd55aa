// The desktop's space receivers and its default receiver, started for real in this process on
// the ports 8765-8795. Other tests may hold some of those ports meanwhile, so where a port could
// be taken the checks ask only for what the fallback rule guarantees.

#include "desktop/receivers/backup_space_receivers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/backup_volume.hpp"
#include "desktop/receivers/local_lan_host.hpp"
#include "desktop/receivers/receiver_control_urls.hpp"
#include "desktop/receivers/receiver_reset.hpp"
#include "desktop/receivers/space_receiver_fixture.hpp"
#include "desktop/receivers/test_receiver.hpp"

namespace kestrova::desktop {
namespace {

using settings::BackupSpace;
using settings::DESKTOP_SETTINGS_WRITE_LOCK;
using settings::DesktopSettings;
using settings::settings_file_path;
using settings::write_desktop_settings;

namespace fs = std::filesystem;
using native_receiver::NativeReceiverHandle;
using testing::error_of;

// The text expected both for a folder that is gone and for one whose volume does not match.
constexpr std::string_view UNAVAILABLE = backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE;

// Ids count from 1 while positions count from 0, so "space-1" is at position 0 and prefers port
// 8765.
std::vector<BackupSpace> spaces_with_ids(std::size_t count) {
    std::vector<BackupSpace> spaces(count);
    for (std::size_t i = 0; i < count; ++i) spaces[i].id = fmt::format("space-{}", i + 1);
    return spaces;
}

// The first ports belong to the configured spaces by position. With three spaces the fallback
// range is 8768 to 8795, so a fallback cannot take a port that another space prefers.
bool in_fallback(std::uint16_t port, std::size_t configured) {
    return port >= RECEIVER_BASE_PORT + configured && port <= RECEIVER_PORT_CEILING;
}

// A listener on [::]:port for the life of the object; held() is false when someone else has it.
class HeldPort {
public:
    // Failure at any step leaves held() false and throws nothing, so the caller has to ask before
    // relying on the port.
    explicit HeldPort(std::uint16_t port) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        // The steps stop at the first failure, so bind is not tried on an invalid descriptor.
        // IPV6_V6ONLY is left alone, and the system default decides whether the IPv4 port is taken
        // as well.
        held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd_, 1) == 0;
    }
    ~HeldPort() {
        // Closes the socket also when bind or listen failed and the port was not held.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to something else.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// ---------------------------------------------------------------------------------------------
// The port rule.

TEST(PreferredReceiverPortTest, PositionGivesThePortUpToTheCeiling) {
    // More spaces than the 31 ports, so both sides of the limit are covered: position 30 gives
    // 8795 and position 31 gives 8796, which is refused.
    const std::vector<BackupSpace> spaces = spaces_with_ids(40);
    struct Case {
        std::string id;
        std::string expected;  // the port, or the error text
    };
    for (const Case& c : std::vector<Case>{
             {"space-1", "8765"},
             {"space-2", "8766"},
             {"space-31", "8795"},
             {"space-32", "backup space receiver port 8796 is outside 8765-8795"},
             {"space-99", "backup space is not configured"},
             {" space-2", "backup space is not configured"},  // ids are compared exactly
         }) {
        const auto port = preferred_receiver_port_for_space(spaces, c.id);
        // Port and error text share one column, so a case that succeeds where it should fail shows
        // the port it got.
        EXPECT_EQ(port ? std::to_string(*port) : port.error(), c.expected) << c.id;
    }
    // The first of two equal ids decides.
    std::vector<BackupSpace> twice = spaces_with_ids(3);
    // Positions 1 and 2 now share an id. Position 1 gives 8765 + 1 = 8766; taking the last match
    // would give 8767.
    twice[2].id = "space-2";
    EXPECT_EQ(preferred_receiver_port_for_space(twice, "space-2").value_or(0), 8766);

    // A position that no 16-bit port can carry.
    std::vector<BackupSpace> many(56772);
    many[56770].id = "last-fitting";
    many[56771].id = "beyond";
    EXPECT_EQ(error_of(preferred_receiver_port_for_space(many, "last-fitting")),
              "backup space receiver port 65535 is outside 8765-8795");
    EXPECT_EQ(error_of(preferred_receiver_port_for_space(many, "beyond")),
              "too many backup spaces for the receiver port range");
}

TEST(PreferredReceiverPortTest, FallbackRangeStartsAboveEveryConfiguredSpace) {
    const auto three = backup_space_fallback_ports(3);
    EXPECT_EQ(three.first, 8768);
    EXPECT_EQ(three.last, 8795);
    // 8765 + 31 = 8796 lies above the last port 8795, so a loop over the range finds nothing to
    // try.
    const auto full = backup_space_fallback_ports(31);  // empty: first above last
    EXPECT_GT(full.first, full.last);
    // The start is capped at the largest port. Cut down to 16 bits, 108765 would become 43229
    // instead.
    EXPECT_EQ(backup_space_fallback_ports(100000).first, 65535);
}

// ---------------------------------------------------------------------------------------------
// Space receivers.

class BackupSpaceReceiversTest : public testing::SpaceReceiverTest {};

// Follows one start through everything it records: the map entry, the control address for the
// receiver's URL, the desktop session and the allowed folder.
TEST_F(BackupSpaceReceiversTest, FirstStartRecordsControlUrlSessionAndFolder) {
    configure({"space-1", "space-2", "space-3"});
    const auto status = ensure_at("space-1");
    ASSERT_TRUE(status) << status.error();

    // The preferred port may be busy on this machine, so a port from the fallback range is right
    // as well.
    EXPECT_TRUE(status->port == 8765 || in_fallback(status->port, 3)) << status->port;
    EXPECT_EQ(status->receiver_url, fmt::format("https://127.0.0.1:{}", status->port));
    EXPECT_EQ(status->backup_space_id, "space-1");
    EXPECT_EQ(status->backup_space_name, "Space space-1");
    EXPECT_EQ(status->desktop_name, "Kestrova Desktop");
    EXPECT_EQ(fs::path(status->backup_root), folder_of("space-1"));

    NativeReceiverHandle* handle = handle_of("space-1");
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(handle->is_running());
    EXPECT_EQ(entry_count(), 1u);

    // Requests for the public URL are sent to the control URL, which works only if the start
    // registered the pair.
    EXPECT_EQ(receiver_request_base_urls(status->receiver_url), std::vector<std::string>{status->control_url});
    const ReceiverSessionState held = session_now();
    EXPECT_EQ(held.base_url, status->receiver_url);
    // The desktop holds the token that this receiver issued, not one of its own.
    EXPECT_EQ(held.token, handle->desktop_session()->token);
    EXPECT_EQ(held.client_device_id, "desktop-ui");
    EXPECT_EQ(held.backup_space_id, "space-1");
    EXPECT_EQ(held.allowed_roots, std::vector<fs::path>{fs::canonical(folder_of("space-1"))});

    // A second start of another space keeps the desktop on the first space's session.
    const auto second = ensure_at("space-2");
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->port, status->port);
    EXPECT_EQ(session_now().backup_space_id, "space-1");
    // The session stays with the first space, but the second folder is still added to the allowed
    // roots.
    EXPECT_EQ(session_now().allowed_roots.size(), 2u);
}

TEST_F(BackupSpaceReceiversTest, TakenPreferredPortFallsBackAboveTheConfiguredSpaces) {
    configure({"space-1", "space-2", "space-3"});
    // Has to be taken before the start, since 8766 is the port that the second of the three spaces
    // prefers.
    const HeldPort own_port(8766);
    if (!own_port.held()) GTEST_SKIP() << "port 8766 is in use by another process; the fallback cannot be pinned";
    const auto status = ensure_at("space-2");
    ASSERT_TRUE(status) << status.error();
    // The next port, 8767, is not acceptable either: it belongs to the third space, so the search
    // starts at 8768.
    EXPECT_TRUE(in_fallback(status->port, 3)) << status->port;
    EXPECT_EQ(status->receiver_url, fmt::format("https://127.0.0.1:{}", status->port));
}

// A repeated call has two outcomes: with the same host it only reports, and with another host it
// changes the URL in place without restarting the receiver.
TEST_F(BackupSpaceReceiversTest, BackgroundCallLeavesAnUnchangedReceiverAloneAndMovesAChangedOne) {
    configure({"space-1"});
    const auto started = ensure_at("space-1");
    ASSERT_TRUE(started) << started.error();
    NativeReceiverHandle* handle = handle_of("space-1");
    ASSERT_NE(handle, nullptr);
    // The address of the running instance is kept for comparison; if it is still the same later,
    // the receiver was not replaced.
    const auto* runtime = handle->runtime();
    const std::string token = handle->desktop_session()->token;

    // Unchanged address: the status, and nothing recorded or re-authorized.
    const ReceiverSessionState elsewhere{.allowed_roots = {},
                                         .base_url = "https://192.168.1.20:9999",
                                         .token = "held-for-another-space",
                                         .client_device_id = "desktop-ui",
                                         .backup_space_id = "other-space"};
    // A session that clearly belongs elsewhere is put in place, so that any write by the next call
    // would show.
    set_session(elsewhere);
    const auto again = ensure_at("space-1");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->receiver_url, started->receiver_url);
    EXPECT_EQ(handle->runtime(), runtime);
    EXPECT_EQ(handle->desktop_session()->token, token);
    const ReceiverSessionState after = session_now();
    EXPECT_EQ(after.base_url, elsewhere.base_url);
    EXPECT_EQ(after.token, elsewhere.token);
    EXPECT_EQ(after.backup_space_id, elsewhere.backup_space_id);
    // The first start had added the folder, but set_session replaced that list, and an unchanged
    // receiver does not add it again.
    EXPECT_TRUE(after.allowed_roots.empty());

    // Changed address: same receiver, port and listeners; only the URL moves.
    set_session(ReceiverSessionState{});
    // Only the host differs from the first start. An empty session is free to be taken, so the
    // move is expected to record itself there.
    const auto moved = ensure_at("space-1", "localhost");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->port, started->port);
    EXPECT_EQ(moved->receiver_url, fmt::format("https://localhost:{}", started->port));
    EXPECT_EQ(moved->control_url, started->control_url);
    EXPECT_EQ(handle->runtime(), runtime);
    EXPECT_EQ(receiver_request_base_urls(moved->receiver_url), std::vector<std::string>{started->control_url});
    // The old URL still leads to the same control address, so a caller that kept it can go on
    // reaching the receiver.
    EXPECT_EQ(receiver_request_base_urls(started->receiver_url), std::vector<std::string>{started->control_url});
    const ReceiverSessionState recorded = session_now();
    EXPECT_EQ(recorded.base_url, moved->receiver_url);
    EXPECT_EQ(recorded.token, token);  // moved, not re-authorized
    // A move records the URL and token but does not add the folder to the allowed roots.
    EXPECT_TRUE(recorded.allowed_roots.empty());
}

// The command takes no host argument and uses the LAN address itself, so a receiver first started
// on loopback has to be moved and not started twice.
TEST_F(BackupSpaceReceiversTest, CommandStartsAtTheLanHostAndMovesAReceiverStartedElsewhere) {
    const auto host = local_lan_host();
    if (!host) GTEST_SKIP() << "no local network address on this machine: " << host.error();
    configure({"space-1"});
    const auto loopback = ensure_at("space-1");
    ASSERT_TRUE(loopback) << loopback.error();
    const auto* runtime = handle_of("space-1")->runtime();

    const auto status = ensure_backup_space_receiver("space-1", receivers, session, tray, default_receiver);
    ASSERT_TRUE(status) << status.error();
    // The host changes while the port stays that of the loopback start.
    EXPECT_EQ(status->receiver_url, fmt::format("https://{}:{}", *host, loopback->port));
    EXPECT_EQ(handle_of("space-1")->runtime(), runtime);
    EXPECT_EQ(session_now().base_url, status->receiver_url);
    EXPECT_EQ(receiver_request_base_urls(status->receiver_url), std::vector<std::string>{loopback->control_url});
}

TEST_F(BackupSpaceReceiversTest, PausedTrayRefusesEvenARunningReceiver) {
    configure({"space-1", "space-2"});
    ASSERT_TRUE(ensure_at("space-1"));
    // Set after the start, so a live receiver exists when the pause is checked.
    if (auto held = tray.lock()) (*held)->paused = true;

    EXPECT_EQ(error_of(ensure_at("space-1")), RECEIVING_PAUSED_FROM_TRAY);
    EXPECT_EQ(error_of(ensure_backup_space_receiver("space-1", receivers, session, tray, default_receiver)), RECEIVING_PAUSED_FROM_TRAY);
    EXPECT_EQ(error_of(ensure_at("space-2")), RECEIVING_PAUSED_FROM_TRAY);
    ASSERT_NE(handle_of("space-1"), nullptr);
    // A pause refuses the calls but does not stop the receiver, and the space that was not yet
    // started gets no entry.
    EXPECT_TRUE(handle_of("space-1")->is_running());
    EXPECT_EQ(handle_of("space-2"), nullptr);
}

// Each refusal must leave the receiver map empty, as an entry without a receiver would otherwise
// remain behind.
TEST_F(BackupSpaceReceiversTest, RefusalsBeforeTheMapIsLockedCreateNoEntry) {
    configure({"space-1", "space-gone", "space-elsewhere"});
    // Removed after configuring, so the space is still listed while its folder is gone.
    fs::remove(folder_of("space-gone"));
    {
        DesktopSettings settings = stored_settings();
        // The folder exists, but its recorded identity belongs to no volume here, so it counts as
        // unavailable just like a missing one.
        settings.backup_spaces[2].volume_uuid = backup_volume::VolumeUuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_TRUE(write_desktop_settings(settings));
    }
    struct Case {
        std::string id;
        std::string_view expected;
    };
    // The id with blanks is refused because starting compares ids exactly, whereas removal trims
    // them.
    for (const Case& c : std::vector<Case>{{"space-9", "backup space is not configured"},
                                           {" space-1 ", "backup space is not configured"},
                                           {"space-gone", UNAVAILABLE},
                                           {"space-elsewhere", UNAVAILABLE}}) {
        EXPECT_EQ(error_of(ensure_at(c.id)), c.expected) << c.id;
    }
    EXPECT_EQ(entry_count(), 0u);

    // A poisoned lock of each step, in the order they are taken.
    tray.poison();
    EXPECT_EQ(error_of(ensure_at("space-1")), "tray receiver state lock failed");
    tray.mutex().clear_poison();
    DESKTOP_SETTINGS_WRITE_LOCK.poison();
    EXPECT_EQ(error_of(ensure_at("space-1")), "desktop settings write lock failed");
    // This lock is shared by the whole process, so leaving it poisoned would make later tests
    // fail.
    DESKTOP_SETTINGS_WRITE_LOCK.clear_poison();
    receivers.poison();
    EXPECT_EQ(error_of(ensure_at("space-1")), "backup space receiver session lock failed");
    receivers.mutex().clear_poison();
    EXPECT_EQ(entry_count(), 0u);
}

TEST_F(BackupSpaceReceiversTest, SpaceWithoutIdentityGetsTheFoldersIdentityRecorded) {
    configure({"space-1"});
    // The result has two levels: an error when the question fails, and an empty value when the
    // file system has no identity.
    const auto identity = backup_volume::volume_uuid(folder_of("space-1"));
    ASSERT_TRUE(identity) << identity.error().text();
    if (!*identity) GTEST_SKIP() << "the scratch folder's file system has no volume identity here";

    const auto resolved = resolve_receiver_backup_space("space-1");
    ASSERT_TRUE(resolved) << resolved.error();
    // The identity has to be both in the returned space and in the stored settings, so that a
    // later start can notice another volume in the same place.
    EXPECT_EQ(resolved->space.volume_uuid, *identity);
    EXPECT_EQ(stored_settings().backup_spaces.at(0).volume_uuid, *identity);
}

TEST_F(BackupSpaceReceiversTest, SpaceWithoutIdentityOnAVolumeWithoutOneKeepsTheFileAsItIs) {
    configure({"space-1"});
    const auto identity = backup_volume::volume_uuid(folder_of("space-1"));
    ASSERT_TRUE(identity) << identity.error().text();
    if (*identity) GTEST_SKIP() << "the scratch folder's file system has a volume identity here";
    // Comparing the content alone would miss a rewrite with identical settings; the write time can
    // reveal it.
    const auto before = fs::last_write_time(settings_file_path());
    const auto resolved = resolve_receiver_backup_space("space-1");
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_FALSE(resolved->space.volume_uuid);
    // The returned settings equal the stored ones, so the absent identity was not filled in with
    // anything.
    EXPECT_EQ(resolved->settings, stored_settings());
    EXPECT_EQ(fs::last_write_time(settings_file_path()), before);
}

// An ended accept loop leaves the handle in the map, so finding an entry is not proof that it
// still serves. The next call has to notice this and start it again.
TEST_F(BackupSpaceReceiversTest, ReceiverWhoseAcceptLoopEndedIsRestartedInItsEntry) {
    configure({"space-1", "space-2", "space-3"});
    const auto first = ensure_at("space-1");
    ASSERT_TRUE(first) << first.error();
    NativeReceiverHandle* handle = handle_of("space-1");
    ASSERT_NE(handle, nullptr);
    end_accept_loop(*handle);

    const auto again = ensure_at("space-1");
    ASSERT_TRUE(again) << again.error();
    // The same handle is used again, so pointers to it taken before the restart remain valid.
    EXPECT_EQ(handle_of("space-1"), handle);
    EXPECT_TRUE(handle->is_running());
    EXPECT_FALSE(handle->runtime()->accept_thread_ended());
    EXPECT_EQ(session_now().token, handle->desktop_session()->token);  // the restart's new token
}

// The map holds three kinds of entry: a live receiver, one whose accept loop has ended, and a
// handle that was not started. Only the first gives a status.
TEST_F(BackupSpaceReceiversTest, BackgroundStatusesCoverOnlyLiveReceivers) {
    configure({"space-1", "space-2", "space-3"});
    ASSERT_TRUE(ensure_at("space-1"));
    ASSERT_TRUE(ensure_at("space-2"));
    end_accept_loop(*handle_of("space-2"));
    // The guard lives only as long as this if, and it has to be released before the lock is taken
    // again below.
    if (auto held = receivers.lock()) {
        (**held)["space-3"] = testing::new_test_handle();  // an entry whose receiver never started
    }

    auto held = receivers.lock();
    ASSERT_TRUE(held);
    // Works on the map itself, so the caller has to hold the lock around the call.
    const auto statuses = prepare_background_receivers(**held);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses.begin()->first, "space-1");
    EXPECT_EQ(statuses.begin()->second.backup_space_id, "space-1");
    // The receiver with the ended loop is no longer counted as running after the pass, though its
    // entry stays.
    EXPECT_FALSE((**held)["space-2"]->is_running());
    // Preparing statuses drops no entry; removing one is a separate call.
    EXPECT_EQ((*held)->size(), 3u);
}

// Removal touches the map and the receiver only. The desktop's token and the registered control
// address outlive it.
TEST_F(BackupSpaceReceiversTest, RemoveTrimsTheIdStopsTheReceiverAndKeepsTheSession) {
    configure({"space-1", "space-2"});
    const auto status = ensure_at("space-1");
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(ensure_at("space-2"));
    const ReceiverSessionState held = session_now();

    EXPECT_TRUE(remove_backup_space_receiver_session(" space-1\t", receivers));
    EXPECT_EQ(handle_of("space-1"), nullptr);
    EXPECT_EQ(entry_count(), 1u);
    EXPECT_EQ(session_now().token, held.token);
    EXPECT_EQ(receiver_request_base_urls(status->receiver_url), std::vector<std::string>{status->control_url});
    // Stopped: the folder is free for a new receiver right away.
    auto other = testing::new_test_handle();
    // Starting here needs the folder's lock, so this succeeds only if the removal had really
    // stopped the first receiver before it returned.
    EXPECT_TRUE(testing::start_test_receiver(*other, folder_of("space-1"), "space-1"));
    other->stop();

    // Removing an id that has no entry counts as success and changes nothing, so the call can be
    // repeated.
    EXPECT_TRUE(remove_backup_space_receiver_session("space-9", receivers));
    EXPECT_EQ(entry_count(), 1u);

    receivers.poison();
    EXPECT_EQ(error_of(remove_backup_space_receiver_session("space-2", receivers)),
              "backup space receiver session lock failed");
}

// ---------------------------------------------------------------------------------------------
// The default receiver.

class LocalReceiverTest : public testing::SpaceReceiverTest {};

// Walks through the refusals by mending one condition at a time until the call reaches the
// receiver's lock.
TEST_F(LocalReceiverTest, RefusalsComeBeforeAnyReceiverIsTouched) {
    // A poisoned default receiver would answer "native receiver lock failed"; each refusal
    // below comes first, and no handle is made.
    default_receiver.poison();
    const std::string root = folder_of("space-1").string();
    const auto ensure_local = [&](const std::string& backup_root, bool opened) {
        return error_of(ensure_local_receiver(backup_root, opened, default_receiver, session, receivers));
    };
    // No space is configured yet, so there is no confirmed root to compare with.
    EXPECT_EQ(ensure_local(root, true), BACKUP_ROOT_NOT_CONFIRMED);

    configure({"space-1"});
    EXPECT_EQ(ensure_local(root, false), BACKUP_DIRECTORY_NOT_OPENED);
    // The folder exists and belongs to the fixture, but it is not the configured backup root.
    EXPECT_EQ(ensure_local(folder_of("space-2").string(), true), BACKUP_DIRECTORY_MISMATCH);
    fs::remove(folder_of("space-1"));
    // The blanks are trimmed before the comparison; otherwise the answer would be the mismatch and
    // not the missing folder.
    EXPECT_EQ(ensure_local(" " + root + " ", true), UNAVAILABLE);

    fs::create_directories(folder_of("space-1"));
    // With the folder back, every earlier check passes and the poisoned lock is met at last, which
    // proves that it had been waiting behind the others.
    EXPECT_EQ(ensure_local(root, true), NATIVE_RECEIVER_LOCK_FAILED);
    default_receiver.mutex().clear_poison();
    auto held = default_receiver.lock();
    ASSERT_TRUE(held);
    // The slot is still empty, so not even the last attempt made a handle.
    EXPECT_TRUE(**held == nullptr);
}

TEST_F(LocalReceiverTest, StartsTheDefaultReceiverWithoutTakingAnotherSpacesSession) {
    const auto host = local_lan_host();
    if (!host) GTEST_SKIP() << "no local network address on this machine: " << host.error();
    configure({"space-1"});
    const ReceiverSessionState elsewhere{.allowed_roots = {},
                                         .base_url = "https://192.168.1.20:9999",
                                         .token = "held-for-another-space",
                                         .client_device_id = "desktop-ui",
                                         .backup_space_id = "space-1"};
    // A session held for another URL must survive the start of the default receiver.
    set_session(elsewhere);

    const auto status =
        ensure_local_receiver(folder_of("space-1").string(), true, default_receiver, session, receivers);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->port == 8765 || in_fallback(status->port, 1)) << status->port;
    EXPECT_EQ(status->receiver_url, fmt::format("https://{}:{}", *host, status->port));
    EXPECT_EQ(status->backup_space_id, DEFAULT_RECEIVER_SPACE_ID);
    // The receiver reports the default id, and its name is "space-1" and not the "Space space-1"
    // that the space's own receiver gives.
    EXPECT_EQ(status->backup_space_name, "space-1");
    EXPECT_EQ(receiver_request_base_urls(status->receiver_url), std::vector<std::string>{status->control_url});
    EXPECT_EQ(session_now().token, elsewhere.token);

    // Again, with no session held: the same receiver, now the desktop's session; no folder added.
    set_session(ReceiverSessionState{});
    const auto again =
        ensure_local_receiver(folder_of("space-1").string(), true, default_receiver, session, receivers);
    ASSERT_TRUE(again) << again.error();
    // The second call finds the running receiver and keeps its port; only the session differs from
    // the first call.
    EXPECT_EQ(again->port, status->port);
    const ReceiverSessionState held = session_now();
    EXPECT_EQ(held.base_url, status->receiver_url);
    EXPECT_EQ(held.backup_space_id, DEFAULT_RECEIVER_SPACE_ID);
    EXPECT_TRUE(held.allowed_roots.empty());
}

TEST_F(LocalReceiverTest, TheFirstSpacesRunningReceiverAnswersForTheBackupRoot) {
    // Normalized settings keep the backup root equal to the first space's folder, whose lock
    // that space's receiver holds: a default receiver there could never start.
    const auto host = local_lan_host();
    if (!host) GTEST_SKIP() << "no local network address on this machine: " << host.error();
    configure({"space-1", "space-2"});
    const auto space = ensure_at("space-1");
    ASSERT_TRUE(space) << space.error();
    // Emptied so that the session found afterwards can only come from the call below.
    set_session(ReceiverSessionState{});

    const auto local =
        ensure_local_receiver(folder_of("space-1").string(), true, default_receiver, session, receivers);
    ASSERT_TRUE(local) << local.error();
    // The caller asks for the default receiver and gets the space's status, id included, because
    // both would serve the same folder.
    EXPECT_EQ(local->receiver_url, space->receiver_url);
    EXPECT_EQ(local->backup_space_id, "space-1");
    EXPECT_EQ(session_now().base_url, space->receiver_url);
    {
        // Held in a block of its own, because the next ensure_local_receiver needs the same lock.
        auto held = default_receiver.lock();
        ASSERT_TRUE(held);
        EXPECT_TRUE(**held == nullptr) << "no default receiver was made";
    }

    // Once the space's receiver stops, the default receiver takes the folder.
    ASSERT_TRUE(remove_backup_space_receiver_session("space-1", receivers));
    const auto started =
        ensure_local_receiver(folder_of("space-1").string(), true, default_receiver, session, receivers);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->backup_space_id, DEFAULT_RECEIVER_SPACE_ID);
}

// The reverse order of the test above: the default receiver has the folder first and must give way
// when the space that owns the folder starts.
TEST_F(LocalReceiverTest, TheDefaultReceiverGivesTheFolderToTheFirstSpaceStartedAfterIt) {
    const auto host = local_lan_host();
    if (!host) GTEST_SKIP() << "no local network address on this machine: " << host.error();
    configure({"space-1", "space-2"});
    const auto local =
        ensure_local_receiver(folder_of("space-1").string(), true, default_receiver, session, receivers);
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(session_now().backup_space_id, DEFAULT_RECEIVER_SPACE_ID);

    // Another space's start leaves the default receiver alone.
    ASSERT_TRUE(ensure_at("space-2"));
    {
        auto held = default_receiver.lock();
        // Checks the lock and the handle before the next line uses them, since the slot may be
        // empty.
        ASSERT_TRUE(held && **held);
        EXPECT_TRUE((**held)->is_running());
    }

    // The first space shares the default receiver's folder, so its start has to stop that receiver
    // before it can take the folder's lock.
    const auto space = ensure_at("space-1");
    ASSERT_TRUE(space) << space.error();
    EXPECT_EQ(space->backup_space_id, "space-1");
    {
        auto held = default_receiver.lock();
        ASSERT_TRUE(held && **held);
        // The handle stays in its slot and is merely stopped, so a filled slot does not mean that
        // a default receiver is running.
        EXPECT_FALSE((**held)->is_running()) << "it gave the folder's lock to the space";
    }
    // Normally a start leaves another receiver's session alone, but this one belonged to the
    // receiver just stopped and would lead nowhere.
    EXPECT_EQ(session_now().base_url, space->receiver_url) << "the stopped receiver's session is replaced";
    EXPECT_EQ(session_now().backup_space_id, "space-1");

    // From now on the space's receiver answers for the backup root, and no second one starts.
    const auto again =
        ensure_local_receiver(folder_of("space-1").string(), true, default_receiver, session, receivers);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->receiver_url, space->receiver_url);
    auto held = default_receiver.lock();
    // The stopped handle was not started again by the call, so the folder still has a single
    // receiver.
    EXPECT_FALSE((**held)->is_running());
}

}  // namespace
}  // namespace kestrova::desktop
