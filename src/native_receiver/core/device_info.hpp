#pragma once
// The phone's description of itself (`device_info`), reduced to the known text fields before
// the receiver keeps it, and the labels derived from a kept object for the device index files
// and the receiver log. All of it is pure: no lock, no clock, no file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::native_receiver {

// The longest value kept, in Unicode scalar values.
inline constexpr std::size_t DEVICE_INFO_VALUE_MAX_CHARS = 160;

// The phone's object with only the nine known keys whose values are non-blank texts, each
// trimmed of white space and cut to its first 160 characters. Nothing when the value is not
// an object or no key remains.
std::optional<nlohmann::json> normalized_device_info(const std::optional<nlohmann::json>& value);

// A field of a device_info object, trimmed; nothing when the object is missing, the key is
// missing, or its value is not a text or is only white space.
std::optional<std::string> device_info_text(const std::optional<nlohmann::json>& info,
                                            std::string_view key);

// "{system_name} {system_version}", or the name alone; nothing without a system name.
std::optional<std::string> device_system_label(const std::optional<nlohmann::json>& info);

// The first 8 hexadecimal digits of the vendor identifier, upper-cased.
std::optional<std::string> device_short_identifier(const std::optional<nlohmann::json>& info);
std::optional<std::string> short_identifier_from_uuid(std::string_view text);

// ASCII letters and digits of the best model text (a few known identifiers by marketing
// name), or a family guessed from the device name; never empty ("iOSDevice").
std::string device_model_slug(const std::optional<nlohmann::json>& info,
                              std::string_view device_name);

// The model as people read it; "Unknown" when nothing is known.
std::string device_model_markdown_label(const std::optional<nlohmann::json>& info);

// Appends the trimmed text unless it is blank or already listed (case-sensitive).
void push_unique_text(std::vector<std::string>& list, std::string_view text);

}  // namespace kestrova::native_receiver
