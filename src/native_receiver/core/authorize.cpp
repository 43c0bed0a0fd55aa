#include <chrono>

#include "common/identifiers.hpp"
#include "common/receiver_time.hpp"
#include "common/text.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver {

namespace {
constexpr std::string_view BEARER_SCHEME = "Bearer ";  // exactly: case-sensitive, one space
}

std::optional<std::string> NativeReceiverCore::authorize(std::optional<std::string_view> authorization) {
    if (!authorization || !authorization->starts_with(BEARER_SCHEME)) return std::nullopt;
    const std::string_view token = trim(authorization->substr(BEARER_SCHEME.size()));
    if (token.empty()) return std::nullopt;
    const auto found = token_hashes.find(token_hash(token));
    if (found == token_hashes.end()) return std::nullopt;
    std::string device_id = found->second;
    if (const auto device = devices.find(device_id); device != devices.end()) {
        device->second.last_seen_at = iso8601_now();
    }
    device_activity[device_id] = std::chrono::steady_clock::now();
    return device_id;
}

}  // namespace kestrova::native_receiver
