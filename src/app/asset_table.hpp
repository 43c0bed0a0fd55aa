#pragma once
// The built web front end inside the program: one record per file of its build output, made at
// build time (the program needs no files beside it). Paths begin with "/".

#include <cstddef>
#include <span>
#include <string_view>

namespace kestrova::app {

struct AssetRecord {
    std::string_view path;  // "/index.html", "/assets/App-….js"
    std::string_view mime;  // by the file's extension
    std::span<const unsigned char> bytes;
};

using AssetTable = std::span<const AssetRecord>;

inline constexpr std::string_view START_PAGE_PATH = "/index.html";

// The record of a request path: "" and "/" are the start page, and a path that matches no
// record gets the start page too (the page has no routes of its own). Null only when the table
// has no start page.
const AssetRecord* find_asset(AssetTable table, std::string_view request_path);

bool is_html(const AssetRecord& record);

}  // namespace kestrova::app
