/*
 * Builds a report on the computer's network path and rates it for large local backups. The check
 * starts from a report filled with "unknown" values, picks wired or Wi-Fi reading by the kind of
 * the default interface, and lets that reading fill in what it can. The Wi-Fi reading runs an
 * external tool and parses its output through small text helpers that answer with nothing when a
 * value does not read. Rating comes last, since it works only from the connection type, band, rate
 * and signal already in the report.
 */
#include "diagnostics/network_performance.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "diagnostics/diagnostics_platform.hpp"
#include "diagnostics/wifi_link.hpp"
#include "lan_discovery/interface_hosts.hpp"
#include "platform/process_launcher.hpp"

namespace kestrova::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace texts = network_texts;

// Gives one piece more than there are separators, empty ones included, so an empty text yields one
// empty piece. The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

// ASCII digits, optionally after one "+" (or, when `signed_ok`, one "-").
template <class I>
std::optional<I> decimal_number(std::string_view text, bool signed_ok) {
    // from_chars does not accept a leading "+", so it is removed here; a second sign after it is
    // refused, or "+-5" would read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    } else if (!signed_ok && !text.empty() && text.front() == '-') {
        return std::nullopt;
    }
    I value{};
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The whole text has to be the number: "80MHz" stops early and is refused, as is a value too
    // large for the type.
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

// Without white space after the word, `end` is npos and substr gives the whole trimmed text; "-58
// dBm" gives "-58".
std::string_view first_word(std::string_view text) {
    const std::string_view trimmed = trim(text);
    const std::size_t end = trimmed.find_first_of(" \t\r\n");
    return trimmed.substr(0, end);
}

// One row of the rating table. The views point at string constants, and rate_network_path copies
// them into the report's own strings.
struct Rating {
    std::optional<std::uint32_t> expected;
    std::string_view tier;
    std::string_view severity;
    std::string_view bottleneck;
    std::string_view recommendation;
    std::string_view multiplier;
};

Rating wifi_rating(const NetworkPerformanceDiagnostics& report) {
    // Strictly below -70, so -70 itself is not weak; a missing signal does not count as weak
    // either.
    const bool weak = report.signal_dbm && *report.signal_dbm < -70;
    // A missing rate becomes 0, which the 1 to 299 test below leaves out, so an unknown rate on 5
    // GHz gets the middle row (220) and not the low-rate one.
    const std::uint32_t rate = report.link_rate_mbps.value_or(0);
    const std::string band = report.wifi_band.value_or("");
    if (band == "2.4GHz") return {weak ? 20u : 40u, "slow", "high", texts::T1, texts::R1, texts::M1};
    if (band == "5GHz") {
        // Signal is tested before rate: at -75 dBm a link of 866 Mbit/s is still rated 80. With a
        // good signal, 866 gives 350 and 433 gives 220.
        if (weak) return {80u, "limited", "medium", texts::T2, texts::R2, texts::M2};
        if (rate >= 1 && rate <= 299) return {80u, "limited", "medium", texts::T3, texts::R2, texts::M2};
        if (rate >= 800) return {350u, "fast", "low", texts::T4, texts::R3, texts::M2};
        return {220u, "fast", "low", texts::T4, texts::R3, texts::M2};
    }
    if (band == "6GHz") {
        if (weak) return {120u, "limited", "medium", texts::T5, texts::R4, texts::M3};
        return {450u, "excellent", "low", texts::T6, texts::R4, texts::M3};
    }
    return {std::nullopt, "unknown", "unknown", texts::T7, texts::R5, texts::M4};
}

template <class T>
std::string or_unknown(const std::optional<T>& value) {
    return value ? fmt::format("{}", *value) : std::string("unknown");
}

// The first interface of the sysfs folder, by name, that is a Wi-Fi one.
std::optional<std::string> first_wifi_interface(const fs::path& sysfs_net_root) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(sysfs_net_root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().native());
    }
    // Directory order is unspecified; sorting keeps the choice the same from run to run when there
    // are several Wi-Fi cards.
    std::ranges::sort(names);
    for (const std::string& name : names) {
        if (lan_discovery::interface_kind(sysfs_net_root, name) == lan_discovery::InterfaceKind::wifi) return name;
    }
    return std::nullopt;
}

// The link speed the kernel reports for a wired port, in Mbit/s; none while unknown (-1).
std::optional<std::uint32_t> wired_link_speed(const fs::path& sysfs_net_root, std::string_view interface) {
    std::ifstream file(sysfs_net_root / std::string(interface) / "speed");
    std::string text;
    if (!file || !std::getline(file, text)) return std::nullopt;
    // With signs not allowed, "-1" does not read as a number and so ends as none; a speed of 0 is
    // dropped just below.
    const auto speed = decimal_number<std::uint32_t>(trim(text), false);
    if (!speed || *speed == 0) return std::nullopt;
    return speed;
}

