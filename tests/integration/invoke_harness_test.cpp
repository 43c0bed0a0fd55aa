// The desktop's command table driven from outside through `kestrova-invoke`, as the front end
// drives it: two backup spaces are saved, their receivers started and the desktop authorized;
// the local statuses show both; a phone pairs over TLS with the code the desktop shows and
// uploads; the pairing metadata describes the receiver the phone reached; a second save's
// archive rule reaches both running receivers; the default receiver's command answers for the
// first space's folder; and the end of input stops everything with exit status 0.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/invoke_spaces_fixture.hpp"

namespace kestrova::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using InvokeHarness = InvokeSpacesTest;

TEST_F(InvokeHarness, DrivesTwoSpacesFromSavingToPairingAndStopsAtTheEnd) {
    const json saved = ok("save_desktop_settings", {{"settings", settings("yyyy-mm")}});
    EXPECT_EQ(saved["backup_spaces"].size(), 2u);
    EXPECT_EQ(saved["backup_root"], alpha.string());

    const json a = ok("ensure_backup_space_receiver", {{"spaceId", "space-a"}});
    const json b = ok("ensure_backup_space_receiver", {{"spaceId", "space-b"}});
    ASSERT_TRUE(a.contains("port") && b.contains("port")) << a.dump() << b.dump();
    EXPECT_EQ(a["backup_space_id"], "space-a");
    EXPECT_EQ(b["backup_space_name"], "Beta");
    EXPECT_NE(a["port"], b["port"]);
    const auto port_a = a["port"].get<std::uint16_t>();
    const auto port_b = b["port"].get<std::uint16_t>();
    const std::string url_a = a["receiver_url"];
    EXPECT_TRUE(url_a.starts_with("https://") && url_a.ends_with(":" + std::to_string(port_a))) << url_a;

    const json authorized = ok("authorize_backup_space_desktop", {{"spaceId", "space-a"}});
    EXPECT_EQ(authorized["base_url"], url_a);
    EXPECT_EQ(authorized["backup_space_id"], "space-a");
    EXPECT_EQ(authorized["client_device_id"], "desktop-ui");
    EXPECT_FALSE(authorized.contains("token"));

    json statuses = ok("backup_space_local_statuses");
    ASSERT_EQ(statuses.size(), 2u) << statuses.dump();
    EXPECT_EQ(statuses[0]["id"], "space-a");
    EXPECT_EQ(statuses[0]["receiver_running"], true);
    EXPECT_EQ(statuses[0]["receiver_port"], port_a);
    EXPECT_EQ(statuses[1]["receiver_port"], port_b);
    EXPECT_EQ(statuses[0]["device_count"], 0);

    // A phone pairs with the first space over TLS, at the port of the printed address.
    Phone phone_a = pair_phone("space-a", port_a, "phone-a");
    ASSERT_FALSE(phone_a.token.empty());
    const json metadata = ok("receiver_pairing_metadata", {{"baseUrl", url_a}});
    EXPECT_EQ(metadata["base_url"], url_a);
    EXPECT_EQ(metadata["backup_space_id"], "space-a");
    EXPECT_EQ(metadata["tls_public_key_sha256"], a["tls_public_key_sha256"]);
    EXPECT_TRUE(metadata["pairing_url"].get<std::string>().starts_with("kestrova://pair?v=2&base_url=")) << metadata;
    // Printed with the record's keys in their declared order, as the page receives them.
    const nlohmann::ordered_json printed = invoke.call_ordered("receiver_pairing_metadata", {{"baseUrl", url_a}});
    std::vector<std::string> keys;
    if (printed.contains("ok")) {
        for (const auto& [key, value] : printed["ok"].items()) keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"protocol_version", "receiver_name", "desktop_name", "backup_space_name",
                                              "backup_space_id", "base_url", "tls_public_key_sha256", "pairing_code",
                                              "pairing_code_expires_at", "pairing_url"}))
        << printed.dump();
    statuses = ok("backup_space_local_statuses");
    EXPECT_EQ(statuses[0]["device_count"], 1);
    EXPECT_EQ(statuses[0]["device_name"], "Alice's iPhone");

    // The year rule of a second save reaches both running receivers.
    const json resaved = ok("save_desktop_settings", {{"settings", settings("yyyy")},
                                                      {"knownBackupSpaceIds", {"space-a", "space-b"}}});
    EXPECT_EQ(resaved["archive_rule"], "yyyy");
    EXPECT_EQ(upload_photo(phone_a, "r-a", "phone-a"), "2023/IMG_0001.HEIC");
    EXPECT_TRUE(fs::exists(alpha / "2023" / "IMG_0001.HEIC"));
    Phone phone_b = pair_phone("space-b", port_b, "phone-b");
    EXPECT_EQ(upload_photo(phone_b, "r-b", "phone-b"), "2023/IMG_0001.HEIC");
    EXPECT_TRUE(fs::exists(beta / "2023" / "IMG_0001.HEIC"));

    // The backup root is the first space's folder: its running receiver answers for it.
    const json local = ok("ensure_local_receiver", {{"backupRoot", alpha.string()}, {"directoryOpened", true}});
    EXPECT_EQ(local["receiver_url"], url_a);
    EXPECT_EQ(local["backup_space_id"], "space-a");

    // The picker answers the folder given on the command line.
    EXPECT_EQ(ok("get_backup_directory_access", {{"spaceId", "space-a"}, {"clientDeviceId", "phone-a"}}),
              (json{{"root_name", nullptr}, {"supported", true}}));
    EXPECT_EQ(ok("grant_backup_directory_access", {{"spaceId", "space-a"}, {"clientDeviceId", "phone-a"}}),
              (json{{"root_name", "Granted"}, {"supported", true}}));
    EXPECT_EQ(ok("choose_backup_directory"), (alpha / "Granted").string());

    // Rejections: a command the table lacks (the names are case sensitive), a bad argument, a line
    // that is no request; the window's reveal without a window.
    EXPECT_EQ(invoke.call("Reveal_Main_Window"), (json{{"error", "command Reveal_Main_Window not found"}}));
    EXPECT_EQ(invoke.call("reveal_main_window"), (json{{"error", "main window is not available"}}));
    EXPECT_EQ(invoke.call("ensure_backup_space_receiver"),
              (json{{"error", "invalid args `spaceId` for command `ensure_backup_space_receiver`: command "
                              "ensure_backup_space_receiver missing required key spaceId"}}));
    EXPECT_EQ(invoke.send_line("[1]").value("error", ""),
              "invalid request: invalid type: integer `1`, expected a string at line 1 column 2");

    EXPECT_EQ(invoke.finish(), 0);
    EXPECT_EQ(invoke.remaining_output(), "");
}

TEST_F(InvokeHarness, WithoutAPickerOrWithItCancelledTheFolderCommandsSaySo) {
    ScratchFolder other;
    {
        InvokeProcess cancelling(other.path(), {"--pick-cancel"});
        EXPECT_EQ(cancelling.call("choose_backup_directory", {{"title", "Backup"}}), (json{{"ok", nullptr}}));
        EXPECT_EQ(cancelling.finish(), 0);
    }
    InvokeProcess without(other.path());
    EXPECT_EQ(without.call("choose_backup_directory"), (json{{"error", "folder picker is unavailable"}}));
    EXPECT_EQ(without.call("desktop_name"), (json{{"ok", "Kestrova Desktop"}}));
    EXPECT_EQ(without.finish(), 0);
}

}  // namespace
}  // namespace kestrova::testing
