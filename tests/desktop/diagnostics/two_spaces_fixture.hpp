#pragma once
// A scratch home with two backup spaces whose receivers run in this process, each with a phone
// paired over TLS that has uploaded one photo, and the desktop authorized with the first. Every
// secret the setup saw (tokens, pairing codes, key fingerprints, device ids and names, paths,
// digests) is kept, so a test can check that nothing it writes or answers holds one; the upload
// and resource ids are kept apart, since log lines keep them in request targets.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/receivers/desktop_authorization.hpp"
#include "desktop/receivers/receiver_control_urls.hpp"
#include "desktop/receivers/receiver_session.hpp"
#include "desktop/receivers/test_receiver.hpp"
#include "integration/phone_session.hpp"
#include "settings/desktop_settings.hpp"
#include "support/scratch_folder.hpp"
#include "support/scratch_home.hpp"

namespace kestrova::testing {

inline constexpr std::string_view PHONE_NAME = "Alice's iPhone";

class TwoSpacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings::DesktopSettings settings = settings::DesktopSettings::defaults();
        for (const std::string& id : space_ids) {
            std::filesystem::create_directories(folder_of(id));
            settings.backup_spaces.push_back(
                settings::BackupSpace{.id = id, .name = "Family " + id, .path = folder_of(id).string()});
        }
        ASSERT_TRUE(settings::write_desktop_settings(settings::normalize_desktop_settings(settings)));

        for (std::size_t i = 0; i < space_ids.size(); ++i) {
            const std::string& id = space_ids[i];
            auto handle = new_test_handle();
            auto started = start_test_receiver(*handle, folder_of(id), id, "Family " + id);
            ASSERT_TRUE(started) << started.error();
            desktop::remember_receiver_control_url(started->receiver_url, started->control_url);
            base_urls.push_back(started->receiver_url);
            secrets.push_back(started->tls_public_key_sha256);
            Phone phone(handle->runtime()->port);
            const std::string code = pairing_code(*handle);
            secrets.push_back(code);
            const std::string device = fmt::format("phone-{}-7f3a9c2e", i + 1);
            ASSERT_TRUE(phone.pair(code, device));
            secrets.push_back(phone.token);
            secrets.push_back(phone.token.substr(4));
            secrets.push_back(device);
            upload_photo(phone, device, fmt::format("resource-{}-0001-aa55", i + 1), 7000 + i);
            (*receivers.lock())->emplace(id, std::move(handle));
        }
        auto authorized = desktop::authorize_backup_space_desktop(space_ids[0], receivers, session);
        ASSERT_TRUE(authorized) << authorized.error();
        auto held = session.lock();
        ASSERT_TRUE(held && (*held)->token);
        secrets.push_back(*(*held)->token);
        secrets.push_back(scratch.path().string());
        secrets.push_back(std::string(PHONE_NAME));
        secrets.push_back("Alice");
        secrets.push_back("IMG_4711");
    }

    void TearDown() override {
        if (auto held = receivers.lock()) {
            for (auto& [id, handle] : **held) handle->stop();
            (*held)->clear();
        }
    }

    std::filesystem::path folder_of(std::string_view id) const { return scratch / "spaces" / std::string(id); }
    std::filesystem::path logs_of(std::string_view id) const { return folder_of(id) / ".kestrova" / "logs"; }

    static std::string pairing_code(native_receiver::NativeReceiverHandle& handle) {
        auto core = handle.runtime()->core->lock();
        return core ? (*core)->pairing_code : std::string();
    }

    // One photo through manifest, chunk and finish; its digest joins the secrets, its id and
    // upload id the identifiers.
    void upload_photo(Phone& phone, const std::string& device, const std::string& resource_id, std::uint64_t seed) {
        const std::string bytes = media_bytes(3000, seed);
        nlohmann::json manifest = media_manifest(nlohmann::json::array({media_entry(resource_id, bytes, "IMG_4711.HEIC")}),
                                                 device);
        manifest["device_name"] = PHONE_NAME;
        const PhoneAnswer opened = phone.manifest(manifest);
        ASSERT_EQ(opened.status, 200) << opened.text;
        const std::string upload_id = opened.body.value("upload_id", "");
        ASSERT_TRUE(phone.send_from(upload_id, resource_id, bytes));
        const PhoneAnswer done = phone.finish(upload_id, resource_id);
        ASSERT_EQ(done.status, 200) << done.text;
        ASSERT_EQ(done.body["status"], "verified");
        identifiers.push_back(resource_id);
        identifiers.push_back(upload_id);
        secrets.push_back(sha256_hex(bytes));
    }

    // None of the secrets (and, with `identifiers_too`, none of the identifiers) occurs in the
    // text.
    void expect_no_secrets(std::string_view text, std::string_view what, bool identifiers_too = false) const {
        std::vector<std::string> all = secrets;
        if (identifiers_too) all.insert(all.end(), identifiers.begin(), identifiers.end());
        for (const std::string& secret : all) {
            ASSERT_FALSE(secret.empty());
            const auto at = text.find(secret);
            EXPECT_EQ(at, std::string_view::npos)
                << what << " holds " << secret << ": " << text.substr(at < 200 ? 0 : at - 200, 300);
        }
    }

    ScratchFolder scratch;
    ScratchHome home{scratch};
    const std::vector<std::string> space_ids{"space-1", "space-2"};
    std::vector<std::string> base_urls;
    std::vector<std::string> secrets;
    std::vector<std::string> identifiers;
    desktop::BackupSpaceReceiverSessions receivers;
    desktop::ReceiverSession session;
};

}  // namespace kestrova::testing
