#pragma once
// The walk over every resource row in id order that the document read, loading and the status
// index share, with their common error texts.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver {

struct ResourceRow {
    std::string_view resource_id;  // both views live until the next row is asked for
    std::string_view payload;      // text, valid UTF-8
};

class ResourceRows {
public:
    // "unable to prepare receiver resource delta query: {}". With a condition (SQL over the
    // table's columns, its "?" bound to the texts in order), only the rows that meet it.
    static Result<ResourceRows> prepare(sqlite::Connection& connection, std::string_view condition = {},
                                        std::span<const std::string> parameters = {});
    // Every row in the order the table stores them, which a reader that keys them by id can
    // take: a walk of the table alone, without a look-up for each row by its id.
    static Result<ResourceRows> prepare_in_storage_order(sqlite::Connection& connection);

    // The next row, or nothing after the last. Errors: "unable to read receiver resource
    // deltas: {}" (the query did not start), "unable to read receiver resource delta: {}",
    // "unable to read receiver resource id: {}", "unable to read receiver resource {}: {}".
    Result<std::optional<ResourceRow>> next();
    // The same without the UTF-8 check of the payload, for a reader that checks it on another
    // thread (`payload_is_valid`) and walks again with `next` when a row fails it.
    Result<std::optional<ResourceRow>> next_unchecked();
    static bool payload_is_valid(std::string_view payload);
    // Ends the walk; the statement goes.
    void finalize() { statement_.finalize(); }

private:
    explicit ResourceRows(sqlite::Statement statement) : statement_(std::move(statement)) {}
    sqlite::Statement statement_;
    bool started_ = false;
};

}  // namespace kestrova::native_receiver
