/*
 * Checks the desktop settings from file to record and back: where the file lives, how its JSON is
 * parsed, how values are normalized, and how the record is written. Reading parses strictly and
 * then normalizes, while writing stores the record as given, so the two directions are tested
 * apart. Tests that use the default location point HOME at a scratch folder first, because the
 * path is derived from it on each call. Write failures are injected at single system operations.
 * The last tests look up backup spaces by id and check that their folders and volumes are present.
 */
#include "settings/desktop_settings.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/fault_injection.hpp"
#include "common/time.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::settings {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScratchFolder;
namespace fs = std::filesystem;

// Both the check of a single space and the check of the configured root must give exactly this
// text.
constexpr std::string_view UNAVAILABLE =
    "The backup folder is unavailable. Connect the original drive or choose another folder.";

// Points HOME somewhere for one test and puts it back afterwards.
class HomeScope {
public:
    // The value is copied because the pointer from getenv may stop being valid once setenv changes
    // the variable.
    HomeScope() {
        if (const char* home = std::getenv("HOME")) saved_ = home;
    }
    ~HomeScope() {
        // A variable that was not set at the start is removed again, since an empty HOME gives
        // different paths from a missing one.
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    void set(const fs::path& home) { ::setenv("HOME", home.c_str(), 1); }
    void unset() { ::unsetenv("HOME"); }

private:
    // Empty when HOME was not set; an empty string means it was set to nothing.
    std::optional<std::string> saved_;
};

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same here.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // caller reads the file.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted to allow comparison with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t now_seconds() {
    return unix_seconds_at(std::chrono::system_clock::now());
}

// A time filled in by normalization: the current Unix seconds, between two readings of the clock.
void expect_current_time(const std::string& text, uint64_t before) {
    // stoull throws on empty text, so that case stops this helper first. The stop does not end the
    // calling test.
    ASSERT_FALSE(text.empty());
    const uint64_t value = std::stoull(text);
    // stoull accepts leading blanks, leading zeros and trailing text. Printing the number again
    // and comparing refuses forms such as "017" or "17 s".
    EXPECT_EQ(text, std::to_string(value));
    EXPECT_GE(value, before);
    EXPECT_LE(value, now_seconds());
}

// Each call replaces the same file, so a loop over cases can share one scratch folder.
Result<DesktopSettings> read_text(const ScratchFolder& dir, std::string_view text) {
    const auto path = dir / "desktop-settings.json";
    write_file(path, text);
    return read_desktop_settings_from_path(path);
}

// ---- location and defaults -------------------------------------------------------------------

TEST(SettingsLocation, FollowsHomeWhateverFolderIsConfigured) {
    HomeScope home;
    home.set("/home/alice");
    EXPECT_EQ(recommended_backup_root(), fs::path("/home/alice/Pictures/Kestrova Library"));
    EXPECT_EQ(settings_file_path(), fs::path("/home/alice/Pictures/Kestrova Library/settings/desktop-settings.json"));
    // A missing HOME counts as ".", while an empty HOME adds nothing. Paths compare element by
    // element, so "./Pictures" and "Pictures" are different results here.
    home.unset();
    EXPECT_EQ(settings_file_path(), fs::path("./Pictures/Kestrova Library/settings/desktop-settings.json"));
    home.set("");
    EXPECT_EQ(settings_file_path(), fs::path("Pictures/Kestrova Library/settings/desktop-settings.json"));
}

TEST(SettingsDefaults, NoFileGivesDefaultsAndCreatesNothing) {
    ScratchFolder dir;
    HomeScope home;
    home.set(dir.path());

    // A missing file is no error: the result is the default record, whose root is the recommended
    // folder under HOME.
    auto read = read_desktop_settings_from_path(settings_file_path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, DesktopSettings::defaults());

    auto value = desktop_settings();
    ASSERT_TRUE(value) << value.error();
    const auto root = (dir / "Pictures/Kestrova Library").native();
    // This comparison covers names and values but not key order, because nlohmann::json objects
    // sort their keys. The compact form below is what pins the order.
    const nlohmann::json expected = {
        {"backup_root", root},
        {"backup_root_confirmed", false},
        {"backup_spaces", nlohmann::json::array()},
        {"launch_at_login", true},
        {"launch_at_login_configured", false},
        {"start_receiver_on_open", true},
        {"keep_receiver_available_from_tray", true},
        {"warn_before_sleep_interrupts", true},
        {"show_platform_permission_hints", true},
        {"transfer_parallelism", 6},
        {"retry_policy", "balanced"},
        {"bandwidth_policy", "auto"},
        {"archive_rule", "yyyy-mm"},
        {"hide_kestrova_metadata", true},
        {"diagnostics_retention_days", 1},
    };
    EXPECT_EQ(desktop_settings_value(*value), expected);
    EXPECT_EQ(default_backup_root(), fs::path(root));
    EXPECT_TRUE(names_in(dir.path()).empty());  // reading made no folder and no file
}

