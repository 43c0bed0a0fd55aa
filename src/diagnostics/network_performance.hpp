#pragma once
// The network performance check: which interface carries the default route, whether it is wired
// or Wi-Fi, what band, channel, rate and signal a Wi-Fi link has, and what that means for a
// large local backup, by a fixed rating table. The check never fails: a program that cannot be
// run or output that does not read only changes the texts and leaves the figures null. Nothing
// is sent to any other host.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_record.hpp"

namespace kestrova::diagnostics {

// The texts of the report (the front end translates them by these exact words).
namespace network_texts {
inline constexpr std::string_view UNAVAILABLE_BOTTLENECK = "Wi-Fi diagnostics are not available on this platform yet.";
inline constexpr std::string_view UNAVAILABLE_RECOMMENDATION =
    "Use the transfer M/s display to judge the path; use 5 GHz Wi-Fi, 6 GHz where supported, or Ethernet for the "
    "computer.";
inline constexpr std::string_view UNAVAILABLE_MULTIPLIER =
    "5 GHz is often several times faster than crowded 2.4 GHz for large local transfers.";
inline constexpr std::string_view WIRED_BOTTLENECK = "This computer appears to be using a wired Ethernet path.";
inline constexpr std::string_view WIRED_RECOMMENDATION =
    "Keep the computer on Ethernet and put iPhone/iPad on the router's 5 GHz Wi-Fi. This is usually the most stable "
    "Kestrova path.";
inline constexpr std::string_view NOT_WIFI_MULTIPLIER =
    "Wired Ethernet for the computer plus 5 GHz Wi-Fi for iPhone is usually the most stable path.";
inline constexpr std::string_view WIFI_NOT_STARTED = "Linux Wi-Fi diagnostics could not be read.";
inline constexpr std::string_view WIFI_FAILED = "Linux Wi-Fi diagnostics are unavailable.";
inline constexpr std::string_view WIFI_UNREADABLE = "Linux Wi-Fi diagnostics returned unreadable data.";
inline constexpr std::string_view NO_WIFI = "This computer does not appear to be connected through Wi-Fi.";
inline constexpr std::string_view WIFI_NOT_CONNECTED = "Wi-Fi is not connected on this computer.";

inline constexpr std::string_view T1 = "Computer is on 2.4 GHz Wi-Fi; this is the most likely speed bottleneck.";
inline constexpr std::string_view T2 = "Computer is on 5 GHz Wi-Fi but signal is weak.";
inline constexpr std::string_view T3 = "Computer is on 5 GHz Wi-Fi, but the link rate is low.";
inline constexpr std::string_view T4 = "Computer Wi-Fi link looks suitable for fast local backup.";
inline constexpr std::string_view T5 = "Computer is on 6 GHz Wi-Fi, but signal quality may limit speed.";
inline constexpr std::string_view T6 = "Computer is on a high-capacity 6 GHz Wi-Fi link.";
inline constexpr std::string_view T7 = "Wi-Fi band could not be identified.";
inline constexpr std::string_view R1 =
    "Move both iPhone and computer to 5 GHz Wi-Fi, or use Ethernet for the computer. Keep them near the router during "
    "large video backups.";
inline constexpr std::string_view R2 =
    "Move closer to the router, avoid mesh/extender hops, or connect the computer by Ethernet. Keep iPhone on the same "
    "5 GHz SSID.";
inline constexpr std::string_view R3 =
    "Use this 5 GHz link for large backups. Ethernet on the computer can still improve stability for long video "
    "transfers.";
inline constexpr std::string_view R4 =
    "Use 6 GHz only when both devices support it and are close to the router; otherwise 5 GHz may be more stable "
    "through walls.";
inline constexpr std::string_view R5 =
    "If transfer speed stays low, verify both devices are on 5 GHz or use Ethernet for the computer.";
inline constexpr std::string_view M1 =
    "For large local backups, clean 5 GHz is commonly 3-8x faster than crowded 2.4 GHz; 6 GHz can be faster when "
    "supported and nearby.";
inline constexpr std::string_view M2 =
    "Compared with 2.4 GHz, a clean 5 GHz link is usually several times faster and less congested for Kestrova "
    "transfers.";
inline constexpr std::string_view M3 =
    "6 GHz can outperform 5 GHz at close range, but range is shorter; real Kestrova speed still depends on iPhone, "
    "router, and disk speed.";
inline constexpr std::string_view M4 = "5 GHz is typically several times faster than 2.4 GHz for local photo and video backups.";
}  // namespace network_texts

// Each run of the Wi-Fi tool is stopped after this.
inline constexpr std::chrono::milliseconds WIFI_TOOL_TIME_LIMIT{3000};

struct NetworkPerformanceDiagnostics {
    std::string platform;
    std::string connection_type;  // "wifi", "ethernet", "not-wifi" or "unknown"
    std::optional<std::string> active_interface;
    std::optional<std::string> wifi_band;  // "2.4GHz", "5GHz" or "6GHz"
    std::optional<std::string> channel;
    std::optional<std::uint32_t> channel_width_mhz;
    std::optional<std::string> phy_mode;
    std::optional<std::uint32_t> link_rate_mbps;
    std::optional<std::int32_t> signal_dbm;
    std::optional<std::int32_t> noise_dbm;
    std::optional<std::uint32_t> signal_quality_percent;  // nothing fills it
    std::optional<std::uint32_t> expected_throughput_mbps;
    std::string performance_tier;     // "excellent", "fast", "limited", "slow" or "unknown"
    std::string bottleneck_severity;  // "none", "low", "medium", "high" or "unknown"
    std::string bottleneck;
    std::string recommendation;
    std::string estimated_multiplier;
    std::string checked_at;

