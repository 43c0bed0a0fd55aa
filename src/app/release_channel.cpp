/*
 * Maps channel text to one of the three constants and a channel to its manifest name, with stable
 * as the fallback in both.
 */
#include "app/release_channel.hpp"

#include <cstdlib>
#include <string>

namespace kestrova::app_updates {

std::string_view release_channel_from_text(const char* text) {
    if (text == nullptr) return STABLE_CHANNEL;
    const std::string_view value(text);
    // The constant is returned rather than `value`, so the result does not point into the caller's
    // text.
    if (value == BETA_CHANNEL) return BETA_CHANNEL;
    if (value == CANARY_CHANNEL) return CANARY_CHANNEL;
    return STABLE_CHANNEL;
}

std::string_view release_channel_from_environment() {
    return release_channel_from_text(std::getenv(std::string(CHANNEL_ENVIRONMENT_VARIABLE).c_str()));
}

std::string_view release_manifest_file(std::string_view channel) {
    if (channel == BETA_CHANNEL) return "beta.json";
    if (channel == CANARY_CHANNEL) return "canary.json";
    return "stable.json";
}

}  // namespace kestrova::app_updates
