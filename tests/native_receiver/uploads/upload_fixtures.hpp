#pragma once
// A receiver on a scratch backup folder with two paired phones, driven as the connection layer
// drives it: requests go through the route table with the upload routes installed. The free
// space the capacity check sees is a figure of the test's own (1 TiB unless a test sets it).

#include <atomic>
#include <filesystem>
#include <fstream>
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
#include "native_receiver/server/route_table.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/store/sqlite_fault_seam.hpp"
#include "native_receiver/uploads/uploads.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver::testing {

inline constexpr std::string_view PHONE_TOKEN = "ks2-phone1phone1phone1phone1phone1phone1phone1p";
inline constexpr std::string_view OTHER_PHONE_TOKEN = "ks2-phone2phone2phone2phone2phone2phone2phone2p";

struct Answer {
    int status = 0;
    nlohmann::json body;

    std::string error() const { return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : ""; }
    std::optional<std::string> error_code() const {
        if (!body.is_object() || !body.contains("error_code")) return std::nullopt;
        return body["error_code"].get<std::string>();
    }
    std::string text;  // the body as sent
};

inline Answer answer_of(const HttpResponse& response) {
    Answer answer;
    answer.status = response.status;
    if (const auto* bytes = std::get_if<HttpResponseBody::Bytes>(&response.body.value)) {
        answer.text = bytes->data;
        answer.body = nlohmann::json::parse(bytes->data, nullptr, false);
    }
    return answer;
}

// Deterministic bytes of any length, different per seed.
inline std::string content(std::size_t length, char seed = 'a') {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
    return bytes;
}

// One manifest entry for the bytes.
inline nlohmann::json entry(std::string_view resource_id, std::string_view bytes,
                            std::string_view filename = "IMG_0001.HEIC") {
    return {{"resource_id", resource_id},
            {"filename", filename},
            {"size", static_cast<std::uint64_t>(bytes.size())},
            {"sha256", sha256_hex(bytes)},
            {"asset_id", fmt::format("asset-{}", resource_id)},
            {"resource_type", "photo"},
            {"media_type", "image/heic"},
            {"captured_at", "2023-07-14T09:00:00Z"}};
}