TEST(SettingsDefaults, CompactFormKeepsDeclarationOrder) {
    DesktopSettings settings;
    // No volume is given, so the expected text has no volume_uuid key at all, rather than a null.
    settings.backup_spaces.push_back({.id = "a", .name = "A", .path = "/a", .created_at = "1", .updated_at = "2"});
    EXPECT_EQ(desktop_settings_compact_text(settings),
              R"({"backup_root":"","backup_root_confirmed":false,)"
              R"("backup_spaces":[{"id":"a","name":"A","path":"/a","created_at":"1","updated_at":"2"}],)"
              R"("launch_at_login":true,"launch_at_login_configured":false,"start_receiver_on_open":true,)"
              R"("keep_receiver_available_from_tray":true,"warn_before_sleep_interrupts":true,)"
              R"("show_platform_permission_hints":true,"transfer_parallelism":6,"retry_policy":"balanced",)"
              R"("bandwidth_policy":"auto","archive_rule":"yyyy-mm","hide_kestrova_metadata":true,)"
              R"("diagnostics_retention_days":1})");
}

TEST(SettingsDefaults, EmptyObjectLeavesTheRootEmpty) {
    ScratchFolder dir;
    auto read = read_text(dir, "{}");
    ASSERT_TRUE(read) << read.error();
    DesktopSettings expected;  // the absent values: an empty root, not the recommended one
    EXPECT_EQ(*read, expected);
}

// ---- normalization ---------------------------------------------------------------------------

TEST(SettingsNormalization, PathIdsAndNames) {
    EXPECT_EQ(stable_path_id("/Volumes/Backup/Photos"), "16d6d5702390");
    // The trailing bytes are the ideographic space U+3000, so trimming covers Unicode blanks as
    // well as ASCII ones. The id then depends on the exact remaining text: a trailing slash or
    // another case gives another id.
    EXPECT_EQ(stable_path_id(" \t/Volumes/Backup/Photos\xE3\x80\x80"), "16d6d5702390");
    EXPECT_NE(stable_path_id("/Volumes/Backup/Photos/"), "16d6d5702390");
    EXPECT_NE(stable_path_id("/volumes/backup/photos"), "16d6d5702390");

    // The name is the last path component after trimming, with trailing slashes and "." skipped. A
    // last component that is "..", blank or absent gives the fixed name: "/Volumes/ /" does not
    // fall back to "Volumes".
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/Volumes/Backup/Photos", "Photos"},
        {"  /Volumes/Backup/Photos//  ", "Photos"},
        {"/Volumes/Backup/Photos/./", "Photos"},
        {"/Volumes/Backup/ Fotos \xC2\xA0/", "Fotos"},
        {"Photos", "Photos"},
        {"/", "Kestrova Backup Space"},
        {"/Volumes/..", "Kestrova Backup Space"},
        {"..", "Kestrova Backup Space"},
        {".", "Kestrova Backup Space"},
        {"", "Kestrova Backup Space"},
        {"/Volumes/ /", "Kestrova Backup Space"},
    };
    for (const auto& c : cases) EXPECT_EQ(backup_space_name_from_path(c.path), c.name) << c.path;
}

