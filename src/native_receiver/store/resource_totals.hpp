#pragma once
// Running totals of the store's resource rows, kept by SQLite itself. `resource_totals` holds one
// row per combination of what the library's filters and the desktop's figures count by (device,
// imported or not, status, kind, removed, stored, failed by an audit, damaged payload) with the
// number of resource rows and the sums of their sizes and received bytes. Triggers on
// `resource_state` move the totals inside the transaction of every write, ours or another
// program's, so a count or a byte total is one small read however large the library is.
//
// A sum that leaves SQLite's integer range turns into a real number, which the readers take as
// "not known exactly" and count the rows themselves instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver {

struct ResourceTotalsRow {
    std::string device_id;
    bool legacy_import = false;  // upload_id "legacy-import"
    std::string status;
    std::string resource_kind;
    bool removed = false;
    bool stored = false;
    bool audit_failed = false;  // "failed" with one of the audit's own errors
    bool damaged = false;       // the payload is not valid JSON
    std::int64_t resources = 0;
    std::optional<std::int64_t> size_sum;      // none: not an integer any more
    std::optional<std::int64_t> received_sum;  // likewise

    bool operator==(const ResourceTotalsRow&) const = default;
};

// The table and its three triggers (each statement "IF NOT EXISTS"), then the totals counted
// afresh from the rows. A step of opening a store below version 5, inside the caller's
// transaction. Error: "unable to create receiver resource totals: {}".
Status create_resource_totals(sqlite::Connection& connection);

// Every combination that has at least one row. Error: "unable to read receiver resource
// totals: {}".
Result<std::vector<ResourceTotalsRow>> read_resource_totals(sqlite::Connection& connection);

// The number of rows whose totals match the condition (SQL over the columns of
// `resource_totals`, "" for all) with its bound text parameters. The error is SQLite's message,
// for the caller to put its action in front of.
Result<std::int64_t> count_resource_totals(sqlite::Connection& connection, std::string_view condition,
                                           const std::vector<std::string>& parameters);

}  // namespace kestrova::native_receiver
