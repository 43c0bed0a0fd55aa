#pragma once
// GET /api/v1/library/resources: one page of the stored media that match the filters, in
// date, size or received order, paged by offset or by a keyset cursor, with the number of
// matches. It reads the store's resource rows and their query columns, not the records in
// memory, so filtering, ordering and counting run on the store's indexes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "common/url.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/route_table.hpp"

namespace kestrova::native_receiver::library {

inline constexpr std::uint64_t LIBRARY_DEFAULT_LIMIT = 50;
inline constexpr std::uint64_t LIBRARY_MAX_LIMIT = 200;

// The request's parameters; absent texts mean no filter (or the default).
struct LibraryResourcesQuery {
    std::optional<std::string> status;
    std::optional<std::string> device_id;
    std::optional<std::string> device_presence;  // "present", "removed", "computer_only"
    std::optional<std::string> kind;
    std::optional<std::string> sort;  // "date" (default), "size", "received"; others list by date
    std::optional<std::string> query;
    std::uint64_t limit = LIBRARY_DEFAULT_LIMIT;  // held to 1..200 when used
    std::uint64_t offset = 0;
    std::optional<std::string> cursor;
    bool desktop = false;  // asked by the desktop session "desktop-ui"
};

// The page object: `limit`, `next_cursor`, `offset`, `resources`, `total`. Runs with the core
// mutex held; reads the store on one of the core's reader connections, the count and the page
// from one snapshot.
Result<nlohmann::json> library_resources_indexed(const NativeReceiverCore& core, const LibraryResourcesQuery& query);

// The parameters of a request URL and its authenticated device.
LibraryResourcesQuery library_resources_query(const Url& url, std::string_view device);

// The route handler (any failure is a 500 with its text). The core mutex is held only to
// authorize the token (401 as the router answers), then to take the uploads of the page's rows
// and write the log line; the store is read in between without it.
HttpResponse library_resources_request(const SharedCore& shared, const Authorization& authorization, const Url& url);

// GET /api/v1/library/resources.
RouteTable listing_routes();

}  // namespace kestrova::native_receiver::library
