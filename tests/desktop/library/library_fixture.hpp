#pragma once
// A backup space whose receiver runs in this process, started as the desktop starts it (so its
// control URL and desktop session are recorded), with a phone paired over TLS that uploads a
// JPEG, a HEIC, a PNG turned by its EXIF orientation, an MP4 recorded upright and a MOV.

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
#include "integration/phone_session.hpp"
#include "thumbnails/media_fixtures.hpp"

namespace kestrova::testing {

// Photo fixtures are 640 × 320, larger than a library tile; the red half is on the left.
constexpr int MEDIA_WIDTH = 640;
constexpr int MEDIA_HEIGHT = 320;

struct PhoneMedia {
    std::string resource_id;
    std::string filename;
    std::string media_type;
    std::string resource_type;
    std::string captured_at;
    int orientation = 0;  // photos: the EXIF tag; videos: the display rotation
    bool upright_is_tall = false;
};

inline const std::vector<PhoneMedia>& phone_media() {
    static const std::vector<PhoneMedia> media = {
        {"r-jpeg", "IMG_0001.JPG", "image/jpeg", "photo", "2023-07-01T09:00:00Z", 0, false},
        {"r-heic", "IMG_0002.HEIC", "image/heic", "photo", "2023-07-02T09:00:00Z", 0, false},
        {"r-png", "IMG_0003.PNG", "image/png", "photo", "2023-07-03T09:00:00Z", 6, true},
        {"r-mp4", "IMG_0004.MP4", "video/mp4", "video", "2023-07-04T09:00:00Z", 90, true},
        {"r-mov", "IMG_0005.MOV", "video/quicktime", "video", "2023-07-05T09:00:00Z", 0, false},
    };
    return media;
}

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
        std::filesystem::create_directories(scratch / "phone");
        nlohmann::json entries = nlohmann::json::array();
        std::vector<std::string> bytes;
        for (const auto& item : phone_media()) {
            const auto path = scratch / "phone" / item.filename;
            // The fixtures pick their container by a lower-case extension.
            auto made = scratch / "phone" / ("made" + std::filesystem::path(item.filename).extension().string());
            const std::string extension = ascii_lower(made.extension().string());
            made.replace_extension(extension);
            if (item.resource_type == "video") {
                media::write_video(made, item.orientation, false, MEDIA_WIDTH, MEDIA_HEIGHT);
            } else {
                media::write_photo(made, item.orientation, MEDIA_WIDTH, MEDIA_HEIGHT);
            }
            std::filesystem::rename(made, path);
            bytes.push_back(media::file_bytes(path));
            nlohmann::json entry = media_entry(item.resource_id, bytes.back(), item.filename, item.captured_at);
            entry["media_type"] = item.media_type;
            entry["resource_type"] = item.resource_type;
            entries.push_back(std::move(entry));
        }
        const PhoneAnswer opened = phone.manifest(media_manifest(entries, PHONE_ID));
        ASSERT_EQ(opened.status, 200) << opened.text;
        upload_id = opened.body.value("upload_id", "");
        for (std::size_t i = 0; i < phone_media().size(); ++i) {
            const std::string& id = phone_media()[i].resource_id;
            ASSERT_TRUE(phone.send_from(upload_id, id, bytes[i]));
            const PhoneAnswer done = phone.finish(upload_id, id);
            ASSERT_EQ(done.status, 200) << done.text;
        }
    }

    // The receiver's listing as the library view asks for it.
    nlohmann::json listing(desktop::LibraryResourceQuery query = {}) {
        auto answer = desktop::receiver_library_resources(base_url, query, session);
        EXPECT_TRUE(answer) << answer.error();
        return answer ? *answer : nlohmann::json();
    }

    // The listing entry of one resource.
    nlohmann::json entry_of(std::string_view resource_id) {
        const nlohmann::json page = listing(desktop::LibraryResourceQuery{.limit = 200});
        for (const auto& entry : page["resources"]) {
            if (entry["resource_id"] == resource_id) return entry;
        }
        ADD_FAILURE() << "no listing entry for " << resource_id;
        return nullptr;
    }

    static std::string ascii_lower(std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    }

    static constexpr std::string_view SPACE_ID = "space-1";
    static constexpr std::string_view PHONE_ID = "phone-1";
    std::string base_url;
    native_receiver::NativeReceiverHandle* receiver = nullptr;
    Phone phone;
    std::string upload_id;
};

}  // namespace kestrova::testing
