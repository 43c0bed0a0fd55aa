// Authorizing the desktop with a space's receiver running in this process.

#include "desktop/receivers/desktop_authorization.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/backup_volume.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/receivers/space_receiver_fixture.hpp"
#include "desktop/receivers/test_receiver.hpp"

namespace kestrova::desktop {
namespace {

using settings::DesktopSettings;
using settings::write_desktop_settings;

namespace fs = std::filesystem;
using testing::error_of;

// Ties the call under test to the fixture's receivers and session, so a test passes only a space
// id and sees what changed through session_now() and entry_count().
class DesktopAuthorizationTest : public testing::SpaceReceiverTest {
protected:
    Result<DesktopReceiverSessionResult> authorize(std::string_view id) {
        return authorize_backup_space_desktop(id, receivers, session);
    }
};

// Follows one successful authorization from the padded id to the returned result, the held session
// and the text form, with a foreign session planted first so that leftovers would show.
TEST_F(DesktopAuthorizationTest, NewSessionReplacesTheHeldOneAndKeepsTheTokenOut) {
    configure({"space-1", "space-2"});
    const auto status = ensure_at("space-1");
    ASSERT_TRUE(status) << status.error();
    // Copied before set_session() overwrites the session, because the checks below need the old
    // value to prove that a fresh token was made.
    const std::string start_token = *session_now().token;
    // The desktop is looking at another space; authorizing always takes it over.
    set_session(ReceiverSessionState{.allowed_roots = {},
                                     .base_url = "https://192.168.1.20:8766",
                                     .token = "held-for-space-2",
                                     .client_device_id = "desktop-ui",
                                     .backup_space_id = "space-2"});

    // The padding must be trimmed before the lookup, since the result is expected to name the
    // space as "space-1".
    const auto result = authorize(" space-1 ");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->base_url, status->receiver_url);
    // Request paths begin with a slash, so a base URL ending in one would give a double slash.
    EXPECT_FALSE(result->base_url.ends_with("/"));
    EXPECT_EQ(result->client_device_id, "desktop-ui");
    EXPECT_EQ(result->backup_space_id, "space-1");
    EXPECT_EQ(result->backup_space_name, "Space space-1");
    EXPECT_EQ(result->desktop_name, "Kestrova Desktop");
    EXPECT_FALSE(result->receiver_name.empty());
    EXPECT_FALSE(result->paired_at.empty());

    const ReceiverSessionState held = session_now();
    ASSERT_TRUE(held.token);
    EXPECT_NE(*held.token, start_token);
    // Being different from the start token is not enough. The session must hold the very token
    // that the running receiver's handle holds.
    EXPECT_EQ(held.token, handle_of("space-1")->desktop_session()->token);
    EXPECT_EQ(held.base_url, status->receiver_url);
    EXPECT_EQ(held.backup_space_id, "space-1");
    // The planted session had no roots, so this list can only come from authorizing. It is the
    // canonical path, with symbolic links resolved.
    EXPECT_EQ(held.allowed_roots, std::vector<fs::path>{fs::canonical(folder_of("space-1"))});

    const std::string text = desktop_receiver_session_result_text(*result);
    // Both the new token and the replaced one are searched for, in the whole text rather than in
    // one key.
    EXPECT_EQ(text.find(*held.token), std::string::npos);
    EXPECT_EQ(text.find(start_token), std::string::npos);
    const auto value = nlohmann::json::parse(text);
    // Seven is the number of fields set in the result of the next test, so an added key fails here
    // even under another name.
    EXPECT_EQ(value.size(), 7u) << text;
    EXPECT_FALSE(value.contains("token")) << text;
}

// Comparing the whole string fixes the key order. Parsing it into nlohmann::json would sort the
// keys and hide a change of order.
TEST(DesktopReceiverSessionResultTest, KeysInDeclaredOrderAbsentNamesAsNull) {
    const DesktopReceiverSessionResult result{.receiver_name = "r",
                                              .desktop_name = "d",
                                              .backup_space_name = std::nullopt,
                                              .backup_space_id = std::nullopt,
                                              .base_url = "https://127.0.0.1:8765",
                                              .client_device_id = "desktop-ui",
                                              .paired_at = "2026-01-01T00:00:00Z"};
    EXPECT_EQ(desktop_receiver_session_result_text(result),
              R"({"receiver_name":"r","desktop_name":"d","backup_space_name":null,"backup_space_id":null,)"
              R"("base_url":"https://127.0.0.1:8765","client_device_id":"desktop-ui","paired_at":"2026-01-01T00:00:00Z"})");
}

// Each id fails for a different reason, and neither the registry nor the session may change
// because of a refusal.
TEST_F(DesktopAuthorizationTest, RefusedWithoutARunningReceiverAndStartsNone) {
    configure({"space-1", "space-gone", "space-elsewhere"});
    // The space stays in the settings while its folder is gone, so the refusal must come from
    // looking at the disk.
    fs::remove(folder_of("space-gone"));
    {
        DesktopSettings settings = stored_settings();
        // Index 2 is "space-elsewhere", the third id configured above. Its folder still exists,
        // but the volume recorded for it no longer matches.
        settings.backup_spaces[2].volume_uuid =
            backup_volume::VolumeUuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_TRUE(write_desktop_settings(settings));
    }
    const ReceiverSessionState before = session_now();

    EXPECT_EQ(error_of(authorize("space-9")), "backup space is not configured");
    EXPECT_EQ(error_of(authorize("space-gone")), backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE);
    EXPECT_EQ(error_of(authorize("space-elsewhere")), backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE);
    // This space is configured and its folder is present, so the absent receiver is the only
    // reason left.
    EXPECT_EQ(error_of(authorize("space-1")), "backup space receiver is not running");
    // Zero entries shows that the failed lookups neither started a receiver nor left an empty
    // entry behind.
    EXPECT_EQ(entry_count(), 0u);

    // An entry whose receiver has stopped gives the same.
    if (auto held = receivers.lock()) (**held)["space-1"] = testing::new_test_handle();
    EXPECT_EQ(error_of(authorize("space-1")), "backup space receiver is not running");
    EXPECT_FALSE(handle_of("space-1")->is_running());

    // Comes last, because from here authorize() stops at the lock and no longer reaches the reason
    // given for the same id above.
    receivers.poison();
    EXPECT_EQ(error_of(authorize("space-1")), "backup space receiver session lock failed");
    // Compared with the copy taken before the first refusal, so all the failed calls above are
    // covered at once.
    EXPECT_EQ(session_now().token, before.token);
    EXPECT_TRUE(session_now().allowed_roots.empty());
}

}  // namespace
}  // namespace kestrova::desktop
