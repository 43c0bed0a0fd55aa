// The network check: its text rules and rating table, the Wi-Fi tool's output, and the whole
// path on a sysfs tree of our own with a scripted Wi-Fi tool.

#include "diagnostics/network_performance.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/wifi_link.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace texts = network_texts;

// Checks the network report from its smallest text rules up to a complete run. Pure functions are
// tested first: they read bands, widths, signals and bitrates from text, rate a filled report and
// format it as a log line. The NetworkPath fixture then builds a folder tree in place of the
// kernel's and a shell script in place of the Wi-Fi tool, so a check runs a real child process yet
// depends on no real network card. The script notes its arguments, which lets the tests prove when
// the tool is run and in which order.
TEST(NetworkPerformance, ChannelAndSignalTexts) {
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::uint32_t>>> channels = {
        {"149 (5GHz, 80MHz)", "5GHz", 80},
        {"6 (2GHz, 20MHz)", "2.4GHz", 20},
        {"6 (2.4GHz)", "2.4GHz", std::nullopt},
        {"37 (6GHz, 160MHz)", "6GHz", 160},
        {"36", std::nullopt, std::nullopt},
        {"36 (5 GHz), 40MHz", "5GHz", 40},
        {"((+20MHz)", std::nullopt, 20},
        {"1 (-20MHz)", std::nullopt, std::nullopt},
        {"1 (99999999999MHz)", std::nullopt, std::nullopt},
    };
    for (const auto& [text, band, width] : channels) {
        EXPECT_EQ(wifi_band_from_text(text), band) << text;
        EXPECT_EQ(channel_width_from_text(text), width) << text;
    }
    using Pair = std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>;
    EXPECT_EQ(parse_signal_noise("-58 dBm / -94 dBm"), Pair(-58, -94));
    // Numbers are taken in the order they are found, not by position: with an unreadable first
    // part, -94 moves up to the signal and the noise stays empty. In the next text "x" is skipped,
    // 3 and -1 are taken, and -2 is left over.
    EXPECT_EQ(parse_signal_noise("n/a / -94 dBm"), Pair(-94, std::nullopt));
    EXPECT_EQ(parse_signal_noise("+3 / x / -1 / -2"), Pair(3, -1));
    EXPECT_EQ(parse_signal_noise(""), Pair(std::nullopt, std::nullopt));
}

