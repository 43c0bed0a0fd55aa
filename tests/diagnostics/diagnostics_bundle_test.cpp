// The bundle assembled from a receiver's answers: fixed members, masked filters, the health
// verdict, a summary reduced to its figures, and redacted rows.

#include "diagnostics/diagnostics_bundle.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scratch_folder.hpp"
#include "support/text_files.hpp"

namespace kestrova::diagnostics {
namespace {

using nlohmann::json;

TEST(DiagnosticsBundle, PagingAndTheReceiverAddress) {
    EXPECT_EQ(effective_diagnostics_limit(std::nullopt), 50u);
    EXPECT_EQ(effective_diagnostics_limit(0), 1u);
    EXPECT_EQ(effective_diagnostics_limit(1000), 200u);
    EXPECT_EQ(effective_diagnostics_limit(7), 7u);
    EXPECT_EQ(effective_diagnostics_offset(std::nullopt), 0u);
    EXPECT_EQ(effective_diagnostics_offset(9), 9u);

    const std::vector<std::pair<std::string, std::string>> urls = {
        // The LAN address is masked as the logs mask it; loopback stays.
        {"https://192.168.1.20:8765/api/x?token=1#frag", "https://192.168.1.xx:8765"},
        {"http://127.0.0.1:8766", "http://127.0.0.1:8766"},
        {"https://[fe80::1]:8765", "https://[ipv6-redacted]:8765"},
        {"https://user:secret@desk.local:8765/", "https://[address-redacted]:8765"},
        {"https://Desk.Local:443/path", "https://[address-redacted]"},
        {"not a url", "invalid receiver URL"},
    };
    for (const auto& [url, expected] : urls) EXPECT_EQ(diagnostics_receiver_url(url), expected) << url;
    EXPECT_EQ(diagnostics_bundle_file_name("1714557600"), "kestrova-diagnostics-1714557600.json");
}

TEST(DiagnosticsBundle, MembersOfTheBundle) {
    DiagnosticsAnswers answers;
    answers.health = json{{"status", "ok"}, {"service", "kestrova-native-receiver"}, {"version", 3}};
    answers.summary = {{"backup_root", "/home/alice/Kestrova Library"},
                       {"media_counts", {{"video", 1}, {"photo", 2}}},
                       {"total_resources", 3},
                       {"device_names", {"Alice's iPhone"}}};
    answers.devices = {{"devices", {{{"client_device_id", "desktop-ui"}}}}};
    answers.listing = {{"limit", 10}, {"total", 3}, {"resources", {{{"filename", "a.HEIC"}}, {{"filename", "b"}}}}};
    LibraryListingFilters filters;
    filters.status = " Verified ";
    filters.device_id = "phone-0123456789";
    filters.query = "";
    filters.limit = 0;

    const json bundle = diagnostics_bundle("https://127.0.0.1:8765/", filters, answers, "1714557600");
    std::vector<std::string> keys;
    for (const auto& [key, value] : bundle.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"devices", "filters", "generated_at", "health", "privacy", "receiver_url",
                                              "resources", "schema", "summary"}));
    EXPECT_EQ(bundle["schema"], "kestrova-desktop-diagnostics-v2-redacted");
    EXPECT_EQ(bundle["generated_at"], "1714557600");
    EXPECT_EQ(bundle["receiver_url"], "https://127.0.0.1:8765");
    EXPECT_EQ(bundle["health"], json({{"service", "kestrova-native-receiver"}, {"status", "ok"}}));
    EXPECT_EQ(bundle["filters"], json({{"device_id", "phon...6789"},
                                       {"limit", 1},
                                       {"offset", 0},
                                       {"query", "redacted search query"},
                                       {"status", " Verified "}}));
    EXPECT_EQ(bundle["privacy"]["mode"], "shareable_redacted");
    EXPECT_EQ(bundle["privacy"]["excluded"].size(), 10u);
    EXPECT_EQ(bundle["privacy"]["excluded"][0], "receiver auth token");
    EXPECT_EQ(bundle["privacy"]["excluded"][9], "raw asset identifiers");
    EXPECT_EQ(bundle["summary"]["backup_root"], "redacted path");
    EXPECT_EQ(bundle["summary"]["media_counts"], json({{"photo", 2}, {"video", 1}}));
    EXPECT_TRUE(bundle["summary"]["verified_bytes"].is_null());
    EXPECT_EQ(bundle["summary"].size(), 9u) << "nothing else of the summary";
    EXPECT_EQ(bundle["devices"]["devices"][0]["client_device_id"], "desk...p-ui");
    EXPECT_EQ(bundle["resources"]["limit"], 10);
    EXPECT_TRUE(bundle["resources"]["offset"].is_null());
    EXPECT_EQ(bundle["resources"]["resources"][0]["filename"], "redacted.HEIC");
    EXPECT_EQ(listing_resource_count(answers.listing), 2u);
    EXPECT_EQ(bundle.dump().find("alice"), std::string::npos);
    EXPECT_EQ(bundle.dump().find("Alice"), std::string::npos);

    // A missing probe, or an answer that names an error, is the failure object.
    for (const std::optional<json>& health : {std::optional<json>(), std::optional<json>(json{{"error", "x"}})}) {
        answers.health = health;
        EXPECT_EQ(diagnostics_bundle("x", {}, answers, "1")["health"], json({{"error", "receiver health check failed"}}));
    }
    answers.health = json("ok");
    EXPECT_EQ(diagnostics_bundle("x", {}, answers, "1")["health"], json({{"service", nullptr}, {"status", nullptr}}));

    const json empty = diagnostics_bundle("x", {}, DiagnosticsAnswers{}, "1");
    EXPECT_EQ(empty["devices"], json({{"devices", json::array()}}));
    EXPECT_EQ(empty["resources"]["resources"], json::array());
    EXPECT_EQ(empty["filters"], json({{"device_id", nullptr}, {"limit", 50}, {"offset", 0}, {"query", nullptr},
                                      {"status", nullptr}}));
    EXPECT_EQ(listing_resource_count(json{{"resources", "x"}}), 0u);
}

}  // namespace
}  // namespace kestrova::diagnostics

namespace kestrova::diagnostics {
namespace {

TEST(DiagnosticsBundleFile, ASecondBundleInTheSameSecondGetsAFreeName) {
    testing::ScratchFolder scratch;
    const auto first = write_diagnostics_bundle(scratch.path(), "1714557600", "first");
    const auto second = write_diagnostics_bundle(scratch.path(), "1714557600", "second");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), "kestrova-diagnostics-1714557600.json");
    EXPECT_EQ(second->filename(), "kestrova-diagnostics-1714557600-2.json");
    EXPECT_EQ(testing::read_text_file(*first), "first");
    EXPECT_EQ(testing::read_text_file(*second), "second");
}

}  // namespace
}  // namespace kestrova::diagnostics
