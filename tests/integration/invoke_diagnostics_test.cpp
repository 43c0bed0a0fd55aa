// The logs and diagnostics commands driven through `kestrova-invoke` on a home with two backup
// spaces whose receivers logged real uploads over TLS: the recent-log view (its window, its cap,
// filtered and redacted), the log storage summary and its clearing (bundles too), the export to
// the scripted save panel's file and its cancel, the diagnostics bundle of the running receiver
// checked against its schema, the environment check, the network check on this machine and in
// a network namespace without a route, and the update check of a build that is not installed. Nothing any of them writes holds a secret.

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/diagnostics_bundle_schema.hpp"
#include "integration/invoke_spaces_fixture.hpp"
#include "platform/launch_at_login.hpp"
#include "support/secret_search.hpp"
#include "support/text_files.hpp"

namespace kestrova::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The device ids join the fixture's secrets, so they must not show in full in any searched output.
// The bundle masks PHONE_A to its first and last four characters, "phon...9c2e".
constexpr std::string_view PHONE_A = "phone-a-7f3a9c2e";
constexpr std::string_view PHONE_B = "phone-b-39d04e11";
// Not among the fixture's secrets: only the bundle test adds the resource ids to what it searches
// for.
constexpr std::string_view RESOURCE_A = "resource-a-0001-aa55";
constexpr std::string_view RESOURCE_B = "resource-b-0001-bb66";

// A newline at the end adds no empty last line, while an empty line in the middle is kept. The
// export test's line count relies on both.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Puts a newline after each entry, so a secret cannot seem to appear across the join of two lines.
std::string joined(const json& lines) {
    std::string text;
    for (const json& line : lines) text += line.get<std::string>() + "\n";
    return text;
}

std::time_t now() { return std::time(nullptr); }

// Formats a time in UTC as the logs do: zero becomes "[1970-01-01T00:00:00Z]". That is 22
// characters, the width stamp_of() cuts off again.
std::string stamp(std::time_t at) {
    std::tm utc{};
    ::gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "[%Y-%m-%dT%H:%M:%SZ]", &utc);
    return text;
}

// The time a log line is stamped with; none for a line without a stamp.
std::optional<std::time_t> stamp_of(std::string_view line) {
    // Zeroed first because strptime sets only the fields it parses, and timegm reads others too.
    std::tm utc{};
    // The copy gives strptime the terminating null that a string_view does not promise.
    const std::string head(line.substr(0, 22));
    // strptime returns null on a mismatch, else the place where it stopped. It also takes numbers
    // with fewer digits, so stopping exactly after 22 characters is what proves a stamp of full
    // width.
    if (::strptime(head.c_str(), "[%Y-%m-%dT%H:%M:%SZ]", &utc) != head.c_str() + 22) return std::nullopt;
    // Reads the fields as UTC; mktime would shift them by the machine's time zone.
    return ::timegm(&utc);
}

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// the next command is sent. A file that does not exist yet is created.
void append(const fs::path& file, const std::string& lines) {
    std::ofstream(file, std::ios::app) << lines;
}

