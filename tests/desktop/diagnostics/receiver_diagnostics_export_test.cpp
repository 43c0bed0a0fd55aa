// The diagnostics bundle of a running receiver that has a paired phone and a verified upload,
// written to the diagnostics folder, read back and checked member by member against the
// schema; nothing secret in it.

#include "desktop/diagnostics/receiver_diagnostics_export.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/diagnostics/two_spaces_fixture.hpp"
#include "integration/diagnostics_bundle_schema.hpp"
#include "support/text_files.hpp"
#include "desktop/receivers/allowed_roots.hpp"
#include "desktop/upkeep/transient_storage_prune.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using nlohmann::json;

class DiagnosticsExport : public testing::TwoSpacesTest {
protected:
    // An empty base_url stands for the first space's receiver, the one the session is authorized
    // with. The slash added to it is deliberate: the bundle is later expected to name the receiver
    // without it.
    Result<diagnostics::DiagnosticExportResult> export_with(LibraryListingFilters filters,
                                                            std::string base_url = "") {
        return receiver_export_diagnostics(
            ReceiverDiagnosticsRequest{.base_url = base_url.empty() ? base_urls[0] + "/" : base_url,
                                       .filters = std::move(filters)},
            session);
    }
};

TEST_F(DiagnosticsExport, TheBundleOfARunningReceiver) {
    LibraryListingFilters filters;
    // The query and the device id both match the one photo that the first phone uploaded, so the
    // count stays 1. Both are also among the fixture's secrets, so the bundle may show them only
    // in redacted form.
    filters.query = "IMG_4711";
    filters.sort = "received";
    filters.device_id = "phone-1-7f3a9c2e";
    const auto exported = export_with(filters);
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(exported->resource_count, 1u);
    const fs::path file = diagnostics_directory() / fmt::format("kestrova-diagnostics-{}.json", exported->generated_at);
    EXPECT_EQ(exported->path, file.string());
    const std::string text = read_text_file(file);
    // The upload and resource ids are searched for as well, since the bundle must shorten them,
    // unlike log lines, which keep them.
    expect_no_secrets(text, "the bundle", /*identifiers_too=*/true);
    EXPECT_FALSE(text.ends_with("\n"));
    const json bundle = testing::expect_diagnostics_bundle_schema(text);
    ASSERT_TRUE(bundle.is_object());
    for (const auto& entry : fs::directory_iterator(diagnostics_directory())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "no temporary file left";
    }

    EXPECT_EQ(bundle["generated_at"], exported->generated_at);
    EXPECT_EQ(bundle["receiver_url"], base_urls[0]);
    EXPECT_EQ(bundle["health"], json({{"service", "kestrova-native-receiver"}, {"status", "ok"}}));
    // The objects are compared whole, so an extra key would fail: the sort set above is not
    // listed. The limit and offset were not set here and are the defaults. A device id keeps its
    // first and last four characters, phone-1-7f3a9c2e becoming phon...9c2e.
    EXPECT_EQ(bundle["filters"], json({{"device_id", "phon...9c2e"}, {"limit", 50}, {"offset", 0},
                                       {"query", "redacted search query"}, {"status", nullptr}}));
    const json& summary = bundle["summary"];
    EXPECT_EQ(summary["backup_root"], "redacted path");
    EXPECT_EQ(summary["verified_resources"], 1);

    const json& devices = bundle["devices"]["devices"];
    ASSERT_TRUE(devices.is_array());
    // The phone is searched for by its shortened id, so the test depends on neither its place in
    // the list nor the number of devices.
    bool phone_seen = false;
    for (const json& device : devices) {
        if (device["client_device_id"] == "phon...9c2e") {
            phone_seen = true;
            EXPECT_EQ(device["client_device_name"], "redacted device name");
            EXPECT_EQ(device["device_info"]["model"], "iPhone");
        }
    }
    EXPECT_TRUE(phone_seen) << devices.dump();

    const json& resources = bundle["resources"];
    ASSERT_EQ(resources["resources"].size(), 1u);
    const json& row = resources["resources"][0];
    // Only the extension outlives redaction: IMG_4711.HEIC becomes redacted.HEIC.
    EXPECT_EQ(row["filename"], "redacted.HEIC");
    EXPECT_EQ(row["final_path"], "redacted path.HEIC");
    EXPECT_EQ(row["status"], "verified");
    EXPECT_EQ(row["resource_id"], "reso...aa55");
    EXPECT_FALSE(row.contains("sha256"));

    // The summary's backup root is remembered for the session.
    auto held = session.lock();
    ASSERT_TRUE(held);
    // The expected root is made canonical, because the scratch folder's own path may lead through
    // a symbolic link.
    EXPECT_EQ((*held)->allowed_roots, std::vector<fs::path>{fs::canonical(folder_of("space-1"))});
}

TEST_F(DiagnosticsExport, FailuresBeforeAnythingIsWritten) {
    // The first URL is refused for its host. The second is a real running receiver, but the
    // session belongs to the first space.
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"https://example.com:8765", "receiver URL must use localhost, a private LAN IP address, or a .local host"},
        {base_urls[1], "desktop UI is authorized with a different receiver URL"},
    };
    for (const auto& [url, expected] : urls) EXPECT_EQ(export_with({}, url).error(), expected) << url;
    LibraryListingFilters bad_kind;
    // The kind is compared by case, so the capital letter alone makes it invalid.
    bad_kind.resource_kind = "Photo";
    EXPECT_EQ(export_with(bad_kind).error(), "resource kind filter must be photo or video");

    // A stopped receiver fails at the summary.
    receivers.lock().value()->at("space-1")->stop();
    const auto down = export_with({});
    ASSERT_FALSE(down);
    // Only the start of the message is compared, as the rest depends on how the connection failed.
    EXPECT_TRUE(down.error().starts_with("receiver request failed: ")) << down.error();
    // None of the four failures above may create even the folder.
    EXPECT_FALSE(fs::exists(diagnostics_directory()));
}

TEST_F(DiagnosticsExport, TheFolderIsBoundedAfterEachBundle) {
    fs::create_directories(diagnostics_directory());
    for (int i = 0; i < 20; ++i) {
        const fs::path bundle = diagnostics_directory() / fmt::format("kestrova-diagnostics-{}.json", 1000 + i);
        std::ofstream(bundle) << "{}";
        // The times are set by hand, since files written this quickly could share one. Bundle 1000
        // is 60 minutes old and bundle 1019 is 41, so names and times agree on which is oldest.
        fs::last_write_time(bundle, fs::file_time_type::clock::now() - std::chrono::minutes(60 - i));
    }
    const auto exported = export_with({});
    ASSERT_TRUE(exported) << exported.error();
    std::size_t bundles = 0;
    for (const auto& entry : fs::directory_iterator(diagnostics_directory())) {
        ++bundles;
        EXPECT_NE(entry.path().filename(), "kestrova-diagnostics-1000.json") << "the oldest went";
    }
    // Twenty old bundles and the new one make 21, so five were removed. Reading the new one below
    // shows that it was not among them.
    EXPECT_EQ(bundles, 16u);
    expect_no_secrets(read_text_file(exported->path), "the bundle", /*identifiers_too=*/true);
}

}  // namespace
}  // namespace kestrova::desktop
