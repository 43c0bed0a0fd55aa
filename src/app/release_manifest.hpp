#pragma once
// The release manifest of one channel ("stable.json", "beta.json", "canary.json" beside the
// configured endpoint): what the newest release of the channel is and where each platform's
// signed package lies.
//
//     {
//       "version": "1.1.0",
//       "notes": "Faster thumbnails.",
//       "published_at": "2025-06-01T12:00:00Z",
//       "platforms": {
//         "linux-x86_64": {
//           "url": "https://updates.example.org/updates/kestrova-desktop-1.1.0-linux-x86_64.tar.gz",
//           "signature": "dW50cnVzdGVkIGNvbW1lbnQ6…"
//         }
//       }
//     }
//
// `version` is a semantic version; `notes` and `published_at` may be absent or null;
// `published_at` is an RFC 3339 time with a "Z" or numeric offset. Keys of each platform are
// "linux-" and the processor the build is made for ("x86_64", "aarch64", …); `url` is the
// package's https address and `signature` its signature text (app/update_signature.hpp).
// Unknown keys are skipped, so later manifests may carry more. Nothing in the manifest is
// trusted beyond choosing what to download: the package is checked against its signature.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace kestrova::app_updates {

// The largest manifest read; a longer answer is refused before parsing.
inline constexpr std::size_t RELEASE_MANIFEST_MAX_BYTES = 1024 * 1024;

struct ReleasePlatform {
    std::string url;
    std::string signature;
};

constexpr auto json_record(std::type_identity<ReleasePlatform>) {
    using T = ReleasePlatform;
    using json::field;
    return json::record<T>("ReleasePlatform", field("url", &T::url), field("signature", &T::signature));
}

struct ReleaseManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> published_at;
    std::map<std::string, ReleasePlatform> platforms;
};

constexpr auto json_record(std::type_identity<ReleaseManifest>) {
    using T = ReleaseManifest;
    using json::field;
    using enum json::Presence;
    return json::record<T>("ReleaseManifest", field("version", &T::version),
                           field("notes", &T::notes, defaulted), field("published_at", &T::published_at, defaulted),
                           field("platforms", &T::platforms));
}

// A publication time as given, split into its parts: "2025-06-01", "12:00:00" (with the
// fraction when one was given), and the offset "+00:00" ("Z" reads as "+00:00").
struct ReleaseTime {
    std::string date;
    std::string time;
    std::string offset;

    bool operator==(const ReleaseTime&) const = default;
};

// Reads an RFC 3339 time ("2025-06-01T12:00:00Z", "2025-06-01t12:00:00.25+02:00"); the fields
// are range-checked. Error: "invalid publication time `{}`".
Result<ReleaseTime> parse_release_time(std::string_view text);

// "2025-06-01 12:00:00 +00:00": date, time of day and offset separated by single spaces.
std::string release_time_text(const ReleaseTime& time);

// The manifest under the outside-input limits (size, nesting); its version must be a semantic
// version and its publication time, when given, a valid one. Error: "invalid release manifest:
// {}".
Result<ReleaseManifest> parse_release_manifest(std::string_view text);

// This build's key among the manifest's platforms: "linux-x86_64" and the like.
std::string current_update_platform();

// The file a release is published and signed under: "kestrova-desktop-1.1.0-linux-x86_64.tar.gz"
// on the stable channel, "kestrova-desktop-1.2.0-beta.1-beta-linux-x86_64.tar.gz" on the others,
// so a package of one channel or processor is never taken for another's.
std::string update_package_file_name(std::string_view version, std::string_view channel, std::string_view platform);

}  // namespace kestrova::app_updates