TEST(SettingsNormalization, LegacyRootBecomesOneSpace) {
    DesktopSettings settings;
    settings.backup_root = "  /Volumes/Backup/Photos ";
    settings.backup_root_confirmed = true;
    // The clock is read before normalizing, so a filled-in time must lie between this reading and
    // a later one.
    const uint64_t before = now_seconds();
    const auto normalized = normalize_desktop_settings(settings);

    EXPECT_EQ(normalized.backup_root, "/Volumes/Backup/Photos");
    EXPECT_TRUE(normalized.backup_root_confirmed);
    ASSERT_EQ(normalized.backup_spaces.size(), 1u);
    const auto& space = normalized.backup_spaces[0];
    // The id is "legacy-" plus the stable id of the trimmed path, so reading the same old file
    // again gives the same space id.
    EXPECT_EQ(space.id, "legacy-16d6d5702390");
    EXPECT_EQ(space.name, "Photos");
    EXPECT_EQ(space.path, "/Volumes/Backup/Photos");
    EXPECT_FALSE(space.volume_uuid);
    expect_current_time(space.created_at, before);
    // Both times must be equal, so a new space does not look as if it had been changed after its
    // creation.
    EXPECT_EQ(space.updated_at, space.created_at);
}

TEST(SettingsNormalization, BlankOrUnconfirmedRootMakesNoSpace) {
    DesktopSettings blank;
    blank.backup_root = " \t ";
    blank.backup_root_confirmed = true;
    const auto normalized = normalize_desktop_settings(blank);
    EXPECT_EQ(normalized.backup_root, "");
    // Confirmation does not survive without a root: a blank path clears the flag as well.
    EXPECT_FALSE(normalized.backup_root_confirmed);
    EXPECT_TRUE(normalized.backup_spaces.empty());

    DesktopSettings unconfirmed;
    // An unconfirmed root is only trimmed. It stays a suggestion and does not become a space.
    unconfirmed.backup_root = " /Volumes/Backup/Photos ";
    const auto kept = normalize_desktop_settings(unconfirmed);
    EXPECT_EQ(kept.backup_root, "/Volumes/Backup/Photos");
    EXPECT_FALSE(kept.backup_root_confirmed);
    EXPECT_TRUE(kept.backup_spaces.empty());
}

TEST(SettingsNormalization, SpacesAreRepairedAndRemovedOnesStillCount) {
    DesktopSettings settings;
    settings.backup_root = "/elsewhere";
    // The three entries are one with a blank path, which is dropped, one with gaps to fill, and
    // one that is complete except for blanks around its id and name.
    settings.backup_spaces = {
        {.id = "gone", .name = "Gone", .path = "  ", .created_at = "1", .updated_at = "1"},
        {.id = " ", .name = "", .path = " /Volumes/Backup/Photos ", .created_at = " 17 ", .updated_at = "   "},
        {.id = " keep ", .name = " Mine ", .path = "/Volumes/Backup/Photos",
         .volume_uuid = backup_volume::VolumeUuid{1, 2, 3}, .created_at = "5", .updated_at = "6"},
    };
    const uint64_t before = now_seconds();
    const auto normalized = normalize_desktop_settings(settings);

    ASSERT_EQ(normalized.backup_spaces.size(), 2u);
    const auto& first = normalized.backup_spaces[0];
    // The number is the one-based place in the incoming list. This entry was second there, so it
    // ends in -2 although it is now first.
    EXPECT_EQ(first.id, "space-16d6d5702390-2");
    EXPECT_EQ(first.name, "Photos");
    EXPECT_EQ(first.path, "/Volumes/Backup/Photos");
    EXPECT_EQ(first.created_at, " 17 ");  // kept exactly, not trimmed
    expect_current_time(first.updated_at, before);
    // The same path twice is kept twice: saving is what enforces distinct folders.
    const auto& second = normalized.backup_spaces[1];
    EXPECT_EQ(second.id, "keep");
    EXPECT_EQ(second.name, "Mine");
    // Repairing the text fields must not lose the volume identity, which later decides whether the
    // right drive is connected.
    EXPECT_EQ(second.volume_uuid, (backup_volume::VolumeUuid{1, 2, 3}));
    EXPECT_EQ(second.created_at, "5");

    // The first remaining space sets the root and confirms it, so "/elsewhere" is replaced
    // although spaces were configured next to it.
    EXPECT_EQ(normalized.backup_root, "/Volumes/Backup/Photos");
    EXPECT_TRUE(normalized.backup_root_confirmed);
    // A second pass must change nothing. Settings are normalized on each read, so otherwise ids or
    // times could differ from one read to the next.
    EXPECT_EQ(normalize_desktop_settings(normalized), normalized);
}

