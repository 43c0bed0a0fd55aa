#pragma once
// The front end's reachability check of a receiver address: its health answer, unjudged.

#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace kestrova::desktop {

struct ReceiverProbeResult {
    std::string receiver_url;  // the normalized address that was probed
    std::string status;
    std::string service;

    bool operator==(const ReceiverProbeResult&) const = default;
};

constexpr auto json_record(std::type_identity<ReceiverProbeResult>) {
    using T = ReceiverProbeResult;
    using json::field;
    return json::record<T>("ReceiverProbeResult", field("receiver_url", &T::receiver_url),
                           field("status", &T::status), field("service", &T::service));
}

// GET /health of the normalized address (through its loopback control URL when one is known).
// Errors: the texts of normalize_base_url (nothing is sent), "receiver request failed: {}",
// "receiver JSON was invalid: {}".
Result<ReceiverProbeResult> receiver_probe(std::string_view base_url);

}  // namespace kestrova::desktop