// Sets the two texts here because rate_network_path leaves them alone for Ethernet and adds only
// the figures, tier, severity and multiplier.
void read_wired(NetworkPerformanceDiagnostics& report, const NetworkPathInputs& inputs, std::string_view interface) {
    report.connection_type = "ethernet";
    report.bottleneck = texts::WIRED_BOTTLENECK;
    report.recommendation = texts::WIRED_RECOMMENDATION;
    report.link_rate_mbps = wired_link_speed(inputs.sysfs_net_root, interface);
}

// Fills the report step by step and returns at the first obstacle with a text that says which. If
// the tool does not start, fails or gives unreadable output, connection_type stays "unknown"; with
// no interface or no connection it becomes "not-wifi". In these cases the rating step does not
// replace the bottleneck text, so the reason set here reaches the reader.
void read_wifi(NetworkPerformanceDiagnostics& report, const NetworkPathInputs& inputs,
               const std::optional<std::string>& interface) {
    if (!interface) {
        report.connection_type = "not-wifi";
        report.bottleneck = texts::NO_WIFI;
        return;
    }
    auto link_run = platform::run_program_captured({inputs.wifi_tool, "dev", *interface, "link"}, inputs.tool_time_limit);
    if (!link_run) {
        report.bottleneck = texts::WIFI_NOT_STARTED;
        return;
    }
    if (!link_run->succeeded()) {
        report.bottleneck = texts::WIFI_FAILED;
        return;
    }
    const auto link = parse_iw_link(link_run->standard_output);
    if (!link) {
        report.bottleneck = texts::WIFI_UNREADABLE;
        return;
    }
    if (!link->connected) {
        report.connection_type = "not-wifi";
        report.bottleneck = texts::WIFI_NOT_CONNECTED;
        return;
    }
    // Set only once a live link is confirmed, because this value makes rate_network_path overwrite
    // the texts from the Wi-Fi table.
    report.connection_type = "wifi";

    // The channel's width is only in the interface's own description; without it the link's
    // frequency still gives the channel and band.
    IwChannel channel;
    // A second run with its own time limit, so at the default of 3000 ms the two together may take
    // about 6 seconds.
    auto info_run = platform::run_program_captured({inputs.wifi_tool, "dev", *interface, "info"}, inputs.tool_time_limit);
    if (info_run && info_run->succeeded()) channel = parse_iw_info(info_run->standard_output);
    report.channel = wifi_channel_text(channel, link->frequency_mhz);
    if (report.channel) {
        // Band and width are read back out of the channel text, so a change to that text's form
        // has to keep both parsers working.
        report.wifi_band = wifi_band_from_text(*report.channel);
        report.channel_width_mhz = channel_width_from_text(*report.channel);
    }
    if (link->tx_bitrate) {
        report.phy_mode = phy_mode_of_bitrate(*link->tx_bitrate);
        report.link_rate_mbps = megabits_of_bitrate(*link->tx_bitrate);
    }
    // Only the first number, the signal, is kept.
    if (link->signal) report.signal_dbm = parse_signal_noise(*link->signal).first;
}

}  // namespace

// Every report starts here, so a field that no later step sets keeps these values. The
// recommendation, for one, stays as set here when the Wi-Fi reading stops early.
NetworkPerformanceDiagnostics unavailable_network_diagnostics(std::string_view platform, std::string checked_at) {
    NetworkPerformanceDiagnostics report;
    report.platform = std::string(platform);
    report.connection_type = "unknown";
    report.performance_tier = "unknown";
    report.bottleneck_severity = "unknown";
    report.bottleneck = texts::UNAVAILABLE_BOTTLENECK;
    report.recommendation = texts::UNAVAILABLE_RECOMMENDATION;
    report.estimated_multiplier = texts::UNAVAILABLE_MULTIPLIER;
    report.checked_at = std::move(checked_at);
    return report;
}

// Looks for the band anywhere in the text, so "36 (5GHz, 80MHz)" gives "5GHz". The results are the
// exact strings wifi_rating compares; a spelling changed here must change there too.
std::optional<std::string> wifi_band_from_text(std::string_view channel) {
    auto has = [&](std::string_view part) { return channel.find(part) != std::string_view::npos; };
    if (has("6GHz") || has("6 GHz")) return "6GHz";
    if (has("5GHz") || has("5 GHz")) return "5GHz";
    if (has("2GHz") || has("2.4GHz") || has("2 GHz")) return "2.4GHz";
    return std::nullopt;
}