TEST(SettingsNormalization, OnlyBlankSpacesFallBackToTheRoot) {
    DesktopSettings settings;
    settings.backup_root = "/Volumes/Backup/Photos";
    settings.backup_root_confirmed = true;
    settings.backup_spaces = {{.id = "a", .path = " "}};
    const auto normalized = normalize_desktop_settings(settings);
    // The root was confirmed, but only blank spaces came in: it is treated as a legacy root.
    ASSERT_EQ(normalized.backup_spaces.size(), 1u);
    EXPECT_EQ(normalized.backup_spaces[0].id, "legacy-16d6d5702390");

    // Without confirmation the same input gives no space, so dropping blank spaces cannot by
    // itself confirm a root.
    settings.backup_root_confirmed = false;
    const auto unconfirmed = normalize_desktop_settings(settings);
    EXPECT_TRUE(unconfirmed.backup_spaces.empty());
    EXPECT_FALSE(unconfirmed.backup_root_confirmed);
    EXPECT_EQ(unconfirmed.backup_root, "/Volumes/Backup/Photos");
}

// The rule is trimmed and lowercased, then matched against the known names; anything else becomes
// yyyy-mm. So " YYYY " gives yyyy, but "yyyy mm" falls back. The last case starts with a no-break
// space.
TEST(SettingsNormalization, ArchiveRules) {
    const struct {
        const char* given;
        const char* normalized;
    } cases[] = {
        {" YYYY ", "yyyy"}, {"Flat", "flat"},   {"YYYY-MM", "yyyy-mm"}, {"yyyy-mm", "yyyy-mm"},
        {"monthly", "yyyy-mm"}, {"", "yyyy-mm"}, {"yyyy mm", "yyyy-mm"}, {"\xC2\xA0" "flat\n", "flat"},
    };
    for (const auto& c : cases) {
        DesktopSettings settings;
        settings.archive_rule = c.given;
        EXPECT_EQ(normalize_desktop_settings(settings).archive_rule, c.normalized) << c.given;
    }
}

TEST(SettingsNormalization, FixedFieldsAreForcedAndChoicesKept) {
    ScratchFolder dir;
    // Each value here differs from its default, so a forced field and a kept one can be told
    // apart. The first seven are reset whatever the file says, and the last four are the user's
    // choices.
    auto read = read_text(dir, R"({
        "transfer_parallelism": 2, "retry_policy": "aggressive", "bandwidth_policy": "low",
        "keep_receiver_available_from_tray": false, "show_platform_permission_hints": false,
        "hide_kestrova_metadata": false, "diagnostics_retention_days": 30,
        "launch_at_login": false, "launch_at_login_configured": true,
        "start_receiver_on_open": false, "warn_before_sleep_interrupts": false})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->transfer_parallelism, 6);
    EXPECT_EQ(read->retry_policy, "balanced");
    EXPECT_EQ(read->bandwidth_policy, "auto");
    EXPECT_TRUE(read->keep_receiver_available_from_tray);
    EXPECT_TRUE(read->show_platform_permission_hints);
    EXPECT_TRUE(read->hide_kestrova_metadata);
    EXPECT_EQ(read->diagnostics_retention_days, 1u);
    EXPECT_FALSE(read->launch_at_login);
    EXPECT_TRUE(read->launch_at_login_configured);
    EXPECT_FALSE(read->start_receiver_on_open);
    EXPECT_FALSE(read->warn_before_sleep_interrupts);
}

// ---- reading ---------------------------------------------------------------------------------

TEST(SettingsReading, StrictReaderRefusesTheWholeFile) {
    ScratchFolder dir;
    // One bad value refuses the whole file instead of falling back for that field. In the first
    // case the repeated key opens at the 26th character, which is the reported column. A volume
    // identity needs exactly 16 numbers from 0 to 255, so 15 numbers fail on length and a final
    // 256 fails on range.
    const struct {
        const char* text;
        const char* fault;
    } cases[] = {
        {R"({"archive_rule": "yyyy", "archive_rule": "flat"})", "duplicate field `archive_rule` at line 1 column 26"},
        {R"({"transfer_parallelism": 256})", "expected u8"},
        {R"({"transfer_parallelism": -1})", "expected u8"},
        {R"({"diagnostics_retention_days": 1.5})", "expected u32"},
        {R"({"launch_at_login": 1})", "expected a boolean"},
        {R"({"backup_root": null})", "invalid type: null"},
        {R"({"backup_spaces": null})", "invalid type: null"},
        {R"({"backup_spaces": [{"volume_uuid": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]}]})", "invalid length 15"},
        {R"({"backup_spaces": [{"volume_uuid": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]}]})", "expected u8"},
        {R"({"backup_spaces": [{"id": "a", "id": "b"}]})", "duplicate field `id`"},
        {R"({"backup_spaces": ["/Volumes/Backup"]})", "expected struct BackupSpace"},
        {R"("settings")", "expected struct DesktopSettings"},
        {R"({} {})", "trailing characters"},
        {"", "line 1 column"},
        {"\n{\"backup_root\": ", "line 2 column"},
    };
    for (const auto& c : cases) {
        auto read = read_text(dir, c.text);
        // Stops at the first text that is accepted, because error() below needs a failed result.
        ASSERT_FALSE(read) << c.text;
        EXPECT_THAT(read.error(), StartsWith("unable to parse desktop settings: ")) << c.text;
        EXPECT_THAT(read.error(), HasSubstr(c.fault)) << c.text;
    }
}

