#pragma once
// What the Wi-Fi tool ("iw") says about one wireless interface, read from its text output:
// "iw dev IFACE link" for the connection (frequency, signal, transmit rate) and
// "iw dev IFACE info" for the channel and its width. Pure parsing; the check runs the tool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::diagnostics {

struct IwLink {
    bool connected = false;
    std::optional<double> frequency_mhz;
    std::optional<std::string> signal;      // "-58 dBm", as printed after "signal:"
    std::optional<std::string> tx_bitrate;  // "866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2"
};

// None when the output is not valid UTF-8 or starts with neither "Connected to" nor
// "Not connected".
std::optional<IwLink> parse_iw_link(std::string_view output);

struct IwChannel {
    std::optional<std::uint32_t> channel;
    std::optional<double> frequency_mhz;
    std::optional<std::uint32_t> width_mhz;
};

// The line "channel 149 (5745 MHz), width: 80 MHz, center1: 5775 MHz"; nothing when absent.
IwChannel parse_iw_info(std::string_view output);

// "2.4GHz", "5GHz" or "6GHz" for a frequency of those bands.
std::optional<std::string> wifi_band_of_frequency(double frequency_mhz);
// The channel number of a frequency of those bands.
std::optional<std::uint32_t> wifi_channel_of_frequency(double frequency_mhz);

// The channel as the report shows it, "149 (5GHz, 80MHz)", from the channel number (or the
// frequency's), its band and width as far as they are known; none without a channel number.
std::optional<std::string> wifi_channel_text(const IwChannel& channel, std::optional<double> link_frequency_mhz);

// "802.11be", "802.11ax", "802.11ac" or "802.11n" by the rate's modulation (EHT, HE, VHT, HT
// MCS); none for a legacy rate.
std::optional<std::string> phy_mode_of_bitrate(std::string_view tx_bitrate);
// The whole megabits per second of the rate ("866.7 MBit/s" gives 866).
std::optional<std::uint32_t> megabits_of_bitrate(std::string_view tx_bitrate);

}  // namespace kestrova::diagnostics