    bool operator==(const NetworkPerformanceDiagnostics&) const = default;
};

constexpr auto json_record(std::type_identity<NetworkPerformanceDiagnostics>) {
    using T = NetworkPerformanceDiagnostics;
    using json::field;
    return json::record<T>("NetworkPerformanceDiagnostics",
                           field("platform", &T::platform),
                           field("connection_type", &T::connection_type),
                           field("active_interface", &T::active_interface),
                           field("wifi_band", &T::wifi_band),
                           field("channel", &T::channel),
                           field("channel_width_mhz", &T::channel_width_mhz),
                           field("phy_mode", &T::phy_mode),
                           field("link_rate_mbps", &T::link_rate_mbps),
                           field("signal_dbm", &T::signal_dbm),
                           field("noise_dbm", &T::noise_dbm),
                           field("signal_quality_percent", &T::signal_quality_percent),
                           field("expected_throughput_mbps", &T::expected_throughput_mbps),
                           field("performance_tier", &T::performance_tier),
                           field("bottleneck_severity", &T::bottleneck_severity),
                           field("bottleneck", &T::bottleneck),
                           field("recommendation", &T::recommendation),
                           field("estimated_multiplier", &T::estimated_multiplier),
                           field("checked_at", &T::checked_at));
}

// The starting report: "unknown" everywhere, the not-available texts, no figures.
NetworkPerformanceDiagnostics unavailable_network_diagnostics(std::string_view platform, std::string checked_at);

// Case-sensitive, in this order: "6GHz"/"6 GHz", "5GHz"/"5 GHz", "2GHz"/"2.4GHz"/"2 GHz".
std::optional<std::string> wifi_band_from_text(std::string_view channel);
// The first ","-piece ending in "MHz)" (else in "MHz") gives the number before it.
std::optional<std::uint32_t> channel_width_from_text(std::string_view channel);
// "-58 dBm / -94 dBm": the first word of each "/"-piece that reads as a signed number; the
// first number is the signal, the second the noise.
std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> parse_signal_noise(std::string_view text);

// The rating table for a Wi-Fi report, the wired figures for an Ethernet one, and the
// multiplier text of every path that is not Wi-Fi.
void rate_network_path(NetworkPerformanceDiagnostics& report);

// The network log line, stamped with `checked_at` and ended by a line feed; absent values read
// "unknown".
std::string network_performance_log_line(const NetworkPerformanceDiagnostics& report);

// Where the check looks, settable for tests.
struct NetworkPathInputs {
    std::optional<std::string> default_interface;  // of the default route
    std::filesystem::path sysfs_net_root = "/sys/class/net";
    std::string wifi_tool = "iw";  // looked up through PATH unless it holds a "/"
    std::chrono::milliseconds tool_time_limit = WIFI_TOOL_TIME_LIMIT;
};

// The report for the given default interface: wired by sysfs (its link speed from sysfs when
// the kernel knows it), else the Wi-Fi reading of the default interface when it is Wi-Fi or of
// the first Wi-Fi interface in sysfs, else not on Wi-Fi; then rated.
NetworkPerformanceDiagnostics check_network_path(const NetworkPathInputs& inputs, std::string checked_at);

}  // namespace kestrova::diagnostics
