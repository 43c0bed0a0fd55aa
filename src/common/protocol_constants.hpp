#pragma once
// Values shared with the phone app. Changing one breaks phones already paired or in the field.

#include <string_view>

namespace kestrova {

// Every bearer token starts with this; 43 URL-safe Base64 characters follow.
inline constexpr std::string_view BEARER_TOKEN_PREFIX = "ks2-";

}  // namespace kestrova
