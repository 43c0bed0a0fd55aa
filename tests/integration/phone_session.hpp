/*
 * Turns each test request into one exchange: connect, send head and body, read the answer, and
 * split it into status, raw text and parsed JSON. The order of calls matters. Pairing stores the
 * token that later requests carry, then an upload runs as manifest, chunks and finish under the
 * upload id the manifest's answer gave. The entry builder takes size and digest from the same
 * bytes the chunks later send, so both must be given identical data. Failed exchanges come back as
 * status 0, and helpers that expect success also record a test failure.
 */
#pragma once
// A phone as the upload tests need it: requests over TLS to a running `kestrova-receiver
// serve`, one connection each, with the bearer token once paired; the pairing itself with the
// code the harness prints; and media files of any size with their digests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "support/loopback_client.hpp"

namespace kestrova::testing {

// The largest body send_from puts into one request, 16,777,216 bytes. A file of 40 MiB goes out as
// 16, 16 and 8 MiB.
inline constexpr std::uint64_t CHUNK = 16ULL * 1024 * 1024;

struct PhoneAnswer {
    int status = 0;  // 0: no answer (the connection failed or ended)
    nlohmann::json body;
    std::string text;

    // The object check comes first because value() throws on any other JSON type, including the
    // null left by a failed exchange and the discarded value left by a body that is not JSON.
    std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
    std::string error_code() const { return body.is_object() ? body.value("error_code", "") : ""; }
};

// Pseudo-random bytes, different for every seed, cheap to make in bulk.
inline std::string media_bytes(std::size_t length, std::uint64_t seed) {
    std::string bytes(length, '\0');
    // The multiplier is odd, so different seeds give different starting states. The added 1 keeps
    // seed 0 off the all-zero state, which the shifts and xors below could never leave.
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (std::size_t i = 0; i < length; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Takes the state's low byte first, so the bytes are the same on every host. The second
        // bound cuts the last block short: length 10 takes 8 bytes, then 2.
        for (std::size_t j = 0; j < 8 && i + j < length; ++j) bytes[i + j] = static_cast<char>(state >> (8 * j));
    }
    return bytes;
}

// Builds the head only; the caller sends exactly body_length bytes after it. An empty token leaves
// the Authorization line out altogether, which is how requests go out before pairing.
inline std::string http_request(std::string_view method, std::string_view target, std::string_view token,
                                std::size_t body_length) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n", method, target,
                       token.empty() ? std::string() : fmt::format("Authorization: Bearer {}\r\n", token),
                       body_length);
}

class Phone {
public:
    explicit Phone(std::uint16_t port = 0) : port(port) {}

    PhoneAnswer call(std::string_view method, std::string_view target, std::string_view body = {},
                     std::chrono::seconds timeout = std::chrono::seconds(120)) const {
        LoopbackClient client(port, LoopbackClient::Mode::Tls);
        PhoneAnswer answer;
        if (!client.connected()) return answer;
        // If either send fails, nothing is read, so even an answer the receiver had already
        // written shows up here as status 0.
        if (!client.send(http_request(method, target, token, body.size())) || !client.send(body)) return answer;
        const auto received = client.receive_answer(timeout);
        if (!received) return answer;
        answer.status = received->status;
        answer.text = received->body;
        // Parsing with exceptions off turns a body that is not JSON into a discarded value; the
        // status and the raw text stay usable.
        answer.body = nlohmann::json::parse(received->body, nullptr, false);
        return answer;
    }

    // Pairs with the code; the token is kept for every later request.
    bool pair(std::string_view code, std::string_view device_id = "phone-1") {
        const nlohmann::json body = {{"client_device_id", device_id},
                                     {"pairing_code", code},
                                     {"client_device_name", "Alice's iPhone"},
                                     {"device_info", {{"model", "iPhone"}, {"system_name", "iOS"}}}};
        const PhoneAnswer answer = call("POST", "/api/v1/pair", body.dump());
        // Any status but 200 fails the running test, so a test that wants a refused pairing has to
        // use call() itself. A refusal leaves the earlier token in place.
        EXPECT_EQ(answer.status, 200) << answer.text;
        if (answer.status != 200 || !answer.body.contains("auth_token")) return false;
        token = answer.body["auth_token"].get<std::string>();
        return true;
    }

    PhoneAnswer manifest(const nlohmann::json& body) const { return call("POST", "/api/v1/manifest", body.dump()); }
    PhoneAnswer chunk(std::string_view upload_id, std::string_view resource_id, std::uint64_t offset,
                      std::string_view bytes) const {
        return call("PUT", fmt::format("/api/v1/uploads/{}/resources/{}/chunk?offset={}", upload_id, resource_id, offset),
                    bytes);
    }
    PhoneAnswer finish(std::string_view upload_id, std::string_view resource_id) const {
        return call("POST", fmt::format("/api/v1/uploads/{}/resources/{}/finish", upload_id, resource_id));
    }
    PhoneAnswer status(std::string_view upload_id) const {
        return call("GET", fmt::format("/api/v1/uploads/{}/status", upload_id));
    }

    // Every chunk of the file from `offset` on; false at the first refusal.
    bool send_from(std::string_view upload_id, std::string_view resource_id, std::string_view bytes,
                   std::uint64_t offset = 0) const {
        // An empty file, or an offset already at the end, sends nothing and counts as success.
        while (offset < bytes.size()) {
            const std::size_t length = std::min<std::uint64_t>(CHUNK, bytes.size() - offset);
            const PhoneAnswer answer = chunk(upload_id, resource_id, offset, bytes.substr(offset, length));
            EXPECT_EQ(answer.status, 200) << answer.text;
            if (answer.status != 200) return false;
            offset += length;
            // The receiver reports the running total, not the chunk's size: after the second full
            // chunk it must say 33,554,432. A mismatch fails the test but does not end the upload.
            EXPECT_EQ(answer.body["received_bytes"], offset);
        }
        return true;
    }

    // The resource's entry in the upload status, or null.
    nlohmann::json resource_status(std::string_view upload_id, std::string_view resource_id) const {
        // Null stands for both a refused status request and an unlisted resource; only the refusal
        // also fails the test.
        const PhoneAnswer answer = status(upload_id);
        EXPECT_EQ(answer.status, 200) << answer.text;
        if (answer.status != 200) return nullptr;
        for (const auto& entry : answer.body["resources"]) {
            if (entry["resource_id"] == resource_id) return entry;
        }
        return nullptr;
    }

    std::uint16_t port;
    std::string token;
};

// A manifest entry for the bytes, dated by its capture time.
inline nlohmann::json media_entry(std::string_view resource_id, std::string_view bytes, std::string_view filename,
                                  std::string_view captured_at = "2023-07-14T09:00:00Z") {
    // The types are fixed to a HEIC photo whatever the filename says; callers with other media
    // overwrite them in the returned entry.
    return {{"resource_id", resource_id},
            {"filename", filename},
            {"size", bytes.size()},
            {"sha256", sha256_hex(bytes)},
            {"asset_id", fmt::format("asset-{}", resource_id)},
            {"resource_type", "photo"},
            {"media_type", "image/heic"},
            {"captured_at", captured_at}};
}

inline nlohmann::json media_manifest(nlohmann::json entries, std::string_view device_id = "phone-1") {
    return {{"device_id", device_id}, {"device_name", "Alice's iPhone"}, {"resources", std::move(entries)}};
}

}  // namespace kestrova::testing