inline nlohmann::json manifest(nlohmann::json entries, std::string_view device_id = "phone-1") {
    return {{"device_id", device_id},
            {"device_name", "Alice's iPhone"},
            {"created_at", "2024-02-03T04:05:06Z"},
            {"resources", std::move(entries)}};
}

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Store writes pass the fault seam, so a test can fail them like the staging writes.
        sqlite::route_sqlite_io_through_fault_seam();
        load();
    }

    // Loads the folder as a receiver start does; the phones are paired on the first load.
    void load(std::string_view archive_rule = "yyyy-mm") {
        core.reset();
        auto loaded = load_core(root(), "Desk", "Space", std::nullopt, archive_rule);
        ASSERT_TRUE(loaded) << loaded.error();
        if (!loaded->devices.contains("phone-1")) {
            loaded->devices.emplace("phone-1", device("phone-1"));
            loaded->devices.emplace("phone-2", device("phone-2"));
            loaded->token_hashes.emplace(token_hash(PHONE_TOKEN), "phone-1");
            loaded->token_hashes.emplace(token_hash(OTHER_PHONE_TOKEN), "phone-2");
            auto saved = loaded->save();
            ASSERT_TRUE(saved) << saved.error();
        }
        core = share_core(std::move(*loaded));
    }

    const std::filesystem::path& root() const { return folder.path(); }
    std::filesystem::path staging() const { return receiver_metadata_folder(root()) / "tmp"; }

    // The core under its mutex, for looking and changing.
    auto locked() {
        auto held = core->lock();
        EXPECT_TRUE(held);
        return std::move(*held);
    }

    Answer request(std::string method, std::string target, std::string body = {},
                   std::optional<std::string_view> token = PHONE_TOKEN) {
        HttpRequest http;
        http.method = std::move(method);
        http.target = std::move(target);
        if (token) http.headers.emplace("authorization", fmt::format("Bearer {}", *token));
        http.body = std::move(body);
        return answer_of(route_request_from_source(std::move(http), core, "127.0.0.1:50000", table));
    }
    Answer send_manifest(const nlohmann::json& body, std::optional<std::string_view> token = PHONE_TOKEN) {
        return request("POST", "/api/v1/manifest", body.dump(), token);
    }
    Answer send_chunk(std::string_view upload_id, std::string_view resource_id, std::uint64_t offset,
                      std::string bytes, std::optional<std::string_view> token = PHONE_TOKEN) {
        return request("PUT", fmt::format("/api/v1/uploads/{}/resources/{}/chunk?offset={}", upload_id, resource_id, offset),
                       std::move(bytes), token);
    }
    Answer finish(std::string_view upload_id, std::string_view resource_id,
                  std::optional<std::string_view> token = PHONE_TOKEN) {
        return request("POST", fmt::format("/api/v1/uploads/{}/resources/{}/finish", upload_id, resource_id), {}, token);
    }
    Answer status(std::string_view upload_id, std::optional<std::string_view> token = PHONE_TOKEN) {
        return request("GET", fmt::format("/api/v1/uploads/{}/status", upload_id), {}, token);
    }

    // A manifest of one entry and all of its bytes in one chunk: the upload id.
    std::string upload_whole(std::string_view resource_id, const std::string& bytes, nlohmann::json one = nullptr) {
        if (one.is_null()) one = entry(resource_id, bytes);
        const Answer opened = send_manifest(manifest(nlohmann::json::array({one})));
        EXPECT_EQ(opened.status, 200) << opened.text;
        const std::string upload_id = opened.body.value("upload_id", "");
        const Answer sent = send_chunk(upload_id, resource_id, 0, bytes);
        EXPECT_EQ(sent.status, 200) << sent.text;
        return upload_id;
    }

    NativeResource record(std::string_view id) {
        auto held = locked();
        const auto found = held->resources.find(id);
        EXPECT_TRUE(found) << id;
        return found.value_or(NativeResource{});
    }

    // What the store holds of one resource, read back from its row.
    std::optional<NativeResource> stored_resource(std::string_view id) {
        const auto rows = query_rows(receiver_store_path(root()),
                                     fmt::format("SELECT payload FROM resource_state WHERE resource_id = '{}'", id));
        if (rows.empty()) return std::nullopt;
        auto read = read_native_resource(rows.front());
        EXPECT_TRUE(read) << read.error();
        return read ? std::optional(*read) : std::nullopt;
    }

    std::string receiver_log() const {
        return file_bytes(receiver_metadata_folder(root()) / "logs" / "receiver.log");
    }

    // The ledger kept step by step must equal one rebuilt from the records (candidate sets that
    // fell empty stay in their maps by design, so those are left out of the comparison).
    void expect_ledger_consistent() {
        auto held = locked();
        const auto without_empty_sets = [](NativeReceiverStatusLedger ledger) {
            for (auto* sets : {&ledger.upload_candidates, &ledger.active_upload_candidates}) {
                std::erase_if(*sets, [](const auto& entry) { return entry.second.empty(); });
            }
            return ledger;
        };
        const auto rebuilt = rebuild_status_ledger(held->resources, held->uploads, held->cleanup_events);
        EXPECT_TRUE(without_empty_sets(held->status_ledger) == without_empty_sets(rebuilt));
    }

    kestrova::testing::ScratchFolder folder;
    SharedCore core;
    RouteTable table = uploads::upload_routes();
    std::atomic<std::uint64_t> available{1ULL << 40};
    uploads::ScopedAvailableBytesProbe free_space{
        [this](const std::filesystem::path&) -> IoResult<std::uint64_t> { return available.load(); }};
};

}  // namespace kestrova::native_receiver::testing
