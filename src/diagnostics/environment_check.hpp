#pragma once
// The desktop environment check's report: where the desktop keeps its files, whether the
// receiver answers, what the system may block, and what the background runtime last saw.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/json_record.hpp"
#include "diagnostics/diagnostics_platform.hpp"

namespace kestrova::diagnostics {

inline constexpr std::string_view LOCAL_NETWORK_GUIDANCE =
    "Linux does not ask for local network permission; iPhone pairing needs the receiver reachable on the home network.";
inline constexpr std::string_view FIREWALL_GUIDANCE =
    "If a firewall is active, allow incoming TCP ports 8765–8795 so iPhone can reach the receiver on the home network.";
inline constexpr std::string_view FALLBACK_DESKTOP_USER = "Kestrova user";

// What the background transfer runtime last published, as the check reports it.
struct BackgroundRuntimeFacts {
    std::string checked_at;
    std::optional<std::string> sleep_prevention_error;
    std::uint64_t active_upload_count = 0;
    bool running = false;
    bool sleep_prevention_active = false;
};

struct DesktopEnvironmentCheck {
    std::string platform{DIAGNOSTICS_PLATFORM};
    std::string desktop_user_label;
    std::string backup_root;
    std::string diagnostics_directory;
    std::string logs_directory;
    std::string settings_path;
    std::string receiver_url;
    bool receiver_reachable = false;
    std::string receiver_status;
    std::string local_network_guidance;
    std::string firewall_guidance;
    std::string autostart_status;
    std::string tray_status;
    std::string sleep_warning_status;
    bool background_runtime_running = false;
    std::uint64_t background_active_upload_count = 0;
    bool sleep_prevention_active = false;
    std::optional<std::string> sleep_prevention_error;
    std::string background_runtime_checked_at;
    std::string checked_at;

    bool operator==(const DesktopEnvironmentCheck&) const = default;
};

constexpr auto json_record(std::type_identity<DesktopEnvironmentCheck>) {
    using T = DesktopEnvironmentCheck;
    using json::field;
    return json::record<T>("DesktopEnvironmentCheck",
                           field("platform", &T::platform),
                           field("desktop_user_label", &T::desktop_user_label),
                           field("backup_root", &T::backup_root),
                           field("diagnostics_directory", &T::diagnostics_directory),
                           field("logs_directory", &T::logs_directory),
                           field("settings_path", &T::settings_path),
                           field("receiver_url", &T::receiver_url),
                           field("receiver_reachable", &T::receiver_reachable),
                           field("receiver_status", &T::receiver_status),
                           field("local_network_guidance", &T::local_network_guidance),
                           field("firewall_guidance", &T::firewall_guidance),
                           field("autostart_status", &T::autostart_status),
                           field("tray_status", &T::tray_status),
                           field("sleep_warning_status", &T::sleep_warning_status),
                           field("background_runtime_running", &T::background_runtime_running),
                           field("background_active_upload_count", &T::background_active_upload_count),
                           field("sleep_prevention_active", &T::sleep_prevention_active),
                           field("sleep_prevention_error", &T::sleep_prevention_error),
                           field("background_runtime_checked_at", &T::background_runtime_checked_at),
                           field("checked_at", &T::checked_at));
}

std::string local_network_guidance();
std::string firewall_guidance();

// "{name} (uid {uid})". The name is USER, else USERNAME (each only when set, not empty and
// valid UTF-8), else the account's name in the password database, else "Kestrova user".
std::string current_desktop_user_label();
// The rule on given values (nullptr: not set; none: no account entry).
std::string desktop_user_label_from(const char* user, const char* username,
                                    const std::optional<std::string>& account_name, uid_t uid);

}  // namespace kestrova::diagnostics
