/*
 * Checks which paths the desktop accepts as lying in a backup library, and how folders come to be
 * accepted. A path is resolved first and then matched against the default root and the roots
 * remembered in the receiver session. Configured spaces add no root beyond the default one, but
 * they can veto a path whose folder is not on its recorded volume. Roots enter the session
 * directly or from a receiver's summary, which has to pass a trust check. The tests redirect HOME
 * and write real settings, so they change state of the whole process and must restore it.
 */
#include "desktop/receivers/allowed_roots.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/desktop_settings.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::desktop {
namespace {

using settings::BackupSpace;
using settings::DesktopSettings;
using settings::normalize_desktop_settings;
using settings::write_desktop_settings;

namespace fs = std::filesystem;
using testing::ScratchFolder;

// Moves HOME into a scratch folder for each test, so that the default library root lies there and
// not in the real home folder.
class AllowedRootsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string at once, because the setenv below may invalidate the pointer that
        // getenv returned.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        // Resolved first because the scratch folder may itself be reached through a link, while
        // the expected roots are compared as canonical paths.
        home_ = fs::canonical(scratch.path()) / "home";
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        // A HOME that was not set is removed again, which is not the same as leaving it empty.
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    fs::path folder(const fs::path& relative) {
        const fs::path path = fs::canonical(scratch.path()) / relative;
        fs::create_directories(path);
        return path;
    }
    // The temporary stream is closed when its statement ends, so the content is written before the
    // path is returned.
    static fs::path file(const fs::path& path, const std::string& content = "data") {
        std::ofstream(path) << content;
        return path;
    }
    // Replaces the whole list of spaces, so a later call drops those of an earlier one. The first
    // space becomes the default root.
    static void configure(std::vector<BackupSpace> spaces) {
        DesktopSettings settings = DesktopSettings::defaults();
        settings.backup_spaces = std::move(spaces);
        ASSERT_TRUE(write_desktop_settings(normalize_desktop_settings(settings)));
    }
    static BackupSpace space(const fs::path& path, std::optional<backup_volume::VolumeUuid> uuid = std::nullopt) {
        BackupSpace s;
        s.path = path.string();
        s.volume_uuid = uuid;
        return s;
    }
    // Returns a copy taken under the lock. A poisoned session gives an empty list too, so clear
    // the poison before relying on the result.
    std::vector<fs::path> roots() {
        auto held = session.lock();
        return held ? (**held).allowed_roots : std::vector<fs::path>{};
    }

    ScratchFolder scratch;
    fs::path home_;
    ReceiverSession session;
    // Stays empty when HOME was not set, which tells TearDown to unset it.
    std::optional<std::string> saved_home_;
};

// Nothing is configured or remembered here, so the folder under Pictures in HOME is the only root
// that can match.
TEST_F(AllowedRootsTest, DefaultRootAdmitsWhatLiesInsideItCanonically) {
    const fs::path root = folder("home/Pictures/Kestrova Library");
    const fs::path photo = file(folder("home/Pictures/Kestrova Library/2024") / "a.jpg");
    const fs::path secret = file(folder("elsewhere") / "secret.txt");
    // Its path begins with the root's text, so a plain string prefix test would admit it. The
    // comparison has to go by whole path components.
    const fs::path sibling = file(folder("home/Pictures/Kestrova Library2") / "b.jpg");
    // A link from outside to a file inside is judged by its target, and the reverse.
    fs::create_symlink(photo, scratch / "link-in.jpg");
    fs::create_symlink(secret, root / "link-out.txt");

    EXPECT_EQ(matching_kestrova_backup_root(photo, session), root);
    EXPECT_EQ(matching_kestrova_backup_root(root, session), root);
    EXPECT_EQ(matching_kestrova_backup_root(root / "2024" / ".." / "2024" / "a.jpg", session), root);
    EXPECT_EQ(matching_kestrova_backup_root(scratch / "link-in.jpg", session), root);
    EXPECT_FALSE(is_allowed_kestrova_path(root / "link-out.txt", session));
    EXPECT_FALSE(is_allowed_kestrova_path(secret, session));
    EXPECT_FALSE(is_allowed_kestrova_path(sibling, session));
    // A file that does not exist is refused even though its name would lie inside the root.
    EXPECT_FALSE(is_allowed_kestrova_path(root / "missing.jpg", session));
    // The length of 12 keeps the null byte and what follows it in the string. A C call would stop
    // at that byte and see the existing folder 2024 inside the root, yet the path must be refused.
    EXPECT_FALSE(is_allowed_kestrova_path(fs::path(root.string() + std::string("/2024\0/../..", 12)), session));
    EXPECT_FALSE(is_allowed_kestrova_path("", session));
}

TEST_F(AllowedRootsTest, RememberedRootsAreKeptOnceAndAdmitPaths) {
    const fs::path other = folder("drive/Photos");
    const fs::path inside = file(other / "c.heic");
    fs::create_symlink(other, scratch / "photos-link");
    // Refused beforehand, which shows that the match at the end comes from the remembered root.
    EXPECT_FALSE(is_allowed_kestrova_path(inside, session));

    remember_allowed_backup_root(session, other);
    remember_allowed_backup_root(session, other);
    // The link and the path ending in a dot lead to the folder already held, and the missing
    // folder cannot be resolved, so one entry remains.
    remember_allowed_backup_root(session, scratch / "photos-link");
    remember_allowed_backup_root(session, other / "." );
    remember_allowed_backup_root(session, scratch / "no-such-folder");
    EXPECT_EQ(roots(), std::vector<fs::path>{other});
    EXPECT_EQ(matching_kestrova_backup_root(inside, session), other);
}

