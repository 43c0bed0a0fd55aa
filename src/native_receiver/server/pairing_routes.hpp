#pragma once
// The pairing library's routes in the route table: pairing a phone, the pairing information,
// the paired devices and revoking one. Declared here rather than in the pairing library, which
// sits below the route table; the choice among the pairing information's views is made here.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver {

// The producers of the pairing information's views: the one with the owner details (the code
// only for the desktop; discovery mode "desktop" or "owned"), and the public one.
struct PairingViews {
    std::function<Result<nlohmann::json>(NativeReceiverCore& core, bool include_code,
                                         std::string_view discovery_mode)>
        owned;
    std::function<Result<nlohmann::json>(NativeReceiverCore& core)> public_view;
};

// GET /api/v1/pairing over the given producers: the desktop session gets the view with the code,
// another paired device the owned view, a request without a token the owned view when its
// "x-kestrova-device-discovery" header passes verify_device_discovery_header and the public one
// otherwise. A producer's failure is 500 with its text.
RouteHandler pairing_information_handler(PairingViews views);

// DELETE /api/v1/devices/*, POST /api/v1/pair, GET /api/v1/pairing, GET /api/v1/devices.
RouteTable pairing_routes();

// Whether the "x-kestrova-device-discovery" value is the HMAC-SHA-256, keyed with the client
// device id of a phone paired here, of "{label}:{receiver_id}:{tls_public_key_sha256}" in 43
// canonical unpadded URL-safe Base64 characters. Compared in constant time.
bool verify_device_discovery_header(const NativeReceiverCore& core, std::string_view value);

}  // namespace kestrova::native_receiver