// Every regular file below the folders: their count and total size.
std::pair<std::uint64_t, std::uint64_t> walk(const std::vector<fs::path>& folders) {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    for (const fs::path& folder : folders) {
        // The directory iterator throws on a folder that does not exist; here such a folder adds
        // nothing.
        if (!fs::exists(folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            // is_regular_file() follows links, so links to files have to be excluded separately.
            if (!entry.is_regular_file() || entry.is_symlink()) continue;
            ++count;
            bytes += entry.file_size();
        }
    }
    return {count, bytes};
}

// Starts every test with two running receivers, each with one paired phone and one finished
// upload, and collects the texts that must not show up in what the commands write. The order in
// SetUp is fixed: settings define the spaces, a started receiver gives the port to pair on, and
// pairing gives the token for the upload.
class InvokeDiagnostics : public InvokeSpacesTest {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can take both
        // spaces as given.
        ASSERT_EQ(ok("save_desktop_settings", {{"settings", settings("yyyy-mm")}})["backup_spaces"].size(), 2u);
        for (const auto& [space, device, resource] :
             {std::tuple{"space-a", PHONE_A, RESOURCE_A}, std::tuple{"space-b", PHONE_B, RESOURCE_B}}) {
            const json started = ok("ensure_backup_space_receiver", {{"spaceId", space}});
            ASSERT_TRUE(started.contains("port")) << started.dump();
            urls.push_back(started["receiver_url"]);
            secrets.push_back(started["tls_public_key_sha256"].get<std::string>());
            // True in the first pass only, since the URL was added just above. The second receiver
            // stays unauthorized, and the bundle test depends on its refusal.
            if (urls.size() == 1) {
                ASSERT_EQ(ok("authorize_backup_space_desktop", {{"spaceId", space}})["base_url"], urls[0]);
            }
            Phone phone = pair_phone(space, started["port"].get<std::uint16_t>(), device);
            ASSERT_FALSE(phone.token.empty());
            // Searched for without its first four characters, so a leak is found even where the
            // start of the token was cut off or altered.
            secrets.push_back(phone.token.substr(4));
            secrets.emplace_back(device);
            EXPECT_TRUE(upload_photo(phone, resource, device, "IMG_4711.HEIC").ends_with("/IMG_4711.HEIC"));
        }
        // The short forms catch partial leaks: a name without the rest, or a file name without its
        // extension. The extension alone may stay, as in "redacted.HEIC".
        for (const char* seen : {"Alice's iPhone", "Alice", "IMG_4711"}) secrets.emplace_back(seen);
        // Makes any full path below the scratch folder count as a leak.
        secrets.push_back(scratch.path().string());
    }

    fs::path logs_of(const fs::path& space) const { return space / ".kestrova" / "logs"; }
    // The first space's folder holds the diagnostics for the whole desktop, so there is no such
    // folder per space here.
    fs::path diagnostics() const { return alpha / "diagnostics"; }

    // Checks what must hold for every answer, whichever space it is for, and leaves the lines to
    // the caller. The ten minutes are the 600 seconds the window check uses.
    json recent(std::string_view space) {
        const json result = ok("backup_space_recent_logs", {{"spaceId", space}});
        EXPECT_EQ(result["space_id"], space);
        EXPECT_EQ(result["minutes"], 10);
        EXPECT_EQ(result["line_count"], result["lines"].size());
        return result;
    }

    // Filled by SetUp in the order of the spaces: index 0 is space-a, index 1 is space-b.
    std::vector<std::string> urls;
};