// For "36 (5GHz, 80MHz)" the pieces are "36 (5GHz" and " 80MHz)"; the second, trimmed, ends in
// "MHz)", loses those four characters and leaves "80".
std::optional<std::uint32_t> channel_width_from_text(std::string_view channel) {
    const auto pieces = split(channel, ',');
    std::optional<std::string_view> number;
    for (const std::string_view piece : pieces) {
        const std::string_view trimmed = trim(piece);
        if (trimmed.size() >= 4 && trimmed.ends_with("MHz)")) {
            number = trimmed.substr(0, trimmed.size() - 4);
            break;
        }
    }
    // The bare "MHz" ending is tried only after no piece had the bracketed one, so a bracketed
    // width wins wherever it stands.
    if (!number) {
        for (const std::string_view piece : pieces) {
            const std::string_view trimmed = trim(piece);
            if (trimmed.size() >= 3 && trimmed.ends_with("MHz")) {
                number = trimmed.substr(0, trimmed.size() - 3);
                break;
            }
        }
    }
    if (!number) return std::nullopt;
    // A piece such as "(80MHz)" still has its opening bracket here; without removing it, "(80"
    // would not read as a number.
    std::string_view text = *number;
    while (!text.empty() && text.front() == '(') text.remove_prefix(1);
    while (!text.empty() && text.back() == '(') text.remove_suffix(1);
    return decimal_number<std::uint32_t>(trim(text), false);
}

std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> parse_signal_noise(std::string_view text) {
    std::vector<std::int32_t> numbers;
    for (const std::string_view piece : split(text, '/')) {
        const std::string_view word = first_word(piece);
        if (word.empty()) continue;
        // A piece that does not read is skipped without holding a place, so the order counts only
        // readable numbers. "-58 dBm" alone gives a signal and no noise.
        if (auto value = decimal_number<std::int32_t>(word, true)) numbers.push_back(*value);
        if (numbers.size() == 2) break;
    }
    return {numbers.size() > 0 ? std::optional(numbers[0]) : std::nullopt,
            numbers.size() > 1 ? std::optional(numbers[1]) : std::nullopt};
}

// Must run after the reading step. A Wi-Fi path has all six rated fields replaced and returns
// early; the others fall through to the shared multiplier text, and a path that is neither Wi-Fi
// nor Ethernet keeps its "unknown" tier and severity.
void rate_network_path(NetworkPerformanceDiagnostics& report) {
    if (report.connection_type == "wifi") {
        const Rating rating = wifi_rating(report);
        report.expected_throughput_mbps = rating.expected;
        report.performance_tier = rating.tier;
        report.bottleneck_severity = rating.severity;
        report.bottleneck = rating.bottleneck;
        report.recommendation = rating.recommendation;
        report.estimated_multiplier = rating.multiplier;
        return;
    }
    if (report.connection_type == "ethernet") {
        report.expected_throughput_mbps = 300;
        report.performance_tier = "excellent";
        report.bottleneck_severity = "none";
    }
    report.estimated_multiplier = texts::NOT_WIFI_MULTIPLIER;
}

std::string network_performance_log_line(const NetworkPerformanceDiagnostics& report) {
    std::string bottleneck = report.bottleneck;
    // A line feed inside the text would split the entry in two; the only one written is the one
    // that ends the line.
    std::ranges::replace(bottleneck, '\n', ' ');
    return fmt::format(
        "[{}] connection_type={} interface={} band={} link_rate_mbps={} signal_dbm={} signal_quality_percent={} "
        "expected_mbps={} tier={} severity={} bottleneck={}\n",
        report.checked_at, report.connection_type, or_unknown(report.active_interface), or_unknown(report.wifi_band),
        or_unknown(report.link_rate_mbps), or_unknown(report.signal_dbm), or_unknown(report.signal_quality_percent),
        or_unknown(report.expected_throughput_mbps), report.performance_tier, report.bottleneck_severity, bottleneck);
}

NetworkPerformanceDiagnostics check_network_path(const NetworkPathInputs& inputs, std::string checked_at) {
    NetworkPerformanceDiagnostics report = unavailable_network_diagnostics(DIAGNOSTICS_PLATFORM, std::move(checked_at));
    // Stays the default route's interface even when the Wi-Fi reading below is taken from another
    // one, as with a tunnel over a Wi-Fi card.
    report.active_interface = inputs.default_interface;
    if (inputs.default_interface) {
        switch (lan_discovery::interface_kind(inputs.sysfs_net_root, *inputs.default_interface)) {
        case lan_discovery::InterfaceKind::ethernet:
            read_wired(report, inputs, *inputs.default_interface);
            break;
        case lan_discovery::InterfaceKind::wifi:
            read_wifi(report, inputs, inputs.default_interface);
            break;
        case lan_discovery::InterfaceKind::other:
            // A tunnel, bridge or virtual link carries the route: the Wi-Fi card, if any, is
            // what the phone's traffic crosses.
            read_wifi(report, inputs, first_wifi_interface(inputs.sysfs_net_root));
            break;
        }
    } else {
        // Without a default route a Wi-Fi card may still be linked, so it is read all the same; if
        // there is none, read_wifi reports "not-wifi".
        read_wifi(report, inputs, first_wifi_interface(inputs.sysfs_net_root));
    }
    rate_network_path(report);
    return report;
}

}  // namespace kestrova::diagnostics
