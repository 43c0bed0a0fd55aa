/*
 * Runs receiver requests in-process: each test gets a core loaded from its own scratch folder,
 * filled with devices, token hashes and uploads, and saved once before the test body starts. Files
 * to audit are written to disk and recorded in memory first, and reach the store only when the
 * test saves. Requests then pass through a replaceable route table and come back as a status with
 * the raw and the parsed body. Results can be read from memory or from the store, so a test can
 * tell the two apart. Helpers that touch the core take its lock themselves, so a test lets its own
 * guard go before calling them.
 */
#pragma once
// A receiver on a scratch backup folder with two paired phones, the desktop session and stored
// files, driven through the route table with the audit routes installed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/identifiers.hpp"
#include "native_receiver/core/core_fixtures.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/library/audit_routes.hpp"
#include "native_receiver/server/route_table.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/store/sqlite_fault_seam.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver::testing::audit {

inline constexpr std::string_view PHONE_TOKEN = "ks2-phone1phone1phone1phone1phone1phone1phone1p";
inline constexpr std::string_view OTHER_PHONE_TOKEN = "ks2-phone2phone2phone2phone2phone2phone2phone2p";
inline constexpr std::string_view DESKTOP_TOKEN = "ks2-desktopdesktopdesktopdesktopdesktopdesktopd";

struct AuditAnswer {
    int status = 0;
    nlohmann::json body;
    std::string text;

    // Gives "" when the body is no object or has no such key. The object check comes first because
    // a body that failed to parse is a discarded value, not an object.
    std::string error() const { return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : ""; }
};

class AuditTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Store writes pass the fault seam, so a test can fail a save.
        sqlite::route_sqlite_io_through_fault_seam();
        auto loaded = load_core(root());
        ASSERT_TRUE(loaded) << loaded.error();
        loaded->devices.emplace("phone-1", device("phone-1"));
        loaded->devices.emplace("phone-2", device("phone-2"));
        // Tokens are stored under their hash, while request() sends the raw token.
        loaded->token_hashes.emplace(token_hash(PHONE_TOKEN), "phone-1");
        loaded->token_hashes.emplace(token_hash(OTHER_PHONE_TOKEN), "phone-2");
        loaded->token_hashes.emplace(token_hash(DESKTOP_TOKEN), std::string(DESKTOP_DEVICE_ID));
        loaded->uploads.emplace("upload-1", upload("upload-1", "phone-1"));
        loaded->uploads.emplace("upload-2", upload("upload-2", "phone-2"));
        // The core has to be shared before save(), which reaches it through the lock.
        core = share_core(std::move(*loaded));
        save();
    }

    const std::filesystem::path& root() const { return folder.path(); }

    // The lock lasts as long as the returned guard; in `locked()->x` that is until the end of the
    // full expression. A test that poisons the core clears the poison before coming here again.
    auto locked() {
        auto held = core->lock();
        EXPECT_TRUE(held);
        return std::move(*held);
    }

    // Tests change the resource map directly, which bypasses the ledger, so the ledger is rebuilt
    // before each save.
    void save() {
        auto held = locked();
        held->rebuild_status_ledger();
        auto saved = held->save();
        ASSERT_TRUE(saved) << saved.error();
    }

    // A verified resource whose file holds the bytes at root/relative (not saved yet).
    NativeResource add_stored(std::string id, std::string_view bytes, std::string upload_id = "upload-1",
                               std::optional<std::string> relative = std::nullopt) {
        const std::filesystem::path file = root() / relative.value_or(fmt::format("2024/05/{}.jpg", id));
        write_file(file, bytes);
        NativeResource r = resource(id, std::move(upload_id));
        r.filename = file.filename().string();
        r.media_type = "image/jpeg";
        r.size = bytes.size();
        // Size and hash come from the bytes just written, so the record matches its file until a
        // test rewrites one of them.
        r.sha256 = sha256_hex(bytes);
        r.received_bytes = r.size;
        r.status = "verified";
        r.temp_path.clear();
        r.final_path = file.string();
        r.storage_relative_path = relative.value_or(fmt::format("2024/05/{}.jpg", id));
        auto held = locked();
        held->resources.insert_or_assign(id, r);
        return r;
    }

    // Returns a copy, so it stays usable after the lock is gone. An unknown id fails the test and
    // gives an empty resource.
    NativeResource record(const std::string& id) {
        auto held = locked();
        const auto found = held->resources.find(id);
        EXPECT_TRUE(found) << id;
        return found.value_or(NativeResource{});
    }

    // Reads the store's own row instead of the core, which shows what was really saved. The id
    // goes into the SQL text unescaped, so it must hold no quote.
    std::optional<NativeResource> stored(std::string_view id) {
        const auto rows = query_rows(receiver_store_path(root()),
                                     fmt::format("SELECT payload FROM resource_state WHERE resource_id = '{}'", id));
        if (rows.empty()) return std::nullopt;
        auto read = read_native_resource(rows.front());
        EXPECT_TRUE(read) << read.error();
        return read ? std::optional(*read) : std::nullopt;
    }

    AuditAnswer request(std::string method, std::string target, std::string body,
                        std::optional<std::string_view> token) {
        HttpRequest http;
        http.method = std::move(method);
        http.target = std::move(target);
        // Without a token the header is left out altogether, which is how the 401 cases are made.
        if (token) http.headers.emplace("authorization", fmt::format("Bearer {}", *token));
        http.body = std::move(body);
        const HttpResponse response = route_request_from_source(std::move(http), core, "127.0.0.1:50000", table);
        AuditAnswer answer;
        answer.status = response.status;
        if (const auto* bytes = std::get_if<HttpResponseBody::Bytes>(&response.body.value)) {
            answer.text = bytes->data;
            answer.body = nlohmann::json::parse(bytes->data, nullptr, false);
        }
        return answer;
    }

    AuditAnswer audit(std::string_view upload_id, std::string_view resource_id,
                      std::optional<std::string_view> token = PHONE_TOKEN) {
        return request("POST", fmt::format("/api/v1/uploads/{}/resources/{}/audit", upload_id, resource_id), {},
                       token);
    }

    AuditAnswer library_audit(const nlohmann::json& body, std::optional<std::string_view> token = DESKTOP_TOKEN) {
        return request("POST", "/api/v1/library/audit", body.dump(), token);
    }

    // Declared before the core: members are destroyed in reverse order, so the core goes before
    // its folder.
    kestrova::testing::ScratchFolder folder;
    SharedCore core;
    RouteTable table = library::audit_routes();
};

}  // namespace kestrova::native_receiver::testing::audit