TEST(NetworkPerformance, RatingTable) {
    struct Case {
        std::optional<std::string> band;
        std::optional<std::int32_t> signal;
        std::optional<std::uint32_t> rate;
        std::optional<std::uint32_t> expected;
        std::string tier;
        std::string severity;
        std::string_view bottleneck;
        std::string_view multiplier;
    };
    // The rows sit on both sides of the limits. On 5GHz at -70, a rate of 299 gives 80 and 300
    // gives 220; at -71 even a rate of 866 gives only 80. A missing rate or signal does not
    // prevent a rating: 5GHz at -60 without a rate still gives 220, and 6GHz without a signal
    // gives 450. Without a band nothing is rated, however good the other values are.
    const std::vector<Case> cases = {
        {"2.4GHz", -75, 144, 20, "slow", "high", texts::T1, texts::M1},
        {"2.4GHz", -50, 144, 40, "slow", "high", texts::T1, texts::M1},
        {"5GHz", -70, 299, 80, "limited", "medium", texts::T3, texts::M2},
        {"5GHz", -70, 300, 220, "fast", "low", texts::T4, texts::M2},
        {"5GHz", -60, 866, 350, "fast", "low", texts::T4, texts::M2},
        {"5GHz", -60, std::nullopt, 220, "fast", "low", texts::T4, texts::M2},
        {"5GHz", -71, 866, 80, "limited", "medium", texts::T2, texts::M2},
        {"6GHz", -71, 1200, 120, "limited", "medium", texts::T5, texts::M3},
        {"6GHz", std::nullopt, 1200, 450, "excellent", "low", texts::T6, texts::M3},
        {std::nullopt, -40, 866, std::nullopt, "unknown", "unknown", texts::T7, texts::M4},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh unavailable report, so no rating is carried over from the
        // row before.
        auto report = unavailable_network_diagnostics("linux", "t");
        report.connection_type = "wifi";
        report.wifi_band = c.band;
        report.signal_dbm = c.signal;
        report.link_rate_mbps = c.rate;
        rate_network_path(report);
        // Only a label for failures: a missing signal or rate is printed as 0 here, although the
        // report itself keeps it empty.
        const std::string what = fmt::format("{} {} {}", c.band.value_or("-"), c.signal.value_or(0), c.rate.value_or(0));
        EXPECT_EQ(report.expected_throughput_mbps, c.expected) << what;
        EXPECT_EQ(report.performance_tier, c.tier) << what;
        EXPECT_EQ(report.bottleneck_severity, c.severity) << what;
        EXPECT_EQ(report.bottleneck, c.bottleneck) << what;
        EXPECT_EQ(report.estimated_multiplier, c.multiplier) << what;
    }
    // A wired path is rated without band, signal or rate.
    auto wired = unavailable_network_diagnostics("linux", "t");
    wired.connection_type = "ethernet";
    rate_network_path(wired);
    EXPECT_EQ(wired.expected_throughput_mbps, 300u);
    EXPECT_EQ(wired.performance_tier, "excellent");
    EXPECT_EQ(wired.bottleneck_severity, "none");
    EXPECT_EQ(wired.estimated_multiplier, texts::NOT_WIFI_MULTIPLIER);

    auto report = unavailable_network_diagnostics("linux", "2024-05-01T10:00:00Z");
    report.connection_type = "wifi";
    report.active_interface = "wlp2s0";
    report.wifi_band = "5GHz";
    report.signal_dbm = -61;
    // The line feed must come out as a space, because one report has to stay one line of the log.
    // Values that are not set are written as "unknown", so every key is present in the line.
    report.bottleneck = "two\nlines";
    EXPECT_EQ(network_performance_log_line(report),
              "[2024-05-01T10:00:00Z] connection_type=wifi interface=wlp2s0 band=5GHz link_rate_mbps=unknown "
              "signal_dbm=-61 signal_quality_percent=unknown expected_mbps=unknown tier=unknown severity=unknown "
              "bottleneck=two lines\n");
}

TEST(NetworkPerformance, WifiToolOutput) {
    // The receive bitrate stands before the transmit one and differs from it, so taking the wrong
    // line would give 6 instead of 866. The signal is kept as text, with its bracketed list.
    const auto link = parse_iw_link(
        "Connected to aa:bb:cc:dd:ee:ff (on wlp2s0)\n\tSSID: Home Network\n\tfreq: 5745.0\n"
        "\tsignal: -58 [-60, -61] dBm\n\trx bitrate: 6.0 MBit/s\n\ttx bitrate: 866.7 MBit/s VHT-MCS 9 80MHz short GI "
        "VHT-NSS 2\n");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->connected);
    EXPECT_EQ(link->frequency_mhz, 5745.0);
    EXPECT_EQ(link->signal, "-58 [-60, -61] dBm");
    // The fraction is cut off, not rounded: 866.7 gives 866.
    EXPECT_EQ(megabits_of_bitrate(*link->tx_bitrate), 866u);
    EXPECT_EQ(phy_mode_of_bitrate(*link->tx_bitrate), "802.11ac");
    // "VHT-MCS" and "HE-MCS" both contain "MCS", so the plain form may decide for 802.11n only
    // when neither prefix is there. A bitrate with no such mark names no mode.
    EXPECT_EQ(phy_mode_of_bitrate("1200.9 MBit/s 80MHz HE-MCS 11 HE-NSS 2"), "802.11ax");
    EXPECT_EQ(phy_mode_of_bitrate("144.4 MBit/s MCS 15 short GI"), "802.11n");
    EXPECT_EQ(phy_mode_of_bitrate("54.0 MBit/s"), std::nullopt);
    EXPECT_EQ(megabits_of_bitrate("fast"), std::nullopt);

    // "Not connected" is a valid reading with connected set to false. An empty result means that
    // the text could not be read at all: a tool error, no output, or a byte that is not UTF-8.
    EXPECT_FALSE(parse_iw_link("Not connected.\n")->connected);
    EXPECT_EQ(parse_iw_link("command failed: No such device (-19)\n"), std::nullopt);
    EXPECT_EQ(parse_iw_link(""), std::nullopt);
    EXPECT_EQ(parse_iw_link("Connected to \xff"), std::nullopt);

    const auto info = parse_iw_info(
        "Interface wlp2s0\n\tifindex 3\n\ttype managed\n\tchannel 149 (5745 MHz), width: 80 MHz, center1: 5775 MHz\n");
    EXPECT_EQ(info.channel, 149u);
    EXPECT_EQ(info.frequency_mhz, 5745.0);
    EXPECT_EQ(info.width_mhz, 80u);
    EXPECT_EQ(wifi_channel_text(info, std::nullopt), "149 (5GHz, 80MHz)");
    // With no channel in the description, the number is worked out from the frequency: (2437 -
    // 2407) / 5 = 6, and on 6GHz (5955 - 5950) / 5 = 1. Channel 14 at 2484 lies off the 5 MHz
    // steps and needs a case of its own. The width is unknown here and is left out of the text.
    EXPECT_EQ(wifi_channel_text({}, 2437.0), "6 (2.4GHz)");
    EXPECT_EQ(wifi_channel_text({}, 5955.0), "1 (6GHz)");
    EXPECT_EQ(wifi_channel_text({}, 2484.0), "14 (2.4GHz)");
    EXPECT_EQ(wifi_channel_text({}, std::nullopt), std::nullopt);
}

