#pragma once
// A receiver on a scratch backup folder with two paired phones and verified files placed
// straight into memory, driven through the running receiver's route table.
// Answers are written out as the connection would send them, so file bodies and the order of
// headers can be checked.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/identifiers.hpp"
#include "native_receiver/core/core_fixtures.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/library/resource_preview.hpp"
#include "native_receiver/library/restore_events.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/memory_stream.hpp"
#include "native_receiver/server/route_table.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver::testing {

inline constexpr std::string_view PHONE_TOKEN = "ks2-phone1phone1phone1phone1phone1phone1phone1p";
inline constexpr std::string_view OTHER_PHONE_TOKEN = "ks2-phone2phone2phone2phone2phone2phone2phone2p";

// An answer as it went over the wire.
struct Sent {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order written
    std::string body;
    std::optional<std::string> write_error;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return std::nullopt;
    }
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    std::string error() const {
        const auto value = json();
        return value.is_object() && value.contains("error") ? value["error"].get<std::string>() : "";
    }
};

inline Sent send(const HttpResponse& response) {
    MemoryStream stream;
    const auto written = response.write_to(stream, true);
    Sent sent;
    if (!written) sent.write_error = written.error().message;
    const std::string& out = stream.output;
    const auto head_end = out.find("\r\n\r\n");
    const std::string head = out.substr(0, head_end);
    sent.body = head_end == std::string::npos ? std::string() : out.substr(head_end + 4);
    std::size_t at = head.find("\r\n");
    sent.status = std::stoi(head.substr(9, 3));
    while (at != std::string::npos) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        const auto colon = line.find(": ");
        sent.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        at = next;
    }
    return sent;
}

// Deterministic bytes of any length.
inline std::string bytes_of(std::size_t length, char seed = 'a') {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
    return bytes;
}

inline void place_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ServedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = load_core(root());
        ASSERT_TRUE(loaded) << loaded.error();
        loaded->devices.emplace("phone-1", device("phone-1"));
        loaded->devices.emplace("phone-2", device("phone-2"));
        loaded->token_hashes.emplace(token_hash(PHONE_TOKEN), "phone-1");
        loaded->token_hashes.emplace(token_hash(OTHER_PHONE_TOKEN), "phone-2");
        loaded->uploads.emplace("upload-1", upload("upload-1", "phone-1"));
        loaded->uploads.emplace("upload-2", upload("upload-2", "phone-2"));
        core = share_core(std::move(*loaded));
        table = receiver_route_table();
    }

    const std::filesystem::path& root() const { return folder.path(); }

    auto locked() {
        auto held = core->lock();
        EXPECT_TRUE(held);
        return std::move(*held);
    }

    // A verified resource of the upload whose file holds the bytes, at root/2024/05/filename.
    NativeResource& add_verified(std::string_view id, std::string_view upload_id, std::string_view bytes,
                                 std::string_view filename = "IMG_0001.JPG", std::string_view media_type = "image/jpeg") {
        const auto path = root() / "2024" / "05" / std::string(filename);
        place_file(path, bytes);
        NativeResource resource;
        resource.resource_id = std::string(id);
        resource.upload_id = std::string(upload_id);
        resource.asset_id = fmt::format("asset-{}", id);
        resource.resource_type = "photo";
        resource.filename = std::string(filename);
        resource.media_type = std::string(media_type);
        resource.size = bytes.size();
        resource.sha256 = fmt::format("sha-{}", id);
        resource.received_bytes = bytes.size();
        resource.status = std::string(resource_status::verified);
        resource.final_path = path.string();
        resource.updated_at = "2024-05-06T07:08:09Z";
        auto held = locked();
        held->resources.insert_or_assign(resource);
        return *held->resources.find_mutable(id);
    }

    HttpResponse respond(std::string target, std::optional<std::string_view> token = PHONE_TOKEN,
                         std::optional<std::string> range = std::nullopt) {
        HttpRequest http;
        http.method = "GET";
        http.target = std::move(target);
        if (token) http.headers.emplace("authorization", fmt::format("Bearer {}", *token));
        if (range) http.headers.emplace("range", *range);
        return route_request_from_source(std::move(http), core, "127.0.0.1:50000", table);
    }
    Sent get(std::string target, std::optional<std::string_view> token = PHONE_TOKEN,
             std::optional<std::string> range = std::nullopt) {
        return send(respond(std::move(target), token, std::move(range)));
    }

    kestrova::testing::ScratchFolder folder;
    SharedCore core;
    RouteTable table;
};

}  // namespace kestrova::native_receiver::testing
