#pragma once
// Backup spaces configured in a scratch home, with the managed state the receiver commands take
// and real receivers started through them on 127.0.0.1. Every receiver a test leaves in the map
// or in the default receiver is stopped at its end.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/receivers/receiver_session.hpp"
#include "settings/desktop_settings.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_folder.hpp"
#include "support/scratch_home.hpp"

namespace kestrova::testing {

template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string() : result.error();
}

class SpaceReceiverTest : public ::testing::Test {
protected:
    ~SpaceReceiverTest() override {
        receivers.mutex().clear_poison();
        if (auto held = receivers.lock()) {
            for (auto& [id, handle] : **held) {
                if (handle) handle->stop();
            }
        }
        default_receiver.mutex().clear_poison();
        if (auto held = default_receiver.lock()) {
            if (**held) (**held)->stop();
        }
    }

    std::filesystem::path folder_of(std::string_view id) const { return scratch / "spaces" / std::string(id); }

    // The spaces in this order, each in its own existing folder.
    void configure(const std::vector<std::string>& ids) {
        settings::DesktopSettings settings = settings::DesktopSettings::defaults();
        for (const std::string& id : ids) {
            std::filesystem::create_directories(folder_of(id));
            settings.backup_spaces.push_back(
                settings::BackupSpace{.id = id, .name = "Space " + id, .path = folder_of(id).string()});
        }
        ASSERT_TRUE(settings::write_desktop_settings(settings::normalize_desktop_settings(settings)));
    }

    settings::DesktopSettings stored_settings() const {
        auto read = settings::read_desktop_settings_from_path(settings::settings_file_path());
        EXPECT_TRUE(read) << read.error();
        return read ? *read : settings::DesktopSettings{};
    }

    Result<native_receiver::NativeReceiverStatus> ensure_at(std::string_view id,
                                                            std::optional<std::string> host = "127.0.0.1") {
        return desktop::ensure_backup_space_receiver_at(id, receivers, session, tray, &default_receiver, host);
    }

    // The space's handle; null when the map has no entry. Only for reading between calls.
    native_receiver::NativeReceiverHandle* handle_of(std::string_view id) {
        auto held = receivers.lock();
        if (!held) return nullptr;
        const auto found = (*held)->find(std::string(id));
        return found == (*held)->end() ? nullptr : found->second.get();
    }

    std::size_t entry_count() {
        auto held = receivers.lock();
        return held ? (*held)->size() : 0;
    }

    desktop::ReceiverSessionState session_now() {
        auto held = session.lock();
        return held ? **held : desktop::ReceiverSessionState{};
    }
    void set_session(desktop::ReceiverSessionState state) {
        if (auto held = session.lock()) **held = std::move(state);
    }

    // Ends the public accept loop of a running receiver, as a broken TLS configuration does at
    // the next connection.
    static void end_accept_loop(native_receiver::NativeReceiverHandle& handle) {
        ASSERT_NE(handle.runtime(), nullptr);
        handle.runtime()->tls_config->poison();
        LoopbackClient knock(handle.runtime()->port, LoopbackClient::Mode::Tls);
        for (int i = 0; i < 300 && !handle.runtime()->accept_thread_ended(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(handle.runtime()->accept_thread_ended());
    }

    ScratchFolder scratch;
    ScratchHome home{scratch};
    desktop::BackupSpaceReceiverSessions receivers;
    desktop::ReceiverSession session;
    desktop::TrayReceiverRuntime tray;
    desktop::DefaultReceiver default_receiver;
};

}  // namespace kestrova::testing
