#pragma once
// POST /api/v1/library/audit: the desktop checks every stored file of the backup space, page by
// page, with the resource audit's verification. The first request opens a session that fixes
// the list of resources to check (every resource with a final path, ascending by id); each
// further request checks the next page of that list; a cancel ends the session. Sessions live
// in memory only, 1800 s at most from their creation.
//
// A page locks the core three times over: to prepare it (copies of its resources), briefly after
// each file to notice a cancel, and to apply the outcomes. Files are hashed with the mutex
// released; a cancelled page applies nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/http_message.hpp"
#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver::library {

inline constexpr std::uint64_t LIBRARY_AUDIT_DEFAULT_LIMIT = 50;
inline constexpr std::uint64_t LIBRARY_AUDIT_MAX_LIMIT = 200;
inline constexpr std::chrono::seconds LIBRARY_AUDIT_SESSION_LIFETIME{1800};

// One page, prepared under the core mutex.
struct NativeLibraryAuditPage {
    std::string audit_id;
    std::vector<NativeResource> resources;  // copies, in id order; resources gone since are left out
    std::uint64_t total = 0;                // ids of the session
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
    std::uint64_t next_offset = 0;
};

// The whole handling of one request; locks the core by itself.
HttpResponse route_library_audit_request(const SharedCore& core, const Authorization& authorization,
                                         std::string body);

// With the core mutex held: drops expired sessions, then opens a session (no `audit_id`) or
// continues the named one, and returns the page the body asks for. `device` is the authorized
// device of the request, if any; only the desktop session may audit.
HttpResult<NativeLibraryAuditPage> prepare_library_audit(NativeReceiverCore& core,
                                                         const std::optional<std::string>& device,
                                                         const nlohmann::json& body,
                                                         std::chrono::steady_clock::time_point now);

}  // namespace kestrova::native_receiver::library