TEST(SettingsReading, LenientWhereTheFormAllows) {
    ScratchFolder dir;
    // Unknown keys of any value are skipped, null reads as no volume, the array form fills the
    // missing trailing values.
    auto read = read_text(dir, R"({"future": {"a": [1, null]}, "backup_root_confirmed": true,
        "backup_spaces": [{"path": "/b", "volume_uuid": null, "extra": 1, "id": "x"},
                          ["y", "Y", "/c", [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]]]})");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->backup_spaces.size(), 2u);
    EXPECT_EQ(read->backup_spaces[0].id, "x");
    EXPECT_FALSE(read->backup_spaces[0].volume_uuid);
    EXPECT_EQ(read->backup_spaces[1].path, "/c");
    EXPECT_EQ(read->backup_spaces[1].volume_uuid,
              (backup_volume::VolumeUuid{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255}));
    // No root was given, so normalization took the path of the first space.
    EXPECT_EQ(read->backup_root, "/b");

    // The four values fill backup_root, backup_root_confirmed, backup_spaces and launch_at_login
    // in declaration order. The other eleven fields take their defaults.
    auto array = read_text(dir, R"(["/r", true, [], false])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_FALSE(array->launch_at_login);
    EXPECT_EQ(array->backup_spaces.size(), 1u);  // the confirmed root became a legacy space
    EXPECT_EQ(array->archive_rule, "yyyy-mm");

    // The record has 15 fields and this array has 16 values. Missing trailing values are filled
    // in, but extra ones are refused.
    auto too_long = read_text(dir, R"(["", false, [], true, false, true, true, true, true, 6,
        "balanced", "auto", "yyyy-mm", true, 1, "one too many"])");
    ASSERT_FALSE(too_long);
    EXPECT_THAT(too_long.error(), HasSubstr("expected struct DesktopSettings with 15 elements"));
}

TEST(SettingsReading, UnreadableFileIsAReadError) {
    ScratchFolder dir;
    fs::create_directories(dir / "folder-in-the-way");
    // Only a missing file gives defaults. A path that exists but cannot be read must be an error,
    // or real settings would seem to be reset.
    auto folder = read_desktop_settings_from_path(dir / "folder-in-the-way");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "unable to read desktop settings: Is a directory (os error 21)");

    // The byte 0xff occurs nowhere in valid UTF-8. The text is refused as a read error, before the
    // JSON parser reports on it.
    auto binary = read_text(dir, "{\"backup_root\": \"\xff\"}");
    ASSERT_FALSE(binary);
    EXPECT_EQ(binary.error(), "unable to read desktop settings: stream did not contain valid UTF-8");
}

TEST(SettingsReading, FallbackReaderLogsAndGivesDefaults) {
    ScratchFolder dir;
    HomeScope home;
    home.set(dir.path());
    // An empty file is not a missing one: it exists and fails to parse.
    write_file(settings_file_path(), "");

    auto command = desktop_settings();
    ASSERT_FALSE(command);
    EXPECT_THAT(command.error(), StartsWith("unable to parse desktop settings: "));

    ::testing::internal::CaptureStderr();
    // This reader has no error to return, so it prints the same message that the command gives and
    // goes on with the defaults.
    const auto settings = read_desktop_settings();
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings, DesktopSettings::defaults());
    EXPECT_EQ(console, fmt::format("[Kestrova Desktop] unable to read desktop settings: {}\n", command.error()));
    EXPECT_EQ(read_file(settings_file_path()), "");  // reading never writes
}

