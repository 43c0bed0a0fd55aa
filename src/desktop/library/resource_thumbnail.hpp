#pragma once
// The library view's thumbnail of one stored file, made by the desktop from the file on disk
// (no request goes to the receiver), cached in the backup root's ".kestrova-cache/thumbnails"
// and answered inline as a data URL.
//
// The path comes from the page, so it is used only when, canonicalized, it lies inside a known
// backup root. A valid request whose thumbnail cannot be made answers a `reason` instead of
// failing; the front end shows a placeholder then.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "desktop/receivers/receiver_session.hpp"
#include "thumbnails/thumbnail_helper.hpp"

namespace kestrova::desktop {

inline constexpr std::string_view THUMBNAIL_OUTSIDE_LIBRARY = "resource is outside the known Kestrova backup library";
inline constexpr std::string_view THUMBNAIL_NO_FINAL_PATH = "resource does not have a finalized backup path";
inline constexpr std::string_view THUMBNAIL_FILE_UNAVAILABLE = "resource file is not available on this computer";
inline constexpr std::string_view THUMBNAIL_MEDIA_TYPE_UNSUPPORTED = "thumbnail is not available for this media type";
inline constexpr std::string_view THUMBNAIL_NOT_REGULAR_FILE = "resource is not a regular file";
// What the command table answers when the blocking task itself fails.
inline constexpr std::string_view THUMBNAIL_TASK_FAILED = "thumbnail task failed: {}";

// Exactly one of `data_url` and `reason` is set.
struct ResourceThumbnailResult {
    std::string resource_id;
    std::optional<std::string> data_url;  // "data:image/jpeg;base64,{}"
    std::optional<std::string> reason;

    bool operator==(const ResourceThumbnailResult&) const = default;
};

constexpr auto json_record(std::type_identity<ResourceThumbnailResult>) {
    using T = ResourceThumbnailResult;
    using json::field;
    return json::record<T>("ResourceThumbnailResult", field("resource_id", &T::resource_id),
                           field("data_url", &T::data_url), field("reason", &T::reason));
}

// The cache folder of the known root holding the canonical path (not created here), or
// "resource is outside the known Kestrova backup library".
Result<std::filesystem::path> thumbnail_cache_directory_for_path(const std::filesystem::path& canonical_path,
                                                                 ReceiverSession& state);

// The command's body: 320 pixels, 1600 for an expanded photo (videos always 320). Fails with
// "URL path segment contains unsupported characters", "resource is outside the known Kestrova
// backup library" or "unable to read resource metadata: {}"; every other trouble is a reason.
// All of it may run on the blocking pool; the decoding runs in the helper program.
Result<ResourceThumbnailResult> receiver_resource_thumbnail(
    std::string_view resource_id, std::string_view final_path, const std::optional<std::string>& media_type,
    std::optional<bool> expanded, ReceiverSession& state,
    const thumbnails::ThumbnailHelper& helper = thumbnails::default_thumbnail_helper());

}  // namespace kestrova::desktop
