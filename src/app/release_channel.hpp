#pragma once
// The release channel an installation follows. It is read from the environment at every check
// and every confirmation, so a user can switch channels with a restart and nothing is stored.

#include <string_view>

namespace kestrova::app_updates {

inline constexpr std::string_view CHANNEL_ENVIRONMENT_VARIABLE = "KESTROVA_UPDATE_CHANNEL";

inline constexpr std::string_view STABLE_CHANNEL = "stable";
inline constexpr std::string_view BETA_CHANNEL = "beta";
inline constexpr std::string_view CANARY_CHANNEL = "canary";

// Exactly "beta" or "canary" (bytes, no trimming, no case folding) name those channels; every
// other text, and no text, is stable.
std::string_view release_channel_from_text(const char* text);

// The channel named by KESTROVA_UPDATE_CHANNEL now.
std::string_view release_channel_from_environment();

// The channel's manifest file beside the configured endpoint: "beta.json", "canary.json", and
// "stable.json" for every other channel text.
std::string_view release_manifest_file(std::string_view channel);

}  // namespace kestrova::app_updates
