#pragma once
// The media a phone uploads in the library tests, made with the image and video libraries as
// the phone would have them: a JPEG, a HEIC, a PNG turned by its EXIF orientation, an MP4
// recorded upright and a MOV, each under its camera name, with its manifest entry. Photos are
// 640 × 320, larger than a library tile, red in the left half.
//
// A test program that makes the HEIC says once that the HEVC encoder keeps its buffer
// (KESTROVA_HEVC_ENCODER_KEEPS_ITS_BUFFER of thumbnails/media_fixtures.hpp).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "integration/phone_session.hpp"
#include "thumbnails/media_fixtures.hpp"

namespace kestrova::testing {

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

// Makes the item's file in `folder` under its own name; its bytes.
inline std::string make_phone_file(const PhoneMedia& item, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // The fixtures pick their container by a lower-case extension.
    const auto made = folder / ("made" + ascii_lowercase(std::filesystem::path(item.filename).extension().string()));
    if (item.resource_type == "video") {
        media::write_video(made, item.orientation, false, MEDIA_WIDTH, MEDIA_HEIGHT);
    } else {
        media::write_photo(made, item.orientation, MEDIA_WIDTH, MEDIA_HEIGHT);
    }
    const auto path = folder / item.filename;
    std::filesystem::rename(made, path);
    return media::file_bytes(path);
}

// The manifest entry of the item's bytes.
inline nlohmann::json phone_media_entry(const PhoneMedia& item, std::string_view bytes) {
    nlohmann::json entry = media_entry(item.resource_id, bytes, item.filename, item.captured_at);
    entry["media_type"] = item.media_type;
    entry["resource_type"] = item.resource_type;
    return entry;
}

// Uploads every item in one manifest; each ends verified. The upload's id, empty on failure.
inline std::string upload_phone_media(const Phone& phone, std::string_view device_id,
                                      const std::filesystem::path& folder) {
    nlohmann::json entries = nlohmann::json::array();
    std::vector<std::string> bytes;
    for (const auto& item : phone_media()) {
        bytes.push_back(make_phone_file(item, folder));
        entries.push_back(phone_media_entry(item, bytes.back()));
    }
    const PhoneAnswer opened = phone.manifest(media_manifest(entries, device_id));
    EXPECT_EQ(opened.status, 200) << opened.text;
    const std::string upload_id = opened.body.value("upload_id", "");
    for (std::size_t i = 0; i < phone_media().size() && !upload_id.empty(); ++i) {
        const std::string& id = phone_media()[i].resource_id;
        if (!phone.send_from(upload_id, id, bytes[i])) return {};
        const PhoneAnswer done = phone.finish(upload_id, id);
        EXPECT_EQ(done.status, 200) << done.text;
        if (done.status != 200) return {};
    }
    return upload_id;
}

}  // namespace kestrova::testing
