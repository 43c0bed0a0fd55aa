#pragma once
// Small helpers for the store tests: raw SQL against a store file, file bytes, and resource
// records built from a few fields.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "native_receiver/records/resource.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver::testing {

inline std::string error_of(const auto& result) { return result ? std::string("(no error)") : result.error(); }

// Runs SQL on a plain connection (no configuration, no upgrade): fixtures of any version.
inline void run_sql(const std::filesystem::path& path, std::string_view sql) {
    auto connection = sqlite::Connection::open(path);
    ASSERT_TRUE(connection) << connection.error();
    auto done = connection->exec(sql);
    ASSERT_TRUE(done) << done.error();
}

// The rows of a query, each row's columns joined with "|".
inline std::vector<std::string> query_rows(const std::filesystem::path& path, std::string_view sql) {
    std::vector<std::string> rows;
    auto connection = sqlite::Connection::open(path, sqlite::OpenMode::read_only);
    EXPECT_TRUE(connection) << connection.error();
    if (!connection) return rows;
    // A running receiver may be writing meanwhile: wait for its transaction as the desktop does.
    auto waits = connection->set_busy_timeout(std::chrono::seconds(5));
    EXPECT_TRUE(waits) << waits.error();
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement) << statement.error();
    if (!statement) return rows;
    for (;;) {
        auto row = statement->step();
        EXPECT_TRUE(row) << row.error();
        if (!row || !*row) break;
        std::string line;
        for (int i = 0; i < statement->column_count(); ++i) {
            if (i > 0) line += '|';
            line += statement->column_text(i);
        }
        rows.push_back(std::move(line));
    }
    return rows;
}

inline std::string query_one(const std::filesystem::path& path, std::string_view sql) {
    const auto rows = query_rows(path, sql);
    return rows.empty() ? std::string("(no row)") : rows.front();
}

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline NativeResource resource(std::string id, std::string upload_id = "upload-1") {
    NativeResource r;
    r.resource_id = std::move(id);
    r.upload_id = std::move(upload_id);
    r.asset_id = "asset-" + r.resource_id;
    r.resource_type = "photo";
    r.filename = "IMG_" + r.resource_id + ".HEIC";
    r.media_type = "image/heic";
    r.size = 2048;
    r.sha256 = std::string(64, 'a');
    r.received_bytes = 1024;
    r.status = "uploading";
    r.temp_path = "/b/.kestrova/tmp/" + r.upload_id + "/" + r.resource_id;
    r.updated_at = "2025-01-02T03:04:05Z";
    return r;
}

// A receiver document: `base` is its members before "resources" (each followed by a comma, or
// "" for none), then the resources keyed by id.
inline std::string document_of(std::string_view base, const std::vector<NativeResource>& resources) {
    std::string out = "{" + std::string(base) + "\"resources\":{";
    for (std::size_t i = 0; i < resources.size(); ++i) {
        if (i > 0) out += ',';
        out += '"' + resources[i].resource_id + "\":" + write_json(resources[i]);
    }
    return out + "}}";
}

// SQL for a literal text.
inline std::string sql_text(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

}  // namespace kestrova::native_receiver::testing
