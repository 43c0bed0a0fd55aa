/*
 * Normalizes an address, asks its health endpoint and passes the answer on; a failure of either
 * step ends the probe with that step's error.
 */
#include "desktop/receivers/receiver_probe.hpp"

#include <utility>

#include "desktop/receivers/receiver_addresses.hpp"
#include "desktop/receivers/receiver_client.hpp"

namespace kestrova::desktop {

Result<ReceiverProbeResult> receiver_probe(std::string_view base_url) {
    auto url = normalize_base_url(base_url);
    if (!url) return fail(std::move(url.error()));
    auto health = get_json<ReceiverHealthResponse>(*url, "/health");
    if (!health) return fail(std::move(health.error()));
    // The URL is moved out here because the request above was its last reader.
    return ReceiverProbeResult{
        .receiver_url = std::move(*url), .status = std::move(health->status), .service = std::move(health->service)};
}

}  // namespace kestrova::desktop