TEST(SettingsReading, CommandArgumentUsesTheSameRules) {
    // The nested braces build an array with one object, {"path": "/a"}. The unknown key is
    // skipped, as it is when reading a file.
    auto parsed = DesktopSettings::from_command(
        nlohmann::json{{"archive_rule", "Flat"}, {"backup_spaces", {{{"path", "/a"}}}}, {"unknown", 1}});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->archive_rule, "Flat");  // read as given; saving normalizes
    EXPECT_EQ(parsed->backup_spaces.at(0).path, "/a");

    auto wrong = DesktopSettings::from_command(nlohmann::json{{"transfer_parallelism", 256}});
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error(), HasSubstr("expected u8"));
    // A null argument is an error and does not stand for default settings.
    EXPECT_FALSE(DesktopSettings::from_command(nlohmann::json(nullptr)));
}

TEST(SettingsReading, CommandAnswersTheNormalizedFile) {
    ScratchFolder dir;
    HomeScope home;
    home.set(dir.path());
    write_file(settings_file_path(),
               R"({"backup_root": "/Volumes/Backup/Photos", "backup_root_confirmed": true, "transfer_parallelism": 3})");
    auto read = desktop_settings();
    ASSERT_TRUE(read) << read.error();
    const nlohmann::json value = desktop_settings_value(*read);
    // The file says 3, but the command answers with the normalized record, so a caller sees the
    // value that is in effect.
    EXPECT_EQ(value["transfer_parallelism"], 6);
    EXPECT_EQ(value["backup_spaces"][0]["id"], "legacy-16d6d5702390");
    EXPECT_FALSE(value["backup_spaces"][0].contains("volume_uuid"));  // left out, not null
    EXPECT_EQ(default_backup_root(), fs::path("/Volumes/Backup/Photos"));

    EXPECT_EQ(desktop_settings_task_failure("task cancelled"), "unable to read desktop settings: task cancelled");
}

// ---- writing ---------------------------------------------------------------------------------

DesktopSettings sample_settings() {
    DesktopSettings settings;
    settings.backup_root = "/media/alice/Drive/Fotos ä";
    settings.backup_root_confirmed = true;
    backup_volume::VolumeUuid uuid{};
    // Multiples of 17 make 16 distinct bytes from 0 to 255, since 15 * 17 = 255, so a swapped or
    // cut byte would show in the file.
    for (size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<uint8_t>(i * 17);
    settings.backup_spaces = {
        {.id = "space-1", .name = "Fotos ä", .path = "/media/alice/Drive/Fotos ä", .volume_uuid = uuid,
         .created_at = "17", .updated_at = "18"},
        {.id = "s2", .name = "B \"2\"", .path = "/b", .created_at = "1", .updated_at = "2"},
    };
    settings.launch_at_login_configured = true;
    return settings;
}

TEST(SettingsWriting, FileHoldsExactPrettyBytes) {
    ScratchFolder dir;
    HomeScope home;
    home.set(dir.path());
    ASSERT_TRUE(write_desktop_settings(sample_settings()));
    // The text is compared byte for byte: two-space indent, one identity number per line, ä kept
    // as UTF-8, quotes escaped and no newline at the end. The second space has no volume, so its
    // key is left out.
    EXPECT_EQ(read_file(settings_file_path()), R"({
  "backup_root": "/media/alice/Drive/Fotos ä",
  "backup_root_confirmed": true,
  "backup_spaces": [
    {
      "id": "space-1",
      "name": "Fotos ä",
      "path": "/media/alice/Drive/Fotos ä",
      "volume_uuid": [
        0,
        17,
        34,
        51,
        68,
        85,
        102,
        119,
        136,
        153,
        170,
        187,
        204,
        221,
        238,
        255
      ],
      "created_at": "17",
      "updated_at": "18"
    },
    {
      "id": "s2",
      "name": "B \"2\"",
      "path": "/b",
      "created_at": "1",
      "updated_at": "2"
    }
  ],
  "launch_at_login": true,
  "launch_at_login_configured": true,
  "start_receiver_on_open": true,
  "keep_receiver_available_from_tray": true,
  "warn_before_sleep_interrupts": true,
  "show_platform_permission_hints": true,
  "transfer_parallelism": 6,
  "retry_policy": "balanced",
  "bandwidth_policy": "auto",
  "archive_rule": "yyyy-mm",
  "hide_kestrova_metadata": true,
  "diagnostics_retention_days": 1
})");
    EXPECT_EQ(names_in(dir / "Pictures/Kestrova Library/settings"), std::vector<std::string>{"desktop-settings.json"});

    auto back = read_desktop_settings_from_path(settings_file_path());
    ASSERT_TRUE(back) << back.error();
    // The sample is already normalized: its root equals the path of its first space and is
    // confirmed. Reading therefore returns it unchanged.
    EXPECT_EQ(*back, sample_settings());

    // An empty list stays on one line as [], unlike a filled one.
    EXPECT_THAT(desktop_settings_file_text(DesktopSettings{}), HasSubstr("\n  \"backup_spaces\": [],\n"));
}

