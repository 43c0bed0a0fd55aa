#pragma once
// Values shared with the phone app. Changing one breaks phones already paired or in the field.

#include <string_view>

namespace kestrova {

// Every bearer token starts with this; 43 URL-safe Base64 characters follow.
inline constexpr std::string_view BEARER_TOKEN_PREFIX = "ks2-";

// The single-label host of the origin that request targets are parsed behind. It never
// reaches the network; only the path and query of such URLs are used.
inline constexpr std::string_view REQUEST_TARGET_HOST = "kestrova-receiver";

}  // namespace kestrova
