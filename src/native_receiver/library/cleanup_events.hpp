#pragma once
// Cleanup events: a phone reports that it deleted from its own library an asset whose files are
// stored and verified here. Recording one checks every named resource, stores the event with
// the base state and flags the covered resource rows removed in one transaction, then marks
// them removed in the status ledger. The listing pages through the recorded events, newest
// first, with totals over every matching event.
//
// The operations that belong to the core are named as core operations elsewhere; here they are:
//
//     NativeReceiverCore::record_cleanup_event    library::record_cleanup_event(core, device, body)
//     NativeReceiverCore::cleanup_events          library::cleanup_events(core, url)
//
// Both run with the core mutex held by the router.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/records/cleanup_event.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver::library {

inline constexpr std::uint64_t CLEANUP_EVENTS_DEFAULT_LIMIT = 50;
inline constexpr std::uint64_t CLEANUP_EVENTS_MAX_LIMIT = 200;

// POST /api/v1/cleanup-events for the authenticated device: {"event": payload of the new
// event}. The first failing check changes nothing; a failed durable write takes the event back
// out of memory.
JsonResult record_cleanup_event(NativeReceiverCore& core, const std::string& device_id, const nlohmann::json& body);

// GET /api/v1/cleanup-events: the page selected by `device_id`, `limit` and `offset`, with the
// totals and media counts over every matching event. Changes nothing.
nlohmann::json cleanup_events(const NativeReceiverCore& core, const Url& url);

// Every field of the event under its own name, keys ascending.
nlohmann::json cleanup_event_payload(const NativeCleanupEvent& event);

// The texts that are not blank, unchanged, sorted by bytes, duplicates removed.
std::vector<std::string> unique_strings(std::span<const std::string> texts);

// How far a cleanup state write got, for a caller that must know whether the store may hold
// it after a failure.
enum class CleanupStateReach {
    before_commit,  // nothing was stored
    commit_failed,  // the commit failed; it may or may not have reached the store
    committed,      // stored; only the folder sync after it can have failed
};

// Stores the base state (its resources emptied) and sets `removed` on the row of each id, in
// one immediate transaction, then syncs the metadata folder. A duplicated id is updated twice;
// an id without a row fails the whole write.
Status write_receiver_cleanup_state(const std::filesystem::path& database_path, const NativeReceiverPersist& base_state,
                                    std::span<const std::string> resource_ids, CleanupStateReach* reach = nullptr);

// POST and GET /api/v1/cleanup-events.
RouteTable cleanup_event_routes();

}  // namespace kestrova::native_receiver::library