// The steps build on each other: the views are read while only real events are logged, then lines
// are added to test window, redaction and cap, and those same lines give the summary and the clear
// something to count. Clearing comes last because it empties the logs.
TEST_F(InvokeDiagnostics, RecentLogsOfBothSpacesThenTheirStorageSummedAndCleared) {
    for (const auto& [space, folder] : {std::pair{"space-a", alpha}, std::pair{"space-b", beta}}) {
        const json view = recent(space);
        const json& lines = view["lines"];
        ASSERT_FALSE(lines.empty()) << space << ": the upload was logged";
        EXPECT_LE(lines.size(), 240u);
        bool upload_seen = false;
        for (const json& entry : lines) {
            const std::string line = entry;
            const auto at = stamp_of(line);
            ASSERT_TRUE(at) << line;
            // The five seconds are slack: the command worked out its window a little earlier than
            // now() is read here.
            EXPECT_GE(*at, now() - 600 - 5) << "inside the window: " << line;
            // Loopback HTTP events are left out: the desktop's own requests (and here the phone's,
            // which talks over loopback too); the receiver's upload events stay.
            EXPECT_FALSE(line.find(" http_request ") != std::string::npos && line.find("peer=127.0.0.1:") != std::string::npos)
                << line;
            // The bracket before the event name is the end of the stamp, so the name must follow
            // it directly and not just occur somewhere in the line.
            upload_seen = upload_seen || line.find("] finish_resource upload_id=") != std::string::npos;
        }
        EXPECT_TRUE(upload_seen) << space << ": " << lines.dump(1);
        expect_no_secret_in(joined(lines), secrets, fmt::format("the recent logs of {}", space));
    }

    // Lines outside the window stay out; a line inside it is redacted.
    append(logs_of(alpha) / "receiver.log", fmt::format("{} twenty minutes ago\n{} manual check token=abc123def\n",
                                                         stamp(now() - 1200), stamp(now() - 300)));
    const std::string lines_a = joined(recent("space-a")["lines"]);
    EXPECT_EQ(lines_a.find("twenty minutes ago"), std::string::npos);
    // Compares only the first 15 characters, which end after the hour, because the clock may have
    // moved on since the line was written.
    EXPECT_NE(lines_a.find(stamp(now() - 300).substr(0, 15)), std::string::npos);
    EXPECT_NE(lines_a.find(" manual check token=[redacted]"), std::string::npos) << lines_a;
    EXPECT_EQ(lines_a.find("abc123def"), std::string::npos);

    // At most 240 lines, the newest.
    std::string filler;
    // Stamped a minute ahead so that these lines sort after whatever the receiver logs meanwhile
    // and fill the whole capped view.
    for (int i = 0; i < 300; ++i) filler += fmt::format("{} filler {:03}\n", stamp(now() + 60), i);
    // Goes into a second file of the folder, so the view has to draw on more than receiver.log.
    append(logs_of(beta) / "receiver-migrated-1.log", filler);
    const json capped = recent("space-b")["lines"];
    ASSERT_EQ(capped.size(), 240u);
    // Of 300 lines numbered from 000, the newest 240 start at 300 - 240 = 60, and the oldest of
    // them comes first.
    EXPECT_TRUE(capped.front().get<std::string>().ends_with("filler 060")) << capped.front();
    EXPECT_TRUE(capped.back().get<std::string>().ends_with("filler 299")) << capped.back();

    // A bundle in the diagnostics folder, counted and then cleared with the logs.
    const json bundle = ok("receiver_export_diagnostics", {{"baseUrl", urls[0]}});
    ASSERT_TRUE(fs::is_regular_file(bundle.value("path", ""))) << bundle.dump();
    const std::vector<fs::path> counted = {logs_of(alpha), logs_of(beta), diagnostics()};
    const json summary = ok("kestrova_log_storage_summary");
    // Walked after the summary was taken: the receivers still run and their logs can grow in
    // between, so the summary's bytes may be lower than these but not higher. The file count has
    // to match exactly.
    const auto [files, bytes] = walk(counted);
    EXPECT_EQ(summary["path"], logs_of(alpha).string());
    EXPECT_EQ(summary["file_count"], files);
    EXPECT_GT(summary["bytes"].get<std::uint64_t>(), filler.size());
    EXPECT_LE(summary["bytes"].get<std::uint64_t>(), bytes);

    // Read before the clear is sent, so any line written after the clear has this time or a later
    // one.
    const std::time_t cleared_at = now();
    const json cleared = ok("clear_kestrova_logs");
    EXPECT_EQ(cleared["path"], logs_of(alpha).string());
    EXPECT_EQ(cleared["file_count"], files - 1) << "the logs stay, emptied; the bundle goes";
    // Not compared with zero, since running receivers may log again at once. The filler alone was
    // 300 lines of 34 bytes, 10,200 in all, so a figure below 4096 cannot still include it.
    EXPECT_LT(cleared["bytes"].get<std::uint64_t>(), 4096u);
    EXPECT_FALSE(fs::exists(bundle["path"].get<std::string>()));
    EXPECT_EQ(fs::file_size(logs_of(beta) / "receiver-migrated-1.log"), 0u);
    // Whatever the receivers logged since is newer than the clear.
    for (const fs::path& folder : {logs_of(alpha), logs_of(beta)}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            for (const std::string& line : lines_of(read_text_file(entry.path()))) {
                // A line without a stamp fails as well; the test on the left keeps the empty
                // optional from being read.
                const auto at = stamp_of(line);
                EXPECT_TRUE(at && *at >= cleared_at) << entry.path() << ": " << line;
            }
        }
    }
    // Empty although the receivers go on running, because the view leaves out loopback requests.
    EXPECT_TRUE(recent("space-b")["lines"].empty());
}

