// The settings view's log storage over two spaces whose receivers are logging: the summary
// after its prune pass, and clearing every log in place and the diagnostics bundles.

#include "desktop/diagnostics/log_storage_commands.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "desktop/diagnostics/two_spaces_fixture.hpp"
#include "desktop/upkeep/transient_storage_prune.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;

class LogStorage : public testing::TwoSpacesTest {
protected:
    void SetUp() override {
        // An overriding SetUp replaces the base one, so it is called explicitly, and first,
        // because folder_of needs the spaces it prepares.
        TwoSpacesTest::SetUp();
        diagnostics = folder_of("space-1") / "diagnostics";
        fs::create_directories(diagnostics);
        // Two names of the kind clearing removes and one it must leave. Each file holds the two
        // bytes "{}", which the byte count after clearing relies on.
        for (const char* name : {"kestrova-diagnostics-100.json", "kestrova-diagnostics-200.json", "notes.txt"}) {
            std::ofstream(diagnostics / name) << "{}";
        }
    }

    // Regular files and their bytes below the folders, counted here independently.
    static std::pair<std::uint64_t, std::uint64_t> walk(const std::vector<fs::path>& folders) {
        std::uint64_t bytes = 0;
        std::uint64_t files = 0;
        for (const fs::path& folder : folders) {
            // The iterator throws when the folder does not exist, so callers pass existing
            // folders.
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                // is_regular_file() follows links, so links are ruled out first; otherwise a link
                // to a file would add its target's size.
                if (!entry.is_symlink() && entry.is_regular_file()) {
                    bytes += entry.file_size();
                    ++files;
                }
            }
        }
        return {bytes, files};
    }

    fs::path diagnostics;
};

TEST_F(LogStorage, TheSummaryFollowsAPrunePass) {
    std::ofstream(logs_of("space-2") / "kestrova-recent-logs-2024.txt") << "legacy export";
    const fs::path old_bundle = diagnostics / "kestrova-diagnostics-1.json";
    std::ofstream(old_bundle) << "{}";
    // Set back 48 hours so that the prune pass takes this bundle for an old one. The bundles from
    // SetUp are new and stay.
    fs::last_write_time(old_bundle, fs::file_time_type::clock::now() - std::chrono::hours(48));

    const auto summary = kestrova_log_storage_summary();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_FALSE(fs::exists(logs_of("space-2") / "kestrova-recent-logs-2024.txt"));
    EXPECT_FALSE(fs::exists(old_bundle));
    EXPECT_EQ(summary->path, display_path(logs_directory()));
    // The path names the log folder of space-1 alone, although the counts below also cover space-2
    // and the diagnostics folder.
    EXPECT_EQ(summary->path, (logs_of("space-1")).string());
    // Counted after the command, because its prune pass has just removed two files that an earlier
    // walk would have included.
    const auto [bytes, files] = walk({logs_of("space-1"), logs_of("space-2"), diagnostics});
    EXPECT_EQ(summary->bytes, bytes);
    EXPECT_EQ(summary->file_count, files);
    EXPECT_GE(files, 5u) << "two receiver logs, a marker, two bundles and a note at least";
    EXPECT_EQ(json::write(*summary),
              fmt::format(R"({{"path":"{}","bytes":{},"file_count":{}}})", summary->path, bytes, files));
}

TEST_F(LogStorage, ClearingEmptiesEveryLogAndRemovesTheBundles) {
    // A log in a subfolder must lose its bytes too, which is why the check below walks each log
    // folder recursively.
    fs::create_directories(logs_of("space-2") / "older");
    std::ofstream(logs_of("space-2") / "older" / "kept.log") << "x\n";
    const auto cleared = clear_kestrova_logs();
    ASSERT_TRUE(cleared) << cleared.error();
    for (const std::string& id : space_ids) {
        for (const auto& entry : fs::recursive_directory_iterator(logs_of(id))) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(entry.file_size(), 0u) << entry.path();
            }
        }
        // The log has to be emptied in place and not deleted, since the receiver is still running.
        EXPECT_TRUE(fs::exists(logs_of(id) / "receiver.log"));
    }
    EXPECT_FALSE(fs::exists(diagnostics / "kestrova-diagnostics-100.json"));
    EXPECT_FALSE(fs::exists(diagnostics / "kestrova-diagnostics-200.json"));
    EXPECT_TRUE(fs::exists(diagnostics / "notes.txt"));
    // The result describes what is left after clearing, and emptied logs still count as files.
    EXPECT_EQ(cleared->file_count, walk({logs_of("space-1"), logs_of("space-2"), diagnostics}).second);
    // These are the two bytes "{}" of notes.txt.
    EXPECT_EQ(cleared->bytes, 2u) << "only the note is left with bytes";

    // The receivers go on logging into the emptied files.
    testing::Phone phone(receivers.lock().value()->at("space-2")->runtime()->port);
    // One request makes the receiver log again, so a size above zero shows that its lines still
    // reach the file of this name.
    EXPECT_EQ(phone.call("GET", "/health").status, 200);
    EXPECT_GT(fs::file_size(logs_of("space-2") / "receiver.log"), 0u);
}

TEST_F(LogStorage, BundlesStayWhileTheConfiguredRootIsUnavailable) {
    // The first space's folder is still there, but on another volume than the one recorded.
    auto stored = settings::read_desktop_settings_from_path(settings::settings_file_path());
    ASSERT_TRUE(stored);
    // Only the recorded volume is changed. Folder and files stay where they are, so whatever
    // survives the clearing does so because of the mismatch.
    stored->backup_spaces[0].volume_uuid = backup_volume::VolumeUuid{1, 2, 3};
    ASSERT_TRUE(settings::write_desktop_settings(*stored));

    const auto cleared = clear_kestrova_logs();
    ASSERT_TRUE(cleared) << cleared.error();
    // The bundles lie under space-1, so they are left alone together with its logs.
    EXPECT_TRUE(fs::exists(diagnostics / "kestrova-diagnostics-100.json"));
    EXPECT_GT(fs::file_size(logs_of("space-1") / "receiver.log"), 0u) << "an unavailable space is not touched";
    // One unavailable space neither fails the call nor keeps the other from being cleared.
    EXPECT_EQ(fs::file_size(logs_of("space-2") / "receiver.log"), 0u);
    EXPECT_EQ(cleared->path, display_path(logs_directory()));
}

}  // namespace
}  // namespace kestrova::desktop
