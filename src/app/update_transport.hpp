#pragma once
// The updater's HTTP client: GET over https only, certificates verified (against the system's
// roots, or a given CA file), a fresh connection per request, time limits per request, and
// redirects followed by hand so that every hop passes the https rule: a redirect is followed
// only to an https address without credentials on the first address's origin, and only while fewer than 10 addresses have
// been requested in the chain (the first included), so at most nine redirects. Any other
// redirect fails with UNSUPPORTED_UPDATE_REDIRECT.
//
// Failures to reach the service, answers other than 2xx, refused redirects and time-outs are
// network failures; a body over its limit and a failed write to disk are not.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/updater_failure.hpp"

namespace kestrova::app_updates {

inline constexpr std::string_view UNSUPPORTED_UPDATE_REDIRECT =
    "The update service redirected to an unsupported URL or too many times.";
inline constexpr std::size_t UPDATE_REDIRECT_CHAIN_LIMIT = 10;

struct UpdateTransport {
    // Trust anchors instead of the system's roots (tests, private update servers).
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds connect_timeout{15'000};
    // The whole manifest request, per address of the chain.
    std::chrono::milliseconds manifest_timeout{30'000};
    // The whole download, per address; and the stall limit: fewer than `stall_bytes_per_second`
    // for `stall_time` ends it.
    std::chrono::milliseconds download_timeout{30 * 60'000};
    long stall_bytes_per_second = 1024;
    std::chrono::seconds stall_time{60};
    std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
    // Asked while a request runs (at least once a second): true ends it as a network failure.
    // The application answers true once it is quitting, so no request outlives the Quit.
    std::function<bool()> abandoned;
};

inline constexpr std::string_view ABANDONED_UPDATE_REQUEST = "the update request was abandoned: the application is quitting";

// The answer body of a GET of `url`, at most `max_bytes`; none for 204 (nothing published).
UpdaterResult<std::optional<std::string>> fetch_update_text(std::string_view url, const UpdateTransport& transport,
                                                            std::size_t max_bytes);

// Writes the answer body of a GET of `url` to `fd` (from its current offset), at most
// transport.max_package_bytes. The number of bytes written.
UpdaterResult<std::uint64_t> download_update_file(std::string_view url, const UpdateTransport& transport, int fd);

}  // namespace kestrova::app_updates
