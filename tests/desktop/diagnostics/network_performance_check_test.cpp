// The network check on this computer's own interfaces, and its log line.

#include "desktop/diagnostics/network_performance_check.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop/diagnostics/two_spaces_fixture.hpp"
#include "support/text_files.hpp"
#include "desktop/receivers/local_lan_host.hpp"
#include "desktop/upkeep/transient_storage_prune.hpp"
#include "lan_discovery/interface_hosts.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
namespace texts = diagnostics::network_texts;

// Asks sysfs with the non-throwing iterator calls, so a folder that can't be opened or read on
// sets ec, ends the loop and gives false instead of failing the test.
bool has_wifi_interface() {
    std::error_code ec;
    for (fs::directory_iterator it("/sys/class/net", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (lan_discovery::interface_kind("/sys/class/net", it->path().filename().string()) ==
            lan_discovery::InterfaceKind::wifi) {
            return true;
        }
    }
    return false;
}

class NetworkCheck : public testing::TwoSpacesTest {};

TEST_F(NetworkCheck, ThisComputersPathAndItsLogLine) {
    const auto report = network_performance_diagnostics();
    EXPECT_EQ(report.platform, "linux");
    EXPECT_EQ(report.active_interface, default_network_interface());
    EXPECT_EQ(report.signal_quality_percent, std::nullopt);
    // Without a default interface the kind falls back to other, so the wired branch below is
    // skipped.
    const auto kind = report.active_interface
                          ? lan_discovery::interface_kind("/sys/class/net", *report.active_interface)
                          : lan_discovery::InterfaceKind::other;
    // The expectations follow the machine the test runs on. A default interface that is not wired,
    // on a computer that does have Wi-Fi, matches neither branch, and only the checks outside them
    // hold.
    if (kind == lan_discovery::InterfaceKind::ethernet) {
        EXPECT_EQ(report.connection_type, "ethernet");
        EXPECT_EQ(report.expected_throughput_mbps, 300u);
        EXPECT_EQ(report.bottleneck, texts::WIRED_BOTTLENECK);
    } else if (!has_wifi_interface()) {
        EXPECT_EQ(report.connection_type, "not-wifi");
        EXPECT_EQ(report.bottleneck, texts::NO_WIFI);
        EXPECT_EQ(report.performance_tier, "unknown");
    }
    if (report.connection_type != "wifi") {
        EXPECT_EQ(report.estimated_multiplier, texts::NOT_WIFI_MULTIPLIER);
    }

    const fs::path log = logs_directory() / "network-performance.log";
    EXPECT_EQ(log.parent_path(), logs_of("space-1"));
    EXPECT_EQ(read_text_file(log), diagnostics::network_performance_log_line(report));

    // With the configured drive gone the report still comes, the log is left alone.
    fs::rename(folder_of("space-1"), scratch / "unplugged");
    const auto unplugged = network_performance_diagnostics();
    EXPECT_EQ(unplugged.connection_type, report.connection_type);
    // The folder goes back first, because the log's path leads through it. The log still equals
    // the first report's line, so the second call appended nothing.
    fs::rename(scratch / "unplugged", folder_of("space-1"));
    EXPECT_EQ(read_text_file(log), diagnostics::network_performance_log_line(report));
}

TEST_F(NetworkCheck, ARouteTableOfOurOwn) {
    const fs::path routes = scratch / "route";
    // A zero destination with a zero mask is the default route, which makes wlx0 the active
    // interface whatever the real machine uses.
    std::ofstream(routes) << "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                          << "wlx0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
    // Empty folders are enough here: their presence under the interface's name is all this sysfs
    // tree offers.
    fs::create_directories(scratch / "net" / "wlx0" / "wireless");
    fs::create_directories(scratch / "net" / "wlx0" / "device");
    // The tool's path names nothing, so the outcome does not depend on a Wi-Fi tool installed on
    // the machine.
    const auto report = network_performance_diagnostics_from(
        routes, diagnostics::NetworkPathInputs{.sysfs_net_root = scratch / "net",
                                               .wifi_tool = (scratch / "no-such-iw").string()});
    EXPECT_EQ(report.active_interface, "wlx0");
    EXPECT_EQ(report.connection_type, "unknown");
    EXPECT_EQ(report.bottleneck, texts::WIFI_NOT_STARTED);
    // The spaces around the searched text make both values match whole, so a longer band name
    // would not pass.
    EXPECT_NE(read_text_file(logs_directory() / "network-performance.log").find(" interface=wlx0 band=unknown "),
              std::string::npos);
}

}  // namespace
}  // namespace kestrova::desktop
