#pragma once
// `kestrova-invoke` on a scratch home with the folders of two backup spaces, Alpha and Beta, and
// what the harness tests do with it as the front end does: commands that must succeed, the two
// spaces' settings, a phone paired with the code the desktop shows, a photo uploaded. Every
// secret a step sees (pairing codes, tokens, the photo's digest) is kept, so a test can check
// that nothing written holds one.
//
// The harness's folder picker answers Alpha/Granted, its save panel exports/support, and its
// window records the video previews it admits in admitted-videos.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "integration/invoke_process.hpp"
#include "integration/phone_session.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::testing {

class InvokeSpacesTest : public ::testing::Test {
protected:
    InvokeSpacesTest() {
        std::filesystem::create_directories(alpha / "Granted");
        std::filesystem::create_directories(beta);
        std::filesystem::create_directories(exports);
    }

    // The result of a command that must succeed.
    nlohmann::json ok(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
        const nlohmann::json answer = invoke.call(command, args);
        EXPECT_TRUE(answer.is_object() && answer.contains("ok")) << command << ": " << answer.dump();
        return answer.is_object() && answer.contains("ok") ? answer["ok"] : nlohmann::json();
    }

    nlohmann::json settings(std::string_view archive_rule) const {
        return {{"backup_root", alpha.string()},
                {"backup_root_confirmed", true},
                {"archive_rule", archive_rule},
                {"backup_spaces",
                 {{{"id", "space-a"}, {"name", "Alpha"}, {"path", alpha.string()}},
                  {{"id", "space-b"}, {"name", "Beta"}, {"path", beta.string()}}}}};
    }

    // Opens the space's invitation and pairs a phone with the code shown for it.
    Phone pair_phone(std::string_view space_id, std::uint16_t port, std::string_view device_id) {
        const nlohmann::json invitation =
            ok("set_backup_space_pairing_invitation", {{"spaceId", space_id}, {"active", true}});
        EXPECT_TRUE(invitation.value("pairing_url", "").starts_with("kestrova://pair?v=2&")) << invitation.dump();
        const std::string code = invitation.value("pairing_code", "");
        Phone phone(port);
        EXPECT_TRUE(phone.pair(code, device_id));
        for (const std::string& secret : {code, phone.token}) {
            if (!secret.empty()) secrets.push_back(secret);
        }
        return phone;
    }

    // One photo captured in July 2023; where the receiver put it.
    std::string upload_photo(const Phone& phone, std::string_view resource_id, std::string_view device_id,
                             std::string_view file_name = "IMG_0001.HEIC") {
        const std::string bytes = media_bytes(4000, resource_id.size());
        const PhoneAnswer opened =
            phone.manifest(media_manifest(nlohmann::json::array({media_entry(resource_id, bytes, file_name)}), device_id));
        EXPECT_EQ(opened.status, 200) << opened.text;
        const std::string upload_id = opened.body.value("upload_id", "");
        EXPECT_TRUE(phone.send_from(upload_id, resource_id, bytes));
        const PhoneAnswer done = phone.finish(upload_id, resource_id);
        EXPECT_EQ(done.status, 200) << done.text;
        secrets.push_back(sha256_hex(bytes));
        return done.body.value("storage_relative_path", "");
    }

    ScratchFolder scratch;
    std::filesystem::path alpha = scratch / "Alpha";
    std::filesystem::path beta = scratch / "Beta";
    std::filesystem::path exports = scratch / "exports";
    std::filesystem::path admitted_videos = scratch / "admitted-videos";
    std::vector<std::string> secrets;
    InvokeProcess invoke{scratch.path(),
                         {"--pick", (alpha / "Granted").string(), "--save", (exports / "support").string(), "--window",
                          admitted_videos.string()}};
};

}  // namespace kestrova::testing