// A /sys/class/net of our own and a Wi-Fi tool that answers from files beside it.
class NetworkPath : public ::testing::Test {
protected:
    // One interface for each kind of path: a wired card with a known speed, one whose speed reads
    // -1, a Wi-Fi card, a tunnel and a virtual bridge without a device folder.
    void SetUp() override {
        add("enp3s0", true, false, "1000");
        add("enp4s0", true, false, "-1");
        add("wlp2s0", true, true);
        add("tun0", true, false);
        // Replaces the 1 that add() has just written, so it must follow that call. The tunnel has
        // a device folder like a real card, which leaves its type to show that it is not a wired
        // one.
        std::ofstream(sysfs / "tun0" / "type", std::ios::trunc) << "65534\n";
        add("docker0", false, false);
    }

    // The device and phy80211 folders stay empty: their presence alone marks the kind of
    // interface. Without a speed no speed file is written at all, which is a different case from a
    // file holding -1.
    void add(const std::string& name, bool device, bool wireless, std::optional<std::string> speed = std::nullopt) {
        const fs::path folder = sysfs / name;
        fs::create_directories(folder);
        std::ofstream(folder / "type") << "1\n";
        if (device) fs::create_directories(folder / "device");
        if (wireless) fs::create_directories(folder / "phy80211");
        if (speed) std::ofstream(folder / "speed") << *speed << "\n";
    }

    // The tool prints `link` (exiting with `link_status`) for "link" and `info` for "info", and
    // notes its arguments.
    void script_tool(const std::string& link, int link_status, const std::string& info, bool hang = false) {
        // The answers lie in files that the script prints, so their tabs and line feeds need no
        // shell quoting.
        std::ofstream(tool_folder() / "link.out", std::ios::binary) << link;
        std::ofstream(tool_folder() / "info.out", std::ios::binary) << info;
        std::ofstream script(tool(), std::ios::trunc);
        // The call is noted before any sleep, so a run that is cut off still leaves its trace. The
        // third argument picks the answer, as in "dev wlp2s0 link". Calls are appended, so the
        // notes of several checks in one test add up even when the script is replaced.
        script << "#!/bin/sh\n"
               << "echo \"$@\" >> '" << (tool_folder() / "calls").string() << "'\n"
               << (hang ? "sleep 30\n" : "")
               << "case \"$3\" in\n"
               << "  link) cat '" << (tool_folder() / "link.out").string() << "'; exit " << link_status << ";;\n"
               << "  info) cat '" << (tool_folder() / "info.out").string() << "';;\n"
               << "esac\n";
        // Closed before it is run: the text may still be in the stream's buffer, and Linux refuses
        // to execute a file that is open for writing.
        script.close();
        fs::permissions(tool(), fs::perms::owner_all);
    }