TEST(SettingsWriting, WritesTheRecordAsGiven) {
    ScratchFolder dir;
    // The folder "s" does not exist yet, so the writer has to create it.
    const auto path = dir / "s" / "desktop-settings.json";
    DesktopSettings raw;
    // Normalizing would turn these into 6 and yyyy-mm. The file is read back with the bare parser,
    // because the normal reader would hide the difference.
    raw.transfer_parallelism = 2;
    raw.archive_rule = "Monthly";
    ASSERT_TRUE(write_desktop_settings_to_path(raw, path));
    auto parsed = parse_desktop_settings(read_file(path));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, raw);  // no normalization on the way out
}

TEST(SettingsWriting, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    // Each case breaks one step of the write: open, write, sync or rename. An error of 0 on write
    // stands for a call that reports no errno but does not take the data, hence the whole buffer
    // message.
    const struct {
        sys::Op op;
        int error;
        const char* expected;
    } cases[] = {
        {sys::Op::open, EACCES, "unable to write desktop settings: Permission denied (os error 13)"},
        {sys::Op::write, ENOSPC, "unable to write desktop settings: No space left on device (os error 28)"},
        {sys::Op::write, 0, "unable to write desktop settings: failed to write whole buffer"},
        {sys::Op::sync, EIO, "unable to write desktop settings: Input/output error (os error 5)"},
        {sys::Op::rename, EXDEV, "unable to write desktop settings: Invalid cross-device link (os error 18)"},
    };
    for (const auto& c : cases) {
        ScratchFolder dir;
        const auto path = dir / "settings" / "desktop-settings.json";
        // This write must come before the fault is set, so that there is an old file to keep. The
        // failing write uses other settings, so a replaced file would differ from it.
        ASSERT_TRUE(write_desktop_settings_to_path(DesktopSettings{}, path));
        const std::string old = read_file(path);

        sys::FaultScope fault(c.op, 1, c.error);
        auto written = write_desktop_settings_to_path(sample_settings(), path);
        ASSERT_FALSE(written) << c.expected;
        EXPECT_EQ(written.error(), c.expected);
        // Shows that the failure came from the injected operation and that the writer still
        // performs that step.
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(read_file(path), old) << c.expected;
        // The settings file must be alone in its folder, so a temporary file is removed even when
        // the rename fails.
        EXPECT_EQ(names_in(dir / "settings"), std::vector<std::string>{"desktop-settings.json"}) << c.expected;
    }
}

TEST(SettingsWriting, UncreatableFolderWritesNothing) {
    ScratchFolder dir;
    // A regular file has the name of the needed folder, so creating the folder fails with EEXIST.
    // The file must not be replaced.
    write_file(dir / "settings", "a file in the way");
    auto blocked = write_desktop_settings_to_path(DesktopSettings{}, dir / "settings" / "desktop-settings.json");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "unable to create settings folder: File exists (os error 17)");

    sys::FaultScope refuse(sys::Op::mkdir, 1, EROFS);
    auto read_only = write_desktop_settings_to_path(DesktopSettings{}, dir / "new" / "desktop-settings.json");
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error(), "unable to create settings folder: Read-only file system (os error 30)");
    // The second attempt failed at mkdir, so no "new" folder may be left behind.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings"});
}

// ---- lookup ----------------------------------------------------------------------------------

class BackupSpaceLookupTest : public ::testing::Test {
protected:
    // This folder is not created, so the lookup that reads the settings file starts without one.
    void SetUp() override { home.set(scratch / "home"); }

