/*
 * Turns the text printed by iw into small structs and derives the band, channel number, Wi-Fi
 * standard and rate from them. The two parsers split the output into trimmed lines and pick values
 * by how a line begins. wifi_channel_text then joins the channel data with the link's frequency,
 * while the bitrate functions work on the tx_bitrate text. A number that cannot be read leaves its
 * field empty and does not fail the parse. Lines and words are views into the caller's text, so
 * text that is kept gets copied into strings.
 */
#include "diagnostics/wifi_link.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kestrova::diagnostics {
namespace {

// The loop also runs when start equals the size, so empty text gives one empty line and "a\n"
// gives "a" and an empty line. Trimming removes the indent before the keys, without which the
// prefix tests of the parsers would not match.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        std::size_t end = text.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

// The whole text must be the number: "5745" is read, "5745 MHz" is not. from_chars also accepts
// "inf" and "nan", which the finite test turns away.
std::optional<double> decimal(std::string_view text) {
    double value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Gives none for "-1", "80.0" and a number above 4294967295.
std::optional<std::uint32_t> whole(std::string_view text) {
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

// The value after "key:" on a line, when the line starts so.
std::optional<std::string_view> value_after(std::string_view line, std::string_view key) {
    // The colon must follow the key at once, so "freq" matches "freq: 5745" but not "frequency:
    // 5745". The size test keeps the index inside the line.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') return std::nullopt;
    return trim(line.substr(key.size() + 1));
}

}  // namespace

std::optional<IwLink> parse_iw_link(std::string_view output) {
    if (!is_valid_utf8(output)) return std::nullopt;
    IwLink link;
    bool started = false;
    for (const std::string_view line : lines_of(output)) {
        // The first line with content decides. "Not connected" is a valid answer with connected
        // false, whereas none means that the output was not understood.
        if (!started) {
            if (line.empty()) continue;
            if (line.starts_with("Not connected")) return link;
            if (!line.starts_with("Connected to")) return std::nullopt;
            link.connected = true;
            started = true;
            continue;
        }
        if (auto freq = value_after(line, "freq")) {
            link.frequency_mhz = decimal(*freq);
        } else if (auto signal = value_after(line, "signal")) {
            link.signal = std::string(*signal);
        } else if (auto rate = value_after(line, "tx bitrate")) {
            link.tx_bitrate = std::string(*rate);
        }
    }
    if (!started) return std::nullopt;
    return link;
}

IwChannel parse_iw_info(std::string_view output) {
    IwChannel channel;
    for (const std::string_view line : lines_of(output)) {
        if (!line.starts_with("channel ")) continue;
        const auto words = words_of(line);
        // channel 149 (5745 MHz), width: 80 MHz, center1: 5775 MHz
        if (words.size() >= 2) channel.channel = whole(words[1]);
        // The words here are "channel", "149", "(5745", "MHz),", "width:", "80", "MHz,". Dropping
        // the parenthesis leaves "5745", and the commas stay on the unit words, so the numbers
        // parse.
        if (words.size() >= 3 && words[2].starts_with("(")) channel.frequency_mhz = decimal(words[2].substr(1));
        // The width is found by its label, not by position, and stopping one word early keeps the
        // read of the next word in range.
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] == "width:") channel.width_mhz = whole(words[i + 1]);
        }
        break;
    }
    return channel;
}

std::optional<std::string> wifi_band_of_frequency(double frequency_mhz) {
    // The upper bound is exclusive here and for 5GHz, so 5925 belongs to 6GHz alone.
    if (frequency_mhz >= 2400 && frequency_mhz < 2500) return "2.4GHz";
    if (frequency_mhz >= 5150 && frequency_mhz < 5925) return "5GHz";
    if (frequency_mhz >= 5925 && frequency_mhz <= 7125) return "6GHz";
    return std::nullopt;
}

std::optional<std::uint32_t> wifi_channel_of_frequency(double frequency_mhz) {
    const auto mhz = static_cast<std::int64_t>(std::llround(frequency_mhz));
    // 2484 lies off the 5 MHz raster of the other 2.4GHz channels and needs its own case. For the
    // rest, 2437 gives (2437 - 2407) / 5 = 6 and 5745 gives (5745 - 5000) / 5 = 149.
    if (mhz == 2484) return 14;
    if (mhz >= 2412 && mhz <= 2472) return static_cast<std::uint32_t>((mhz - 2407) / 5);
    if (mhz >= 5150 && mhz < 5925) return static_cast<std::uint32_t>((mhz - 5000) / 5);
    if (mhz == 5935) return 2;
    if (mhz >= 5950 && mhz <= 7125) return static_cast<std::uint32_t>((mhz - 5950) / 5);
    return std::nullopt;
}

std::optional<std::string> wifi_channel_text(const IwChannel& channel, std::optional<double> link_frequency_mhz) {
    // The channel line's own frequency wins over the link's. With just a link frequency of 5745
    // the result is "149 (5GHz)".
    const std::optional<double> frequency = channel.frequency_mhz ? channel.frequency_mhz : link_frequency_mhz;
    std::optional<std::uint32_t> number = channel.channel;
    if (!number && frequency) number = wifi_channel_of_frequency(*frequency);
    if (!number) return std::nullopt;
    const auto band = frequency ? wifi_band_of_frequency(*frequency) : std::nullopt;
    if (band && channel.width_mhz) return fmt::format("{} ({}, {}MHz)", *number, *band, *channel.width_mhz);
    if (band) return fmt::format("{} ({})", *number, *band);
    if (channel.width_mhz) return fmt::format("{} ({}MHz)", *number, *channel.width_mhz);
    return fmt::format("{}", *number);
}

std::optional<std::string> phy_mode_of_bitrate(std::string_view tx_bitrate) {
    std::optional<std::string> mode;
    for (const std::string_view word : words_of(tx_bitrate)) {
        if (word == "EHT-MCS") return "802.11be";
        if (word == "HE-MCS") return "802.11ax";
        if (word == "VHT-MCS") return "802.11ac";
        // Whole words are compared, so "VHT-MCS" never counts as "MCS". This match is only
        // remembered, and a newer standard named later in the text still wins.
        if (word == "MCS") mode = "802.11n";
    }
    return mode;
}

std::optional<std::uint32_t> megabits_of_bitrate(std::string_view tx_bitrate) {
    const auto words = words_of(tx_bitrate);
    if (words.size() < 2 || words[1] != "MBit/s") return std::nullopt;
    const auto rate = decimal(words[0]);
    // The range is checked before the cast, because converting a double that does not fit the
    // integer type is undefined.
    if (!rate || *rate < 0 || *rate >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*rate);
}

}  // namespace kestrova::diagnostics
