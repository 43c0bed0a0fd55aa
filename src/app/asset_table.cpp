/*
 * Finds the record of a request path by a linear search for the exact path, with the start page as
 * the fallback for paths that match nothing.
 */
#include "app/asset_table.hpp"

#include <algorithm>

namespace kestrova::app {

namespace {

const AssetRecord* exact(AssetTable table, std::string_view path) {
    const auto found = std::ranges::find(table, path, &AssetRecord::path);
    return found == table.end() ? nullptr : &*found;
}

}  // namespace

const AssetRecord* find_asset(AssetTable table, std::string_view request_path) {
    if (request_path.empty() || request_path == "/") return exact(table, START_PAGE_PATH);
    if (const AssetRecord* record = exact(table, request_path)) return record;
    return exact(table, START_PAGE_PATH);
}

bool is_html(const AssetRecord& record) {
    // A prefix test, so a type with parameters such as "text/html; charset=utf-8" counts too.
    return record.mime.starts_with("text/html");
}

}  // namespace kestrova::app