    // Gives an empty text when the tool has never run, since the file of calls does not exist
    // then.
    std::string calls() const {
        std::ifstream in(tool_folder() / "calls");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs the whole check on the fixture's tree and script with a fixed time. The default limit
    // is generous so that a slow machine does not turn a good answer into a timeout.
    NetworkPerformanceDiagnostics check(std::optional<std::string> interface,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return check_network_path(NetworkPathInputs{.default_interface = std::move(interface),
                                                    .sysfs_net_root = sysfs,
                                                    .wifi_tool = tool().string(),
                                                    .tool_time_limit = limit},
                                  "2024-05-01T10:00:00Z");
    }

    // Creates the folder on each use, so the helpers can be called in any order.
    fs::path tool_folder() const {
        fs::create_directories(scratch / "tool");
        return scratch / "tool";
    }
    fs::path tool() const { return tool_folder() / "iw"; }

    testing::ScratchFolder scratch;
    fs::path sysfs = scratch / "net";
};

constexpr const char* CONNECTED_5GHZ =
    "Connected to aa:bb:cc:dd:ee:ff (on wlp2s0)\n\tSSID: Home\n\tfreq: 5745\n\tsignal: -58 dBm\n"
    "\ttx bitrate: 866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2\n";
constexpr const char* INFO_5GHZ = "Interface wlp2s0\n\tchannel 149 (5745 MHz), width: 80 MHz, center1: 5775 MHz\n";

TEST_F(NetworkPath, AWifiLinkIsReadAndRated) {
    script_tool(CONNECTED_5GHZ, 0, INFO_5GHZ);
    const auto report = check("wlp2s0");
    // The link is asked for first and the description second.
    EXPECT_EQ(calls(), "dev wlp2s0 link\ndev wlp2s0 info\n");
    EXPECT_EQ(report.platform, "linux");
    EXPECT_EQ(report.connection_type, "wifi");
    EXPECT_EQ(report.active_interface, "wlp2s0");
    EXPECT_EQ(report.channel, "149 (5GHz, 80MHz)");
    EXPECT_EQ(report.wifi_band, "5GHz");
    EXPECT_EQ(report.channel_width_mhz, 80u);
    EXPECT_EQ(report.phy_mode, "802.11ac");
    EXPECT_EQ(report.link_rate_mbps, 866u);
    EXPECT_EQ(report.signal_dbm, -58);
    // The tool's text holds neither noise nor a quality, so both stay empty instead of being
    // estimated.
    EXPECT_EQ(report.noise_dbm, std::nullopt);
    EXPECT_EQ(report.signal_quality_percent, std::nullopt);
    // -58 with 866 falls into the same class as the rating table's row of -60 with 866.
    EXPECT_EQ(report.expected_throughput_mbps, 350u);
    EXPECT_EQ(report.performance_tier, "fast");
    EXPECT_EQ(report.bottleneck, texts::T4);
    EXPECT_EQ(report.recommendation, texts::R3);
    EXPECT_EQ(report.checked_at, "2024-05-01T10:00:00Z");

    // Without the interface's description the link's frequency still names the band.
    script_tool("Connected to x\n\tfreq: 2437\n\tsignal: -75 dBm\n", 0, "");
    // The script reads this file when it runs, so rewriting it is enough to change the answer. The
    // exit status remains 0, so the text alone has to show that the description is unusable.
    std::ofstream(tool_folder() / "info.out", std::ios::trunc) << "command failed\n";
    const auto weak = check("wlp2s0");
    EXPECT_EQ(weak.channel, "6 (2.4GHz)");
    EXPECT_EQ(weak.channel_width_mhz, std::nullopt);
    EXPECT_EQ(weak.expected_throughput_mbps, 20u);
    EXPECT_EQ(weak.bottleneck, texts::T1);
}

TEST_F(NetworkPath, ToolProblemsOnlyChangeTheTexts) {
    struct Case {
        std::string link;
        int status;
        bool hang;
        std::string connection_type;
        std::string_view bottleneck;
    };
    // A failed exit status and a good status with unreadable text lead to different messages. The
    // last case has a perfect answer that comes too late, and it must be reported as a failure,
    // not as a link.
    const std::vector<Case> cases = {
        {"Not connected.\n", 0, false, "not-wifi", texts::WIFI_NOT_CONNECTED},
        {"command failed: Operation not supported (-95)\n", 161, false, "unknown", texts::WIFI_FAILED},
        {"something else\n", 0, false, "unknown", texts::WIFI_UNREADABLE},
        {CONNECTED_5GHZ, 0, true, "unknown", texts::WIFI_FAILED},
    };
    for (const Case& c : cases) {
        script_tool(c.link, c.status, INFO_5GHZ, c.hang);
        // The hanging script sleeps for 30 seconds, so 300 milliseconds are sure to run out first.
        const auto report = check("wlp2s0", std::chrono::milliseconds(c.hang ? 300 : 10000));
        EXPECT_EQ(report.connection_type, c.connection_type) << c.link;
        EXPECT_EQ(report.bottleneck, c.bottleneck) << c.link;
        EXPECT_EQ(report.wifi_band, std::nullopt) << c.link;
        EXPECT_EQ(report.expected_throughput_mbps, std::nullopt) << c.link;
        EXPECT_EQ(report.performance_tier, "unknown") << c.link;
        EXPECT_EQ(report.estimated_multiplier, texts::NOT_WIFI_MULTIPLIER) << c.link;
    }
    fs::remove(tool());
    EXPECT_EQ(check("wlp2s0").bottleneck, texts::WIFI_NOT_STARTED) << "the tool is missing";
}

TEST_F(NetworkPath, WiredVirtualAndMissingPaths) {
    // The tool would report a good Wi-Fi link, so a wired result cannot come from a tool that had
    // nothing to say.
    script_tool(CONNECTED_5GHZ, 0, INFO_5GHZ);
    const auto wired = check("enp3s0");
    EXPECT_EQ(wired.connection_type, "ethernet");
    EXPECT_EQ(wired.link_rate_mbps, 1000u) << "the kernel's link speed";
    EXPECT_EQ(wired.expected_throughput_mbps, 300u);
    EXPECT_EQ(wired.bottleneck, texts::WIRED_BOTTLENECK);
    EXPECT_EQ(wired.recommendation, texts::WIRED_RECOMMENDATION);
    EXPECT_EQ(wired.estimated_multiplier, texts::NOT_WIFI_MULTIPLIER);
    EXPECT_EQ(check("enp4s0").link_rate_mbps, std::nullopt) << "an unknown speed";
    EXPECT_EQ(calls(), "") << "no Wi-Fi reading for a wired path";

    // A tunnel carries the route: the Wi-Fi card is read.
    EXPECT_EQ(check("tun0").connection_type, "wifi");
    // With no default interface the Wi-Fi card is looked for in the tree. Together with the
    // tunnel's check this makes two runs of two calls each.
    EXPECT_EQ(check(std::nullopt).wifi_band, "5GHz");
    EXPECT_EQ(calls(), "dev wlp2s0 link\ndev wlp2s0 info\ndev wlp2s0 link\ndev wlp2s0 info\n");

    // With the card gone, the tool's good answer must not be used. The given interface is still
    // reported as it came in, whether named or absent.
    fs::remove_all(sysfs / "wlp2s0");
    for (const std::optional<std::string> interface : {std::optional<std::string>("docker0"), std::optional<std::string>()}) {
        const auto report = check(interface);
        EXPECT_EQ(report.connection_type, "not-wifi");
        EXPECT_EQ(report.bottleneck, texts::NO_WIFI);
        EXPECT_EQ(report.active_interface, interface);
    }
}

}  // namespace
}  // namespace kestrova::diagnostics
