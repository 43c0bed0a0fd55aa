#pragma once
// A receiver on a scratch backup folder for the pairing tests, pairing requests as a phone
// sends them, and the persisted state (store rows and the two device index files) as text, so a
// failed change can be checked to leave every byte as it was.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/receiver_time.hpp"
#include "native_receiver/core/core_fixtures.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/pairing/pairing.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/store/store_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver::testing {

inline constexpr std::string_view PHONE_PEER = "127.0.0.1:50123";

// What a reader of the backup folder sees of the receiver's persisted state.
struct PersistedState {
    std::string base_payload;
    std::vector<std::string> resource_rows;
    std::optional<std::string> devices_json;
    std::optional<std::string> device_infos_md;

    bool operator==(const PersistedState&) const = default;
};

inline std::optional<std::string> optional_file(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) return std::nullopt;
    return file_bytes(path);
}

inline PersistedState persisted_state(const std::filesystem::path& backup_root) {
    const auto metadata = receiver_metadata_folder(backup_root);
    PersistedState state{"(no store)", {}, optional_file(metadata / "devices.json"),
                         optional_file(metadata / "DeviceInfos.md")};
    if (std::filesystem::exists(receiver_store_path(backup_root))) {
        state.base_payload = base_payload(backup_root);
        state.resource_rows = resource_rows(backup_root);
    }
    return state;
}

// The core's memory that a failed change must leave as it was: all that rolls back.
using CoreMemory = NativeReceiverRollbackState;

inline CoreMemory core_memory(const NativeReceiverCore& core) { return core.mutation_snapshot(); }

// Returns at the start of a new clock second, so that a test comparing expiries with "now"
// runs its few steps within one second.
inline void wait_for_fresh_second() {
    const auto start = now_secs();
    while (now_secs() == start) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

inline nlohmann::json pairing_body(std::string_view client_device_id, std::string_view code,
                                   std::string_view name = "Alice's iPhone") {
    return {{"client_device_id", client_device_id},
            {"pairing_code", code},
            {"client_device_name", name},
            {"device_info",
             {{"model", "iPhone"}, {"model_identifier", "iPhone16,2"}, {"system_name", "iOS"},
              {"system_version", "18.1"}, {"vendor_identifier", "0a1b2c3d-4e5f-6789-abcd-ef0123456789"}}}};
}

// A receiver loaded on a fresh backup folder, as a receiver start loads it.
class PairingTest : public ::testing::Test {
protected:
    void SetUp() override { reload(); }

    void reload(std::optional<std::string> space_id = std::nullopt) {
        core.reset();
        auto loaded = load_core(root(), "Studio Mac", "Family Photos", space_id);
        ASSERT_TRUE(loaded) << loaded.error();
        core.emplace(std::move(*loaded));
        core->tls_public_key_sha256 = std::string(64, 'f');
    }

    const std::filesystem::path& root() const { return folder.path(); }
    std::filesystem::path metadata() const { return receiver_metadata_folder(root()); }

    HttpResult<nlohmann::json> pair(const nlohmann::json& body, std::string_view peer = PHONE_PEER) {
        return pairing::pair_device_from_source(*core, body, peer);
    }
    // Pairs the phone with the current code and gives its token.
    std::string pair_phone(std::string_view id = "phone-1", std::string_view name = "Alice's iPhone") {
        auto reply = pair(pairing_body(id, core->pairing_code, name));
        EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
        return reply ? reply->at("auth_token").get<std::string>() : std::string();
    }
    std::optional<std::string> authorize(std::string_view token) {
        return core->authorize(std::string("Bearer ") + std::string(token));
    }

    kestrova::testing::ScratchFolder folder;
    std::optional<NativeReceiverCore> core;
};

}  // namespace kestrova::native_receiver::testing