// Matching still works from the default root when the session lock is poisoned; only what the
// session holds drops out.
TEST_F(AllowedRootsTest, PoisonedSessionOnlyLosesTheRememberedRoots) {
    const fs::path root = folder("home/Pictures/Kestrova Library");
    const fs::path photo = file(root / "a.jpg");
    const fs::path other = folder("drive/Photos");
    const fs::path inside = file(other / "c.heic");
    remember_allowed_backup_root(session, other);
    session.poison();

    // Remembering under a poisoned lock does nothing and reports nothing; the list checked at the
    // end lacks this folder.
    remember_allowed_backup_root(session, folder("drive/More"));
    EXPECT_TRUE(is_allowed_kestrova_path(photo, session));
    EXPECT_FALSE(is_allowed_kestrova_path(inside, session));
    // The list itself survives the poison and counts again once the lock is cleared.
    session.mutex().clear_poison();
    EXPECT_EQ(roots(), std::vector<fs::path>{other});
}

TEST_F(AllowedRootsTest, ConfiguredSpacesOnlyVetoPathsOfUnavailableFolders) {
    const fs::path primary = folder("drive/Primary");
    const fs::path second = folder("drive/Second");
    const fs::path moved = folder("drive/Moved");
    const fs::path in_primary = file(primary / "a.jpg");
    const fs::path in_second = file(second / "b.jpg");
    const fs::path in_moved = file(moved / "c.jpg");
    // No volume has this identity, so the folder counts as being on another drive.
    const backup_volume::VolumeUuid foreign{0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    configure({space(primary), space(second), space(moved, foreign)});
    remember_allowed_backup_root(session, moved);

    // The first space is the default root; the second is configured and available but neither
    // default nor remembered; the third is remembered but no longer on its volume.
    EXPECT_EQ(matching_kestrova_backup_root(in_primary, session), primary);
    // Being configured and available does not admit a folder by itself.
    EXPECT_FALSE(is_allowed_kestrova_path(in_second, session));
    EXPECT_FALSE(is_allowed_kestrova_path(in_moved, session));
    EXPECT_FALSE(is_allowed_kestrova_path(moved, session));

    // The same file is admitted once its root is remembered, so the earlier refusal was for lack
    // of a root and not a veto.
    remember_allowed_backup_root(session, second);
    EXPECT_EQ(matching_kestrova_backup_root(in_second, session), second);

    // The veto also reaches the default root: the folder is unchanged, but its recorded identity
    // no longer fits.
    configure({space(primary, foreign)});
    EXPECT_FALSE(is_allowed_kestrova_path(in_primary, session));
}

// Case, blanks, dashes and underscores do not matter, and words may stand between, but the name
// has to begin with "kestrova" and go on to "library". An accented letter or a stray byte is not
// skipped over.
TEST_F(AllowedRootsTest, TrustedRootNames) {
    const struct {
        const char* name;
        bool trusted;
    } cases[] = {
        {"Kestrova Library", true},    {"kestrova-library-2", true},  {"KESTROVALIBRARY", true},
        {"Kestrova_Photo_Library", true}, {"My Kestrova Library", false}, {"Kestrova Photos", false},
        {"kestrova", false},           {"Kestrovä Library", false},   {"Kestrova Library\xff", false},
        {"library kestrova", false},
    };
    for (const auto& c : cases) {
        // The test creates none of these folders, so the verdict rests on the name.
        EXPECT_EQ(is_trusted_kestrova_backup_root(fs::path("/Volumes") / c.name), c.trusted) << c.name;
    }
}

TEST_F(AllowedRootsTest, SummaryRootsAreRememberedOnlyWhenTrusted) {
    const fs::path named = folder("drive/Kestrova Library");
    const fs::path with_index_folder = folder("other/Kestrova Library");
    // A folder with the index file's name does not count as an index.
    fs::create_directories(with_index_folder / LEGACY_KESTROVA_INDEX_FILE);
    const fs::path untrusted_name = folder("drive/Photos");
    file(untrusted_name / LEGACY_KESTROVA_INDEX_FILE);

    remember_backup_root_from_summary(session, {{"backup_root", named.string()}});
    remember_backup_root_from_summary(session, {{"backup_root", with_index_folder.string()}});
    remember_backup_root_from_summary(session, {{"backup_root", untrusted_name.string()}});
    // Each of the three lacks one condition: no index, an index that is a folder, or an unsuitable
    // name.
    EXPECT_TRUE(roots().empty());

    file(named / LEGACY_KESTROVA_INDEX_FILE);
    // With the index file in place the same folder is accepted, and blanks around the path are
    // trimmed.
    remember_backup_root_from_summary(session, {{"backup_root", "  " + named.string() + "\t"}});
    remember_backup_root_from_summary(session, {{"backup_root", (named / ".").string()}});
    EXPECT_EQ(roots(), std::vector<fs::path>{named});

    // The default root is trusted whatever its name; blanks and other types are ignored.
    const fs::path plain = folder("drive/Backups");
    configure({space(plain)});
    remember_backup_root_from_summary(session, {{"backup_root", "   "}});
    remember_backup_root_from_summary(session, {{"backup_root", 7}});
    // The path inside the array would be accepted as the default root, so it is the missing object
    // key that makes the summary useless.
    remember_backup_root_from_summary(session, nlohmann::json::array({plain.string()}));
    EXPECT_EQ(roots(), std::vector<fs::path>{named});
    remember_backup_root_from_summary(session, {{"backup_root", plain.string()}});
    // Roots are kept in the order they were remembered.
    EXPECT_EQ(roots(), (std::vector<fs::path>{named, plain}));
}

}  // namespace
}  // namespace kestrova::desktop
