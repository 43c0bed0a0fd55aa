#pragma once
// The desktop's hold on the receiver of one backup folder. A handle is empty (stopped) or holds
// one running receiver. `ensure` starts it, reuses it when nothing relevant changed, moves it
// to a new public address without restarting when only the address changed, and otherwise
// restarts it; `stop` takes everything down and returns only when no thread of the receiver
// runs. The other operations work on the running receiver under its core mutex.
//
// Starting claims the folder with an flock on ".kestrova/receiver.lock", held by the core for
// the receiver's life, so a second receiver on the folder (in this process or another) is
// refused with "another receiver is already using this backup folder". A start that fails at
// any step, also when the system refuses one of the three threads, leaves the handle stopped
// with nothing bound, locked or running.
//
// A handle is not safe for concurrent use: its owner calls one operation at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "native_receiver/pairing/desktop_session.hpp"
#include "native_receiver/server/listeners.hpp"
#include "native_receiver/server/receiver_runtime.hpp"
#include "native_receiver/server/receiver_status.hpp"
#include "native_receiver/server/tls_identity.hpp"

namespace kestrova::native_receiver {

inline constexpr std::string_view RECEIVER_LOCK_FILE_NAME = "receiver.lock";
inline constexpr std::string_view RECEIVER_NOT_RUNNING = "backup space receiver is not running";
inline constexpr std::string_view RECEIVER_LOCK_HELD = "another receiver is already using this backup folder";
inline constexpr std::string_view THREAD_SPAWN_FAILED = "failed to spawn thread";

// The media import thread's body, given the receiver's core, stop flag and import signal.
using MediaImportLoop =
    std::function<void(SharedCore core, StopFlag stop, std::shared_ptr<NativeMediaImportSignal> signal)>;

// What a handle needs from the libraries above the server.
struct NativeReceiverServices {
    // The router over the receiver's route table and the receiver log, for both accept loops
    // (routes/receiver_routes.hpp: receiver_connection_services). Required.
    std::function<ConnectionServices(SharedCore core)> connection_services;
    // The body of the media import thread (library/media_import_loop.hpp: media_import_loop).
    // When empty the thread only waits for the stop and imports nothing.
    MediaImportLoop media_import_loop;
    // The computer's Bonjour name for the certificate; lan_discovery::bonjour_hostname when empty.
    BonjourHostnameSource bonjour_hostname;
    AcceptLoopOptions accept_options;
    // Test seam: true refuses the start of long-lived thread `index` (0 TLS accept, 1 control
    // accept, 2 media import) as the system would.
    std::function<bool(std::size_t index)> refuse_thread;
};

class NativeReceiverHandle {
public:
    explicit NativeReceiverHandle(NativeReceiverServices services);
    ~NativeReceiverHandle();
    NativeReceiverHandle(const NativeReceiverHandle&) = delete;
    NativeReceiverHandle& operator=(const NativeReceiverHandle&) = delete;

    // Makes the receiver of `backup_root` run with these settings and gives its status.
    // `preferred_port` is tried first, then the other ports of `fallback_ports` in ascending order.
    Result<NativeReceiverStatus> ensure(std::string_view base_url, std::uint16_t preferred_port,
                                        const std::filesystem::path& backup_root, std::string_view desktop_name,
                                        std::string_view backup_space_name,
                                        const std::optional<std::string>& backup_space_id,
                                        std::string_view archive_rule, std::optional<PortRange> fallback_ports);
    // Never fails; a no-op when stopped.
    void stop();
    // None when stopped, or when an accept loop has ended (the receiver is then stopped).
    std::optional<NativeReceiverStatus> status();
    bool is_running() const { return runtime_ != nullptr; }

    Result<pairing::NativeDesktopSession> desktop_session() const;

    // A new certificate for the new address from the same key, in place of the current one,
    // without touching listeners, threads or open connections.
    Result<NativeReceiverStatus> refresh_public_endpoint(std::string_view base_url);

    // Only the running receiver's rule; the desktop settings keep it. Reports nothing.
    void update_archive_rule(std::string_view archive_rule);
    // Enabled: the desktop's pairing payload; disabled: none.
    Result<std::optional<nlohmann::json>> set_pairing_invitation(bool enabled);
    Result<pairing::NativeDesktopSession> authorize_desktop_session();
    // A new pairing code (the one paired phone may be replaced) and the desktop's payload.
    Result<nlohmann::json> refresh_pairing_credentials();
    // Removes every paired phone; whether anything was removed (false when stopped).
    Result<bool> revoke_ios_devices();

    // The folder grant of the phone bound to the space. Errors "Backup receiver is not
    // running", "Receiver lock failed" and the core's.
    Result<std::string> directory_pairing_binding(std::string_view client_device_id);
    Result<std::optional<std::string>> directory_grant_name(std::string_view client_device_id);
    Result<std::optional<std::string>> set_directory_grant(std::string_view client_device_id,
                                                           std::string_view expected_binding,
                                                           const std::filesystem::path& backup_root,
                                                           const std::optional<std::filesystem::path>& granted_folder);

    // The TLS folder; touches nothing.
    static std::filesystem::path tls_identity_root();

    // The running receiver, for tests and harnesses; null when stopped.
    const NativeReceiverRuntime* runtime() const { return runtime_.get(); }

private:
    Result<std::unique_ptr<NativeReceiverRuntime>> start(std::string_view base_url, std::uint16_t preferred_port,
                                                         const std::filesystem::path& backup_root,
                                                         std::string_view desktop_name,
                                                         std::string_view backup_space_name,
                                                         const std::optional<std::string>& backup_space_id,
                                                         std::string_view archive_rule,
                                                         std::optional<PortRange> fallback_ports);

    NativeReceiverServices services_;
    std::unique_ptr<NativeReceiverRuntime> runtime_;
};

// Steps of the start that stand alone. The lock file of the folder, created 0600 when missing
// and flocked exclusively without waiting; the folder and ".kestrova" are created first.
Result<sys::Fd> lock_backup_folder(const std::filesystem::path& backup_root);

// Whether two paths name the same folder component by component (doubled or trailing
// separators make no difference).
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kestrova::native_receiver
