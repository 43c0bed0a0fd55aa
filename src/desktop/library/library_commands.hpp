#pragma once
// The front end's library, device, cleanup and audit commands: each checks its arguments, sends
// one request to the receiver at `base_url` with the desktop session's token (through its
// loopback control URL when one is known) and answers the receiver's JSON unchanged. Only the
// summary does more: it remembers the backup root and refreshes the desktop status cache.
//
// Every command fails, before anything is sent, with the texts of normalize_base_url and of
// receiver_token_for_base_url, then with its own argument texts; after that with
// "receiver request failed: {}" (a receiver's error answer included) or
// "receiver JSON was invalid: {}". No lock is held while a request is in flight.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "desktop/receivers/library_query.hpp"
#include "desktop/receivers/receiver_session.hpp"

namespace kestrova::desktop {

// The POST commands' bounds; GET and DELETE always take the client's 4 s.
inline constexpr std::chrono::seconds RECEIVER_ACTION_TIMEOUT{8};
inline constexpr std::chrono::seconds LIBRARY_AUDIT_TIMEOUT{300};

// What the command table answers when the library audit's blocking job ends abnormally.
inline constexpr std::string_view LIBRARY_AUDIT_TASK_FAILED = "library audit task failed: {}";

// GET /api/v1/library/summary. Afterwards the summary's backup root may join the allowed roots,
// and the status cache is rewritten from it; a failed write fails the command with the
// writer's text although the summary was fetched.
Result<nlohmann::json> receiver_library_summary(std::string_view base_url, ReceiverSession& state);

// GET of library_resources_path.
Result<nlohmann::json> receiver_library_resources(std::string_view base_url, const LibraryResourceQuery& query,
                                                  ReceiverSession& state);

// GET /api/v1/devices.
Result<nlohmann::json> receiver_devices(std::string_view base_url, ReceiverSession& state);

// GET of cleanup_events_path.
Result<nlohmann::json> receiver_cleanup_events(std::string_view base_url, const std::optional<std::string>& device_id,
                                               std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset,
                                               ReceiverSession& state);

// POST /api/v1/uploads/{upload}/resources/{resource}/audit with {}; both ids pass
// safe_url_segment, upload first.
Result<nlohmann::json> receiver_resource_audit(std::string_view base_url, std::string_view upload_id,
                                               std::string_view resource_id, ReceiverSession& state);

// POST /api/v1/library/audit with library_audit_body, bounded by 300 s. The command table runs
// it on the blocking pool; a call with `cancel` may run beside a page of the same audit.
Result<nlohmann::json> receiver_library_audit(std::string_view base_url, std::optional<std::uint32_t> limit,
                                              std::optional<std::uint32_t> offset,
                                              const std::optional<std::string>& audit_id, std::optional<bool> cancel,
                                              ReceiverSession& state);

// POST /api/v1/library/discovery/refresh, and .../cancel, with {}.
Result<nlohmann::json> receiver_library_discovery_refresh(std::string_view base_url, ReceiverSession& state);
Result<nlohmann::json> receiver_library_discovery_cancel(std::string_view base_url, ReceiverSession& state);

// DELETE /api/v1/devices/{id}; the id passes safe_url_segment.
Result<nlohmann::json> receiver_revoke_device(std::string_view base_url, std::string_view client_device_id,
                                              ReceiverSession& state);

}  // namespace kestrova::desktop
