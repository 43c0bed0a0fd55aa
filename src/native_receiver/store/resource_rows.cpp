/*
 * Steps a prepared select over `resource_state` and turns each result into a typed row or an error
 * text. Both prepare functions hand their statement to the object, and `next` adds a payload check
 * to what `next_unchecked` yields. Ids are not checked for UTF-8, so error texts pass them through
 * `lossy_utf8`.
 */
#include "native_receiver/store/resource_rows.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace kestrova::native_receiver {
namespace {

// The phrases carry their own article to fit "holds {}, not text", as in "holds a blob, not text".
std::string_view type_name(sqlite::ColumnType type) {
    switch (type) {
        case sqlite::ColumnType::integer: return "an integer";
        case sqlite::ColumnType::real: return "a real";
        case sqlite::ColumnType::text: return "text";
        case sqlite::ColumnType::blob: return "a blob";
        case sqlite::ColumnType::null: return "null";
    }
    return "an unknown value";
}

}  // namespace

Result<ResourceRows> ResourceRows::prepare(sqlite::Connection& connection, std::string_view condition,
                                           std::span<const std::string> parameters) {
    // The condition goes into the SQL as it is given; values belong in `parameters`, one for each
    // "?".
    const std::string where = condition.empty() ? std::string() : fmt::format(" WHERE {}", condition);
    auto statement =
        connection.prepare(fmt::format("SELECT resource_id, payload FROM resource_state{} ORDER BY resource_id", where));
    if (!statement) {
        return fail(fmt::format("unable to prepare receiver resource delta query: {}", statement.error()));
    }
    // SQLite numbers parameters from 1, so `parameters[0]` is bound at 1.
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (auto bound = statement->bind_text(static_cast<int>(i) + 1, parameters[i]); !bound) {
            return fail(fmt::format("unable to prepare receiver resource delta query: {}", bound.error()));
        }
    }
    return ResourceRows(std::move(*statement));
}

Result<ResourceRows> ResourceRows::prepare_in_storage_order(sqlite::Connection& connection) {
    auto statement = connection.prepare("SELECT resource_id, payload FROM resource_state");
    if (!statement) {
        return fail(fmt::format("unable to prepare receiver resource delta query: {}", statement.error()));
    }
    return ResourceRows(std::move(*statement));
}

Result<std::optional<ResourceRow>> ResourceRows::next() {
    auto row = next_unchecked();
    // An error and the end of the rows pass through unchanged; only a row has a payload to check.
    if (row && *row && !payload_is_valid((*row)->payload)) {
        return fail(fmt::format("unable to read receiver resource {}: payload is not valid UTF-8",
                                lossy_utf8((*row)->resource_id)));
    }
    return row;
}

bool ResourceRows::payload_is_valid(std::string_view payload) { return is_valid_utf8(payload); }

Result<std::optional<ResourceRow>> ResourceRows::next_unchecked() {
    auto row = statement_.step();
    // Taken before the flag is set, so only a failure of the first step reads "deltas"; a failure
    // at the third row reads "delta".
    const bool first = !started_;
    started_ = true;
    if (!row) {
        return fail(first ? fmt::format("unable to read receiver resource deltas: {}", row.error())
                          : fmt::format("unable to read receiver resource delta: {}", row.error()));
    }
    // The end is a success holding an empty optional, which keeps it apart from a failed step.
    if (!*row) return std::optional<ResourceRow>();

    const auto id_type = statement_.column_type(0);
    // The type is asked before the text, as reading a column as text can make SQLite convert it.
    // The id comes first so that a payload error can name its row.
    if (id_type != sqlite::ColumnType::text) {
        return fail(fmt::format("unable to read receiver resource id: column resource_id holds {}, not text",
                                type_name(id_type)));
    }
    const std::string_view id = statement_.column_text(0);
    const auto payload_type = statement_.column_type(1);
    if (payload_type != sqlite::ColumnType::text) {
        return fail(fmt::format("unable to read receiver resource {}: column payload holds {}, not text",
                                lossy_utf8(id), type_name(payload_type)));
    }
    const std::string_view payload = statement_.column_text(1);
    return std::optional<ResourceRow>(ResourceRow{id, payload});
}

}  // namespace kestrova::native_receiver