    // Declared before home, so it is destroyed after it: HOME is restored while the scratch folder
    // object still exists.
    ScratchFolder scratch;
    HomeScope home;
};

TEST_F(BackupSpaceLookupTest, FirstSpaceWhoseStoredIdEqualsTheTrimmedArgument) {
    // Success becomes an empty string, so a lookup that wrongly finds something shows up as a
    // plain text difference.
    const auto error_of = [](const Result<BackupSpace>& result) { return result ? std::string() : result.error(); };
    const auto space_at = [](std::string_view id, std::string_view path) {
        return BackupSpace{.id = std::string(id), .name = "Family Photos", .path = std::string(path)};
    };
    EXPECT_EQ(error_of(backup_space_by_id("a")), "backup space is not configured") << "no settings file";
    DesktopSettings settings;
    // Only the argument is trimmed, not the stored ids. "  a " becomes "a", which does not equal "
    // a", so "/two" is found; "/three" has the same id but comes later.
    settings.backup_spaces = {space_at(" a", "/one"), space_at("a", "/two"), space_at("a", "/three")};
    EXPECT_EQ(backup_space_by_id(settings, "  a ").value().path, "/two");
    EXPECT_EQ(error_of(backup_space_by_id(settings, "b")), "backup space is not configured");
    EXPECT_EQ(error_of(backup_space_by_id(DesktopSettings{}, "a")), "backup space is not configured");
}

// ---- availability ----------------------------------------------------------------------------

TEST(SettingsAvailability, ConfiguredSpace) {
    ScratchFolder dir;
    write_file(dir / "file", "x");
    // True only for a refusal with exactly the expected message, so another kind of error does not
    // pass.
    const auto unavailable = [](const BackupSpace& space) {
        auto checked = require_available_backup_space(space);
        return !checked && checked.error() == UNAVAILABLE;
    };
    // Without a recorded volume it is enough that the path is an existing directory.
    EXPECT_TRUE(require_available_backup_space({.path = dir.path()}));
    EXPECT_TRUE(unavailable({.path = dir / "missing"}));
    EXPECT_TRUE(unavailable({.path = dir / "file"}));

    // Two levels are checked: the outer result says whether the query worked, and the inner value
    // is absent when the volume has no identity. Both must be unwrapped to reach the bytes.
    auto identity = backup_volume::volume_uuid(dir.path());
    ASSERT_TRUE(identity);
    backup_volume::VolumeUuid other{};
    other.fill(0xab);
    if (*identity) {
        EXPECT_TRUE(require_available_backup_space({.path = dir.path(), .volume_uuid = **identity}));
        other = **identity;
        // Flipping one bit of the last byte gives the closest different identity, so a comparison
        // that ignores the end would be noticed. Without a real identity, the 0xab filling is used
        // instead.
        other[15] ^= 1;
    }
    // Another volume, or one without identity, is not the recorded one.
    EXPECT_TRUE(unavailable({.path = dir.path(), .volume_uuid = other}));
}

TEST(SettingsAvailability, ConfiguredRoot) {
    ScratchFolder dir;
    HomeScope home;
    // The default root lies below this missing folder, so it cannot exist. The check still passes,
    // because a root that is not confirmed is not required to be there.
    home.set(dir / "no-such-home");
    DesktopSettings settings = DesktopSettings::defaults();
    EXPECT_TRUE(require_available_configured_root(settings));  // nothing configured yet

    settings.backup_root_confirmed = true;
    // The blanks must be trimmed before the folder is looked up, since no folder has the padded
    // name.
    settings.backup_root = " " + dir.path().native() + " ";
    EXPECT_TRUE(require_available_configured_root(settings));
    settings.backup_root = (dir / "missing").native();
    auto missing = require_available_configured_root(settings);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), UNAVAILABLE);

    // The first space decides, whatever the root or later spaces say.
    settings.backup_root = dir.path().native();
    // The confirmed root exists and so does the second space, yet the missing first space is
    // enough to fail the check.
    settings.backup_spaces = {{.path = (dir / "missing").native()}, {.path = dir.path().native()}};
    EXPECT_FALSE(require_available_configured_root(settings));
    // The same two spaces in the other order pass, so it is the position that counts and not
    // whether each space is present.
    std::swap(settings.backup_spaces[0], settings.backup_spaces[1]);
    EXPECT_TRUE(require_available_configured_root(settings));
}

}  // namespace
}  // namespace kestrova::settings
