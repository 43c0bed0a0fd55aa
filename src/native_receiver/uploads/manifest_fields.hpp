#pragma once
// The small rules a manifest applies to each entry, shared with the cleanup-event route and the
// media import: file names, album titles, coordinates, the reuse test of a stored file and the
// resource type of media found already present in a backup folder. All pure but
// reusable_verified_resource, which reads one file's metadata.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver::uploads {

// The last component of the name read as a "/" path, every character outside A-Z a-z 0-9 . _ -
// and the blank replaced by one "_", trimmed; "resource.bin" when nothing usable is left (empty,
// "/", a name ending in "..", or nothing but dots).
std::string sanitize_filename(std::string_view name);

// The texts of an array, trimmed, blanks dropped, each cut to 160 characters, sorted by bytes,
// duplicates removed, at most 100 kept. Anything but an array gives an empty list.
std::vector<std::string> normalized_album_titles(const nlohmann::json* value);

// The member as a number within [minimum, maximum], both inclusive, when it is a finite JSON
// number; none otherwise.
std::optional<double> finite_json_number_in_range(const nlohmann::json& object, std::string_view member,
                                                  double minimum, double maximum);

// A verified resource whose every byte arrived and whose final file still lies inside the
// backup folder as a regular file (not a link) of that length. The digest is not checked again.
bool reusable_verified_resource(const NativeResource& resource, const std::filesystem::path& backup_root);

// "existing_video" for "video/…", "existing_photo" for "image/…", else "existing_media";
// byte-exact and case-sensitive.
std::string_view resource_type_for_media_type(std::string_view media_type);

}  // namespace kestrova::native_receiver::uploads
