#pragma once
// A backup space whose receiver runs in this process, started as the desktop starts it (so its
// control URL and desktop session are recorded), with a phone paired over TLS that uploads the
// media of integration/phone_media.hpp.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/library/library_commands.hpp"
#include "desktop/receivers/space_receiver_fixture.hpp"
#include "integration/phone_media.hpp"

namespace kestrova::testing {

class LibraryTest : public SpaceReceiverTest {
protected:
    void SetUp() override {
        configure({std::string(SPACE_ID)});
        auto started = ensure_at(SPACE_ID);
        ASSERT_TRUE(started) << started.error();
        base_url = started->receiver_url;
        receiver = handle_of(SPACE_ID);
        ASSERT_NE(receiver, nullptr);
        phone.port = receiver->runtime()->port;
        ASSERT_TRUE(phone.pair(pairing_code(), PHONE_ID));
    }

    std::string pairing_code() {
        auto core = receiver->runtime()->core->lock();
        return core ? (*core)->pairing_code : std::string();
    }

    std::filesystem::path space_folder() const { return folder_of(SPACE_ID); }

    // Makes each file as the phone would have it and uploads it; every one ends verified.
    void upload_media() {
        upload_id = upload_phone_media(phone, PHONE_ID, scratch / "phone");
        ASSERT_FALSE(upload_id.empty());
    }

    // The receiver's listing as the library view asks for it.
    nlohmann::json listing(desktop::LibraryResourceQuery query = {}) {
        auto answer = desktop::receiver_library_resources(base_url, query, session);
        EXPECT_TRUE(answer) << answer.error();
        return answer ? *answer : nlohmann::json();
    }

    // The listing entry of one resource.
    nlohmann::json entry_of(std::string_view resource_id) {
        const nlohmann::json page = listing(desktop::LibraryResourceQuery{.filters = {.limit = 200}});
        for (const auto& entry : page["resources"]) {
            if (entry["resource_id"] == resource_id) return entry;
        }
        ADD_FAILURE() << "no listing entry for " << resource_id;
        return nullptr;
    }

    static constexpr std::string_view SPACE_ID = "space-1";
    static constexpr std::string_view PHONE_ID = "phone-1";
    std::string base_url;
    native_receiver::NativeReceiverHandle* receiver = nullptr;
    Phone phone;
    std::string upload_id;
};

}  // namespace kestrova::testing
