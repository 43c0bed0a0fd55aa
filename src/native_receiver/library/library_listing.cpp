#include "native_receiver/library/library_listing.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "native_receiver/core/status_ledger.hpp"
#include "native_receiver/library/library_cursor.hpp"
#include "native_receiver/library/library_item.hpp"
#include "native_receiver/server/http_message.hpp"
#include "native_receiver/server/http_numbers.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver::library {
namespace {

using Json = nlohmann::json;
using Parameter = std::variant<std::string, std::int64_t>;

// Conditions and their parameters in one order, so positional parameters line up.
struct Conditions {
    std::vector<std::string> clauses;
    std::vector<Parameter> parameters;

    void add(std::string clause, std::vector<Parameter> bound = {}) {
        clauses.push_back(std::move(clause));
        for (auto& parameter : bound) parameters.push_back(std::move(parameter));
    }
    std::string where() const {
        if (clauses.empty()) return {};
        std::string text = " WHERE ";
        for (std::size_t i = 0; i < clauses.size(); ++i) {
            if (i > 0) text += " AND ";
            text += clauses[i];
        }
        return text;
    }
};

enum class Order { date, size, received };

Order order_of(std::string_view sort) {
    if (sort == "size") return Order::size;
    if (sort == "received") return Order::received;
    return Order::date;
}

std::string_view sort_column(Order order) {
    switch (order) {
        case Order::size: return "size";
        case Order::received: return "updated_at";
        case Order::date: break;
    }
    return "captured_sort";
}

std::string_view order_by(Order order) {
    switch (order) {
        case Order::size: return "size DESC, updated_at DESC, resource_id ASC";
        case Order::received: return "updated_at DESC, resource_id ASC";
        case Order::date: break;
    }
    return "captured_sort DESC, updated_at DESC, resource_id ASC";
}

Conditions filters(const LibraryResourcesQuery& query) {
    const std::string legacy(LEGACY_IMPORT_UPLOAD_ID);
    Conditions conditions;
    if (query.status) conditions.add("status = ?", {*query.status});
    if (query.device_presence) {
        const std::string& presence = *query.device_presence;
        if (presence == "computer_only") {
            // The phone never sees this view: it is what only the computer still holds.
            if (query.desktop) {
                conditions.add("status = 'verified' AND stored = 1 AND (removed = 1 OR upload_id = ?)", {legacy});
            }
        } else if (presence == "present" || presence == "removed") {
            conditions.add(presence == "present" ? "removed = 0" : "removed = 1");
            if (query.desktop) conditions.add("upload_id <> ?", {legacy});
        }
    }
    if (query.kind) conditions.add("resource_kind = ?", {*query.kind});
    // Media found in the folder belong to no phone, so every device's listing shows them.
    if (query.device_id) conditions.add("(device_id = ? OR device_id = ?)", {*query.device_id, legacy});
    if (query.query) {
        const std::string_view needle = trim(*query.query);
        if (!needle.empty()) conditions.add("instr(search_text, ?) > 0", {ascii_lowercase(needle)});
    }
    return conditions;
}

// The keyset condition after the cursor's row. The leading bound on the first sort column is
// implied by the rest; it lets SQLite start the index walk at the cursor instead of filtering
// every row before it.
Result<Conditions> keyset(Order order, const LibraryResourceCursor& cursor) {
    Conditions conditions;
    switch (order) {
        case Order::received:
            conditions.add("updated_at <= ? AND (updated_at < ? OR (updated_at = ? AND resource_id > ?))",
                           {cursor.primary, cursor.primary, cursor.primary, cursor.resource_id});
            break;
        case Order::size: {
            std::int64_t size = 0;
            std::string_view text = cursor.primary;
            if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
            if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
                return fail(std::string("library resource cursor contains an invalid size"));
            }
            conditions.add("size <= ? AND (size < ? OR (size = ? AND updated_at < ?) OR "
                           "(size = ? AND updated_at = ? AND resource_id > ?))",
                           {size, size, size, cursor.secondary, size, cursor.secondary, cursor.resource_id});
            break;
        }
        case Order::date:
            conditions.add("captured_sort <= ? AND (captured_sort < ? OR (captured_sort = ? AND updated_at < ?) OR "
                           "(captured_sort = ? AND updated_at = ? AND resource_id > ?))",
                           {cursor.primary, cursor.primary, cursor.primary, cursor.secondary, cursor.primary,
                            cursor.secondary, cursor.resource_id});
            break;
    }
    return conditions;
}

Status bind_all(sqlite::Statement& statement, const std::vector<Parameter>& parameters) {
    int index = 1;
    for (const Parameter& parameter : parameters) {
        const Status bound = std::holds_alternative<std::string>(parameter)
                                 ? statement.bind_text(index, std::get<std::string>(parameter))
                                 : statement.bind_int64(index, std::get<std::int64_t>(parameter));
        if (!bound) return bound;
        ++index;
    }
    return {};
}

Result<std::int64_t> count_matches(sqlite::Connection& connection, const Conditions& conditions) {
    const auto failed = [](const std::string& cause) {
        return fail(fmt::format("unable to count library resources: {}", cause));
    };
    auto statement = connection.prepare("SELECT COUNT(*) FROM resource_state" + conditions.where());
    if (!statement) return failed(statement.error());
    if (auto bound = bind_all(*statement, conditions.parameters); !bound) return failed(bound.error());
    auto row = statement->step();
    if (!row) return failed(row.error());
    if (!*row) return failed("no count was returned");
    return statement->column_int64(0);
}