// Runs the export twice, once with a panel that answers a file and once, in a second process on
// the same home, with a panel that cancels.
TEST_F(InvokeDiagnostics, TheExportGoesToTheSavePanelsFileUnderItsHeaderAndACancelWritesNothing) {
    const json exported = ok("export_backup_space_logs", {{"spaceId", "space-a"}});
    const fs::path written = exports / "support.txt";
    ASSERT_EQ(exported.value("path", ""), written.string()) << exported.dump();
    EXPECT_EQ(exported["space_id"], "space-a");
    EXPECT_EQ(exported["source_file_count"], 1);
    const std::string text = read_text_file(written);
    const auto lines = lines_of(text);
    const std::uint64_t count = exported["line_count"];
    ASSERT_GT(count, 0u);
    // Ten header lines, the last of them empty, then the log: a line_count of 12 means 22 lines in
    // the file. It must hold before the header is sliced off below.
    ASSERT_EQ(lines.size(), 10 + count);
    const std::vector<std::string> header(lines.begin(), lines.begin() + 10);
    // Time and count change from run to run, so they are taken from the answer, which also ties
    // the file to it. The other lines are fixed, and the space appears without its name or folder.
    EXPECT_EQ(header, (std::vector<std::string>{"Kestrova Desktop complete retained logs",
                                                "backup_space=[selected backup space]", "backup_space_id=id:7",
                                                "source=receiver.log",
                                                "generated_at=" + exported["generated_at"].get<std::string>(),
                                                "retention_hours=24", "redacted=true", "source_file_count=1",
                                                fmt::format("line_count={}", count), ""}));
    // The complete log, the desktop's loopback requests included, each line once in time order.
    EXPECT_NE(text.find(" http_request "), std::string::npos);
    // Empty until the first line has been read. Equal times pass, since stamps have a resolution
    // of one second.
    std::optional<std::time_t> previous;
    for (std::size_t i = 10; i < lines.size(); ++i) {
        const auto at = stamp_of(lines[i]);
        ASSERT_TRUE(at) << lines[i];
        if (previous) {
            EXPECT_GE(*at, *previous) << lines[i];
        }
        previous = at;
    }
    expect_no_secret_in(text, secrets, "the log export");

    InvokeProcess cancelling(scratch.path(), {"--save-cancel"});
    // A cancel is a success with null, not an error.
    EXPECT_EQ(cancelling.call("export_backup_space_logs", {{"spaceId", "space-b"}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(cancelling.finish(), 0);
    std::vector<fs::path> in_exports;
    for (const auto& entry : fs::directory_iterator(exports)) in_exports.push_back(entry.path());
    // Comparing the whole folder also rules out an empty or partly written file under another
    // name.
    EXPECT_EQ(in_exports, std::vector<fs::path>{written});
}

TEST_F(InvokeDiagnostics, TheBundleOfTheRunningReceiverFollowsItsSchema) {
    // The arguments are chosen to be changed on the way: the slash at the end must not make the
    // URL a different receiver, the query is itself one of the secrets, and the limit is above
    // what the bundle reports.
    const json exported = ok("receiver_export_diagnostics", {{"baseUrl", urls[0] + "/"},
                                                            {"query", "IMG_4711"},
                                                            {"sort", "received"},
                                                            {"deviceId", PHONE_A},
                                                            {"status", nullptr},
                                                            {"limit", 1000}});
    EXPECT_EQ(exported["resource_count"], 1);
    // The file is named after the generated_at of the answer. If that were absent, the empty
    // default would make the path comparison fail without a throw.
    const fs::path file = diagnostics() / fmt::format("kestrova-diagnostics-{}.json", exported.value("generated_at", ""));
    ASSERT_EQ(exported["path"], file.string());
    const std::string text = read_text_file(file);
    std::vector<std::string> hidden = secrets;
    hidden.insert(hidden.end(), {std::string(RESOURCE_A), std::string(RESOURCE_B)});
    expect_no_secret_in(text, hidden, "the bundle");

    // The shape is checked first, so the comparisons below deal only with the values of this
    // receiver and this request.
    const json bundle = expect_diagnostics_bundle_schema(text);
    ASSERT_TRUE(bundle.is_object());
    EXPECT_EQ(bundle["generated_at"], exported["generated_at"]);
    // The receiver's LAN host is masked as the logs mask it; scheme and port stay.
    EXPECT_EQ(bundle["receiver_url"], "https://[address-redacted]" + urls[0].substr(urls[0].rfind(':')));
    // Looks through the whole text, so the unmasked address may not stand in any other member
    // either.
    EXPECT_EQ(text.find(urls[0]), std::string::npos);
    EXPECT_EQ(bundle["health"], (json{{"service", "kestrova-native-receiver"}, {"status", "ok"}}));
    // The requested limit of 1000 is cut to 200, and the offset, which was not given, becomes 0.
    EXPECT_EQ(bundle["filters"], (json{{"device_id", "phon...9c2e"}, {"limit", 200}, {"offset", 0},
                                       {"query", "redacted search query"}, {"status", nullptr}}));
    // One, not two: the other space's upload belongs to the other receiver.
    EXPECT_EQ(bundle["summary"]["verified_resources"], 1);
    ASSERT_EQ(bundle["resources"]["resources"].size(), 1u);
    const json& row = bundle["resources"]["resources"][0];
    EXPECT_EQ(row["status"], "verified");
    // Only the stem is replaced; the extension of IMG_4711.HEIC is kept.
    EXPECT_EQ(row["filename"], "redacted.HEIC");
    EXPECT_EQ(row["device_name"], "redacted device name");

    // The desktop is authorized with the first space's receiver only.
    EXPECT_EQ(invoke.call("receiver_export_diagnostics", {{"baseUrl", urls[1]}}),
              (json{{"error", "desktop UI is authorized with a different receiver URL"}}));
}

// What these checks report depends partly on the machine, so the network part first reads the
// system's own route table and sysfs and derives from them what to expect.
TEST_F(InvokeDiagnostics, TheEnvironmentNetworkAndUpdateChecksOfThisComputer) {
    const json environment = ok("desktop_environment_check", {{"baseUrl", urls[0]}});
    // A JSON object iterates in sorted order, so the list below is alphabetical. A new member has
    // to be added to it in its place.
    std::vector<std::string> keys;
    for (const auto& [key, value] : environment.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "autostart_status", "background_active_upload_count", "background_runtime_checked_at",
                        "background_runtime_running", "backup_root", "checked_at", "desktop_user_label",
                        "diagnostics_directory", "firewall_guidance", "local_network_guidance", "logs_directory",
                        "platform", "receiver_reachable", "receiver_status", "receiver_url", "settings_path",
                        "sleep_prevention_active", "sleep_prevention_error", "sleep_warning_status", "tray_status"}));
    EXPECT_EQ(environment["platform"], "linux");
    EXPECT_EQ(environment["receiver_url"], urls[0]);
    EXPECT_EQ(environment["receiver_reachable"], true);
    EXPECT_EQ(environment["receiver_status"], "ok: kestrova-native-receiver");
    EXPECT_EQ(environment["backup_root"], alpha.string());
    EXPECT_EQ(environment["diagnostics_directory"], diagnostics().string());
    EXPECT_EQ(environment["logs_directory"], logs_of(alpha).string());
    EXPECT_TRUE(fs::is_regular_file(environment.value("settings_path", ""))) << environment.dump();
    // Holds without any bundle having been exported in this test.
    EXPECT_TRUE(fs::is_directory(diagnostics()));
    EXPECT_EQ(environment["autostart_status"], platform::LOGIN_STATUS_NOT_INSTALLED);
    // The harness runs no background runtime: its snapshot says so.
    EXPECT_EQ(environment["background_runtime_running"], false);
    EXPECT_EQ(environment["background_active_upload_count"], 0);
    EXPECT_EQ(environment["tray_status"], "Close-to-background is enabled, but the background monitor is not running yet.");
    EXPECT_EQ(environment["sleep_warning_status"],
              "Linux sleep prevention is active during uploads and releases automatically when transfers stop.");

    // The default route's interface, told wired or Wi-Fi by sysfs as the machine has it.
    const json network = ok("network_performance_diagnostics");
    EXPECT_EQ(network["platform"], "linux");
    EXPECT_EQ(network["signal_quality_percent"], nullptr);
    // A machine can have several default routes. The test collects them all and accepts any of
    // their interfaces, without repeating how the command picks one.
    std::vector<std::string> default_routes;
    std::ifstream routes("/proc/net/route");
    for (std::string line; std::getline(routes, line);) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refcnt, use, metric, mask;
        // A default route has both destination and mask zero. The table's heading line also yields
        // eight words, but its second is not "00000000", so it drops out here.
        if (fields >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask &&
            destination == "00000000" && mask == "00000000") {
            default_routes.push_back(name);
        }
    }
    // Also the case when the route file cannot be opened, as the loop then reads nothing.
    if (default_routes.empty()) {
        EXPECT_EQ(network["active_interface"], nullptr);
    } else {
        ASSERT_TRUE(network["active_interface"].is_string()) << network.dump();
        const std::string name = network["active_interface"];
        EXPECT_NE(std::find(default_routes.begin(), default_routes.end(), name), default_routes.end()) << name;
        const fs::path sysfs = fs::path("/sys/class/net") / name;
        const bool wifi = fs::exists(sysfs / "wireless") || fs::exists(sysfs / "phy80211");
        // A virtual link has no device entry, and type 1 is Ethernet framing, which Wi-Fi cards
        // report too, hence the separate test for them. The newline keeps longer numbers starting
        // with 1 from matching.
        if (fs::exists(sysfs / "device") && !wifi && read_text_file(sysfs / "type").starts_with("1\n")) {
            EXPECT_EQ(network["connection_type"], "ethernet");
            EXPECT_EQ(network["expected_throughput_mbps"], 300);
            EXPECT_EQ(network["performance_tier"], "excellent");
            EXPECT_EQ(network["bottleneck_severity"], "none");
            EXPECT_EQ(network["wifi_band"], nullptr);
        } else if (!wifi) {
            EXPECT_NE(network["connection_type"], "ethernet") << "a virtual link is not the computer's port";
        }
    }
    const auto logged = lines_of(read_text_file(logs_of(alpha) / "network-performance.log"));
    // Must hold before back() is called, which needs at least one line.
    ASSERT_FALSE(logged.empty());
    // The answer gives a missing interface as null, while the log line writes "unknown".
    const std::string interface_text =
        network["active_interface"].is_string() ? network["active_interface"].get<std::string>() : "unknown";
    // The last line must carry the answer's own checked_at, which shows that this call wrote it.
    // The comparison stops at "band=", since what follows varies with the machine.
    EXPECT_TRUE(logged.back().starts_with(fmt::format("[{}] connection_type={} interface={} band=",
                                                      network["checked_at"].get<std::string>(),
                                                      network["connection_type"].get<std::string>(), interface_text)))
        << logged.back();
    expect_no_secret_in(read_text_file(logs_of(alpha) / "network-performance.log"), secrets, "the network log");

    // Without a route the check finds no path; with no Wi-Fi card either, the answer is that the
    // computer is not on Wi-Fi.
    bool wifi_card = false;
    // Looks at every interface, not only that of the default route: an unused Wi-Fi card also
    // rules out the "not-wifi" answer expected below.
    for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
        wifi_card = wifi_card || fs::exists(entry.path() / "wireless") || fs::exists(entry.path() / "phy80211");
    }
    // Where no namespace can be made or a Wi-Fi card exists, this part is passed over silently, so
    // a passing test does not show that it ran.
    if (own_network_namespace_available() && !wifi_card) {
        // A folder of its own keeps this process apart from the home the first one is still using.
        // Declared first, it is also destroyed after the process.
        ScratchFolder isolated;
        InvokeProcess routeless(isolated.path(), {}, InvokeNetwork::own);
        const json answer = routeless.call("network_performance_diagnostics");
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        const json& report = answer["ok"];
        EXPECT_EQ(report["connection_type"], "not-wifi");
        EXPECT_EQ(report["active_interface"], nullptr);
        EXPECT_EQ(report["bottleneck"], "This computer does not appear to be connected through Wi-Fi.");
        EXPECT_EQ(report["performance_tier"], "unknown");
        EXPECT_EQ(report["bottleneck_severity"], "unknown");
        EXPECT_EQ(report["expected_throughput_mbps"], nullptr);
        EXPECT_EQ(report["estimated_multiplier"],
                  "Wired Ethernet for the computer plus 5 GHz Wi-Fi for iPhone is usually the most stable path.");
        EXPECT_EQ(routeless.finish(), 0);
    }

    // A build tree is not installed: nothing to update.
    EXPECT_EQ(ok("check_for_app_update"), (json{{"configured", false}, {"channel", "development"},
                                                {"currentVersion", "1.0.0"}, {"availableVersion", nullptr},
                                                {"notes", nullptr}, {"publishedAt", nullptr}}));
    EXPECT_EQ(invoke.call("install_app_update"), (json{{"error", "not_configured"}}));
    // Comes last because it ends the process that all the calls above talk to.
    EXPECT_EQ(invoke.finish(), 0);
}

}  // namespace
}  // namespace kestrova::testing
