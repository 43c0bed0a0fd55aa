#pragma once
// A running receiver: what NativeReceiverHandle::ensure started and NativeReceiverHandle::stop
// takes down again. Three long-lived threads (the public TLS accept loop, the control accept
// loop, the media import thread), the shared core behind its mutex, the TLS configuration the
// public loop hands to each new connection, and the Bonjour registration.
//
// The runtime's own fields are fixed once it is stored in the handle, except those the handle
// operations change (base URL, archive rule, desktop session, registration); the handle's
// caller serializes every use, so they need no lock. The core is reached only through its mutex.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lan_discovery/lan_advertisement.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/pairing/desktop_session.hpp"
#include "native_receiver/server/listeners.hpp"
#include "native_receiver/server/receiver_status.hpp"
#include "native_receiver/server/tls_config_lock.hpp"

namespace kestrova::native_receiver {

// A long-lived thread of the receiver and whether its body has returned (std::thread cannot
// tell, and a dead accept loop means a receiver that must be restarted).
struct ReceiverThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    bool has_ended() const { return ended->load(); }
    void join() {
        if (thread.joinable()) thread.join();
    }
};

struct NativeReceiverRuntime {
    std::string base_url;
    std::string control_url;  // "http://127.0.0.1:{control_port}"
    std::string tls_public_key_sha256;
    std::filesystem::path backup_root;
    std::string desktop_name;
    std::string backup_space_name;
    std::string archive_rule;  // normalized
    pairing::NativeDesktopSession desktop_session;
    std::optional<std::string> backup_space_id;  // trimmed, never blank
    MonotonicInstant started_at{};
    std::shared_ptr<TlsConfigurationLock> tls_config;
    SharedCore core;
    StopFlag stop_flag;
    std::shared_ptr<NativeMediaImportSignal> media_import_signal;
    ReceiverThread tls_thread;
    ReceiverThread control_thread;
    ReceiverThread media_import_thread;
    std::optional<lan_discovery::LanAdvertisement> lan_advertisement;
    std::uint16_t port = 0;
    std::uint16_t control_port = 0;
    BonjourHostnameSource bonjour_hostname;  // the certificate's second name

    // Whether the public or the control accept loop has returned on its own.
    bool accept_thread_ended() const { return tls_thread.has_ended() || control_thread.has_ended(); }

    // One receiver log line under the core mutex; skipped when that mutex is poisoned.
    void log(std::string_view line) const;

    // Reads a pending registration result, logs it, drops a failed registration.
    void poll_lan_advertisement();
    // Polls, then publishes anew when no registration is held.
    void retry_lan_advertisement();

    // The status record: a snapshot of the core and the runtime's own fields. Never fails.
    NativeReceiverStatus status() const;

    // Withdraws the registration, sets the stop flag, wakes the media import thread and both
    // accept loops, and joins the three threads (each accept loop joins its workers first).
    // Afterwards no thread of the receiver runs. Safe to call twice.
    void shut_down();
};

// The body of the media import thread of a handle given no import loop: waits on the import
// signal (at most 300 s a wait) and returns once it finds the stop flag set. Pending requests
// are left alone.
void media_import_wait_loop(StopFlag stop, std::shared_ptr<NativeMediaImportSignal> signal);

// One connection to 127.0.0.1 on the port, closed at once, so that its accept loop sees the
// stop flag without waiting for its next idle pause. Failures are ignored.
void wake_listener(std::uint16_t port);

}  // namespace kestrova::native_receiver