// The row's value of the sort column as the cursor holds it.
std::string sort_value_text(const sqlite::Statement& statement, int column) {
    switch (statement.column_type(column)) {
        case sqlite::ColumnType::integer: return std::to_string(statement.column_int64(column));
        case sqlite::ColumnType::text: return std::string(statement.column_text(column));
        default: return {};
    }
}

std::uint64_t effective_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, LIBRARY_MAX_LIMIT); }

}  // namespace

Result<Json> library_resources_indexed(const NativeReceiverCore& core, const LibraryResourcesQuery& query) {
    const std::string sort = query.sort.value_or("date");
    const Order order = order_of(sort);
    const std::uint64_t limit = effective_limit(query.limit);

    std::optional<LibraryResourceCursor> cursor;
    if (query.cursor) {
        auto decoded = decode_library_resource_cursor(*query.cursor);
        if (!decoded) return fail(std::move(decoded.error()));
        // A cursor of another order means nothing here: page by offset instead.
        if (decoded->sort == sort) cursor = std::move(*decoded);
    }

    const Conditions conditions = filters(query);
    auto connection = open_receiver_database(core.database_path);
    if (!connection) return fail(std::move(connection.error()));

    auto total = count_matches(*connection, conditions);
    if (!total) return fail(std::move(total.error()));

    Conditions page = conditions;
    if (cursor) {
        auto after = keyset(order, *cursor);
        if (!after) return fail(std::move(after.error()));
        page.add(std::move(after->clauses.front()), std::move(after->parameters));
    }

    std::string sql = fmt::format(
        "SELECT payload, removed, device_id, device_name, {}, updated_at, resource_id FROM resource_state{} "
        "ORDER BY {}",
        sort_column(order), page.where(), order_by(order));
    page.parameters.emplace_back(static_cast<std::int64_t>(limit));
    if (cursor) {
        sql += " LIMIT ?";
    } else {
        sql += " LIMIT ? OFFSET ?";
        constexpr auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        page.parameters.emplace_back(static_cast<std::int64_t>(std::min(query.offset, max_offset)));
    }

    auto statement = connection->prepare(sql);
    if (!statement) return fail(fmt::format("unable to prepare library resource query: {}", statement.error()));
    if (auto bound = bind_all(*statement, page.parameters); !bound) {
        return fail(fmt::format("unable to query library resources: {}", bound.error()));
    }

    Json resources = Json::array();
    std::optional<std::string> next_cursor;
    std::uint64_t legacy_import_count = 0;
    for (bool first = true;; first = false) {
        auto row = statement->step();
        if (!row) {
            return fail(first ? fmt::format("unable to query library resources: {}", row.error())
                              : fmt::format("unable to read library resource row: {}", row.error()));
        }
        if (!*row) break;

        LibraryResourceCursor position;
        position.resource_id = std::string(statement->column_text(6));
        position.primary = sort_value_text(*statement, 4);
        if (order != Order::received) position.secondary = std::string(statement->column_text(5));
        position.sort = sort;

        auto resource = read_native_resource(statement->column_text(0));
        if (!resource) {
            return fail(fmt::format("receiver resource {} is damaged: {}", position.resource_id, resource.error()));
        }
        const bool removed = statement->column_int64(1) != 0;
        const std::string device_id(statement->column_text(2));
        const std::string device_name(statement->column_text(3));

        if (resource->upload_id == LEGACY_IMPORT_UPLOAD_ID) ++legacy_import_count;
        resources.push_back(library_resource_payload(core, *resource, removed, device_id, device_name, query.desktop));

        auto encoded = encode_library_resource_cursor(position);
        if (!encoded) return fail(std::move(encoded.error()));
        next_cursor = std::move(*encoded);
    }

    if (query.device_id) {
        core.append_log(fmt::format(
            "library_resources served status={} device_id={} total={} legacy_import={} offset={} limit={}",
            query.status.value_or("any"), *query.device_id, *total, legacy_import_count, query.offset, limit));
    }

    Json answer = Json::object();
    answer["limit"] = limit;
    answer["next_cursor"] = next_cursor ? Json(*next_cursor) : Json(nullptr);
    answer["offset"] = query.offset;
    answer["resources"] = std::move(resources);
    answer["total"] = *total;
    return answer;
}

LibraryResourcesQuery library_resources_query(const Url& url, std::string_view device) {
    LibraryResourcesQuery query;
    query.status = query_param(url, "status");
    query.device_id = query_param(url, "device_id");
    query.device_presence = query_param(url, "device_presence");
    query.kind = query_param(url, "kind");
    query.sort = query_param(url, "sort");
    query.query = query_param(url, "query");
    query.cursor = query_param(url, "cursor");
    // An unusable number (signed, not digits, too large) falls back to the default.
    if (auto limit = query_param(url, "limit")) {
        query.limit = parse_unsigned_decimal(*limit).value_or(LIBRARY_DEFAULT_LIMIT);
    }
    if (auto offset = query_param(url, "offset")) query.offset = parse_unsigned_decimal(*offset).value_or(0);
    query.desktop = device == DESKTOP_DEVICE_ID;
    return query;
}

JsonResult library_resources_route(const Url& url, NativeReceiverCore& core, const std::string& device) {
    auto page = library_resources_indexed(core, library_resources_query(url, device));
    if (!page) return http_fail(HttpError::internal(std::move(page.error())));
    return std::move(*page);
}

RouteTable listing_routes() {
    return {
        {.method = "GET",
         .path = "/api/v1/library/resources",
         .authentication = RouteAuthentication::token,
         .handler = [](RouteCall& call) {
             return route_answer(library_resources_route(call.url, *call.core, *call.device));
         }},
    };
}

}  // namespace kestrova::native_receiver::library
