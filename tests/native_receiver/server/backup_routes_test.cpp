/*
 * Exercises the handlers that let a phone create a backup space beside the current one, and list
 * or create folders inside a directory it was granted. Handlers are called directly on a core
 * loaded from scratch folders, and a last test sends requests through the route table to check the
 * wiring. The space tests also read the desktop settings, which are found through HOME, so HOME
 * must point to a scratch folder before settings are written or a core is loaded. Each refusal is
 * checked together with what must stay unchanged: folders, settings, pairing state or recorded
 * creations.
 */
#include "native_receiver/server/backup_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "common/identifiers.hpp"
#include "common/receiver_time.hpp"
#include "native_receiver/folders/managed_directories.hpp"
#include "settings/desktop_settings.hpp"
#include "native_receiver/core/core_fixtures.hpp"
#include "native_receiver/core/directory_access.hpp"
#include "native_receiver/pairing/pairing_credentials.hpp"
#include "native_receiver/server/backup_directory_routes.hpp"
#include "native_receiver/server/backup_space_routes.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::ScratchFolder;
using testing::load_core;

// Points HOME (and so the settings file) into a scratch folder for one test.
class HomeScope {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid afterwards. HOME belongs to the whole process, so tests using this
    // class must not run on parallel threads.
    explicit HomeScope(const fs::path& home) {
        if (const char* saved = std::getenv("HOME")) saved_ = saved;
        ::setenv("HOME", home.c_str(), 1);
    }
    // Puts the variable back as it was: a HOME that was not set is removed again and not left as
    // an empty text.
    ~HomeScope() {
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    // A copy would restore HOME a second time, possibly in the middle of another test.
    HomeScope(const HomeScope&) = delete;
    HomeScope& operator=(const HomeScope&) = delete;

private:
    // Empty means that HOME was not set, which differs from HOME being set to an empty text.
    std::optional<std::string> saved_;
};

// Compares the status, the message and the optional machine-readable code. Passing nullopt for
// `code` demands that the answer carries no code at all; it does not skip the check.
void expect_error(const HttpResult<nlohmann::json>& answer, std::uint16_t status, std::string_view message,
                  std::optional<std::string_view> code) {
    // The streamed dump is evaluated only when the assertion fails, which is when the answer does
    // hold a value. A failure leaves this helper but not the calling test.
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error().status, status);
    EXPECT_EQ(answer.error().message, message);
    EXPECT_EQ(answer.error().error_code, code ? std::optional<std::string>(*code) : std::nullopt);
}

// Repeats the bytes of `piece` as they are, so the length in bytes is the piece's own length times
// the count.
std::string utf8_repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// ---- backup spaces created from the phone ----

// A backup space "Main" inside a scratch "Drive" folder, configured in the desktop settings of
// a scratch HOME, with the pairing invitation open.
class BackupSpaceFromPhone : public ::testing::Test {
protected:
    // The folder and the settings entry for "Main" come before load(), so the core is opened on a
    // space that is already configured. A fatal failure inside load() also keeps the test body
    // from running.
    void SetUp() override {
        fs::create_directories(main_root());
        configure_spaces({main_root()});
        load();
    }

    void load() {
        // Drops an earlier core first, so two cores are not open on the same folder at once.
        core.reset();
        auto loaded = load_core(main_root(), "Studio Mac", "Main");
        ASSERT_TRUE(loaded) << loaded.error();
        core.emplace(std::move(*loaded));
        // Creating a space is refused with 404 while no invitation is open, so without this step
        // the tests would not get as far as the code check.
        ASSERT_TRUE(pairing::set_pairing_invitation(*core, true));
        ASSERT_TRUE(pairing::has_pairing_invitation(*core));
    }

    // Builds a fresh settings object, so the given paths become the whole list and do not add to
    // the earlier one. The entries have just a path; normalizing runs before the write, as the
    // reader later compares against what was stored.
    void configure_spaces(const std::vector<fs::path>& paths) {
        settings::DesktopSettings settings;
        for (const auto& path : paths) settings.backup_spaces.push_back(settings::BackupSpace{.path = path.string()});
        ASSERT_TRUE(settings::write_desktop_settings(settings::normalize_desktop_settings(std::move(settings))));
    }

    // New spaces are expected here, beside "Main", because the handler puts them in the parent
    // folder of the current space.
    fs::path drive() const { return scratch / "Drive"; }
    fs::path main_root() const { return drive() / "Main"; }

    HttpResult<nlohmann::json> create(const nlohmann::json& body) { return create_backup_space_from_ios(*core, body); }
    // Takes the pairing code from the core at the time of the call, so it still fits after the
    // code has been replaced.
    HttpResult<nlohmann::json> create_named(std::string_view name) {
        return create({{"name", name}, {"pairing_code", core->pairing_code}});
    }

    // Reads the file from disk, so the tests see what was really stored. The member has the same
    // name as the settings namespace; that works because a name before `::` is looked up among
    // namespaces and types, not functions.
    settings::DesktopSettings settings() {
        auto read = settings::read_desktop_settings_from_path(settings::settings_file_path());
        EXPECT_TRUE(read) << read.error();
        return read ? *read : settings::DesktopSettings{};
    }

    ScratchFolder scratch;
    ScratchFolder home;
    // Must be declared after `home`, whose path it uses. It is then destroyed before `home`, so
    // HOME is restored before the scratch folder object goes away.
    HomeScope home_scope{home.path()};
    std::optional<NativeReceiverCore> core;
};

TEST_F(BackupSpaceFromPhone, CreatesTheFolderBesideTheSpaceAndAppendsItToTheSettings) {
    // Copied, so that it can be compared at the end with the code the core then holds.
    const std::string code = core->pairing_code;
    // White space around both the name and the code is expected to be dropped.
    auto answer = create({{"name", "  Holiday 2025 \t"}, {"pairing_code", " " + code + " "}});
    ASSERT_TRUE(answer) << answer.error().message;

    // The answer holds the resolved path, which differs from the scratch path when a symbolic link
    // lies on the way to it.
    const fs::path folder = fs::canonical(drive()) / "Holiday 2025";
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(answer->at("name"), "Holiday 2025");
    EXPECT_EQ(answer->at("path"), folder.string());
    EXPECT_EQ(answer->at("status"), "created");
    const std::string id = answer->at("space_id");
    EXPECT_EQ(id.size(), 22u);
    EXPECT_TRUE(id.starts_with("space-"));
    // The search starts at 6, just behind "space-", so the remaining 16 of the 22 characters must
    // be lower-case hex digits.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);

    const auto spaces = settings().backup_spaces;
    ASSERT_EQ(spaces.size(), 2u);
    EXPECT_EQ(spaces[0].path, main_root().string());  // the earlier space stays first
    EXPECT_EQ(spaces[1].id, id);
    EXPECT_EQ(spaces[1].name, "Holiday 2025");
    EXPECT_EQ(spaces[1].path, folder.string());
    // The new folder lies on the same drive as the current space, so it takes over that space's
    // volume id.
    EXPECT_EQ(spaces[1].volume_uuid, core->backup_volume_uuid);
    EXPECT_EQ(spaces[1].created_at.size(), 20u);  // YYYY-MM-DDTHH:MM:SSZ
    EXPECT_EQ(spaces[1].updated_at, spaces[1].created_at);

    // A success leaves the pairing state as it was.
    EXPECT_EQ(core->pairing_code, code);
    EXPECT_TRUE(pairing::has_pairing_invitation(*core));

    // The same name again is refused, whether the folder or only the settings entry remains.
    expect_error(create_named("Holiday 2025"), 409, "backup space already exists", "backup_space_exists");
    // std::filesystem::remove throws for a folder that has entries, so this step also shows that
    // the new space was created empty.
    fs::remove(folder);
    expect_error(create_named("Holiday 2025"), 409, "backup space already exists", "backup_space_exists");
    // The refusal comes before any folder is made; the folder removed above has not come back.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(settings().backup_spaces.size(), 2u);
}

TEST_F(BackupSpaceFromPhone, AnyEntryAtThePathIsAlreadyASpace) {
    std::ofstream(drive() / "Notes").put('x');
    // The target of this link does not exist. fs::exists follows links and would report nothing
    // there, so the handler has to look at the entry itself to refuse the name.
    fs::create_symlink(drive() / "nowhere", drive() / "Dangling");
    for (const char* name : {"Notes", "Dangling"}) {
        SCOPED_TRACE(name);
        expect_error(create_named(name), 409, "backup space already exists", "backup_space_exists");
    }
    EXPECT_EQ(settings().backup_spaces.size(), 1u);
}

TEST_F(BackupSpaceFromPhone, TheCodeIsCheckedBeforeTheName) {
    // Both members are bad here. Getting 401 and not 400 shows that the code is judged first, so a
    // caller without it learns nothing about which names are accepted.
    expect_error(create({{"name", "../x"}, {"pairing_code", "000000x"}}), 401, "pairing code is invalid",
                 "pairing_code_invalid");
    // The code is right and the name is missing, so this request gets past the code check and
    // fails on the name.
    expect_error(create({{"pairing_code", core->pairing_code}}), 400, "invalid backup space name",
                 "invalid_space_name");
    // Members of another type read as empty texts, a body that is no object as two of them.
    expect_error(create({{"name", 7}, {"pairing_code", 123456}}), 401, "pairing code is invalid",
                 "pairing_code_invalid");
    expect_error(create(nlohmann::json::array({"Trips", core->pairing_code})), 401, "pairing code is invalid",
                 "pairing_code_invalid");
    // Three of the four requests had a wrong code. The second one had the right code and a bad
    // name; it neither counted as a failure nor cleared the count, or 2 would stand here.
    EXPECT_EQ(core->pairing_failure_count, 3);
    // These calls pass no source address, and their failures go to the shared count alone.
    EXPECT_TRUE(core->pairing_failures_by_source.empty());
    EXPECT_EQ(settings().backup_spaces.size(), 1u);
}

TEST_F(BackupSpaceFromPhone, TheTwelfthWrongCodeReplacesTheCodeAndLocksPairing) {
    const std::string code = core->pairing_code;
    // The real code is not known in advance, so a second candidate is kept for the case that it
    // happens to be the first.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    // Eleven wrong codes must leave both the code and the lock untouched; the twelfth, sent after
    // the loop, changes both at once.
    for (int attempt = 1; attempt <= 11; ++attempt) {
        expect_error(create({{"name", "Trips"}, {"pairing_code", wrong}}), 401, "pairing code is invalid",
                     "pairing_code_invalid");
    }
    EXPECT_FALSE(core->pairing_locked);
    EXPECT_EQ(core->pairing_code, code);
    expect_error(create({{"name", "Trips"}, {"pairing_code", wrong}}), 401, "pairing code is invalid",
                 "pairing_code_invalid");
    EXPECT_TRUE(core->pairing_locked);
    // Replacing the code means that guesses already made against the old one are worth nothing.
    EXPECT_NE(core->pairing_code, code);

    // Locked: even the new code is refused.
    expect_error(create({{"name", "Trips"}, {"pairing_code", core->pairing_code}}), 429, "too many pairing attempts",
                 "pairing_rate_limited");
    EXPECT_FALSE(fs::exists(drive() / "Trips"));
}

TEST_F(BackupSpaceFromPhone, NeedsAnOpenInvitationWithoutAPairedPhone) {
    ASSERT_TRUE(pairing::set_pairing_invitation(*core, false));
    expect_error(create_named("Trips"), 404, "no active pairing invitation", std::nullopt);

    ASSERT_TRUE(pairing::set_pairing_invitation(*core, true));
    // The invitation is open again at this point, yet a single paired phone is enough for it not
    // to count as active.
    core->devices.emplace("phone-1", testing::device("phone-1"));
    expect_error(create_named("Trips"), 404, "no active pairing invitation", std::nullopt);
    // Neither refusal got as far as comparing a code, so neither counts as a wrong attempt.
    EXPECT_EQ(core->pairing_failure_count, 0);
    EXPECT_FALSE(fs::exists(drive() / "Trips"));
}

TEST_F(BackupSpaceFromPhone, AnExpiredCodeIsRenewedBeforeTheCheck) {
    const std::string old_code = core->pairing_code;
    // The code ran out long ago while the invitation has another 60 seconds. Were the invitation
    // out of time as well, the answer would be 404 and the renewal would not be seen.
    core->pairing_code_expires_at = 1;
    core->pairing_invitation_expires_at = now_secs() + 60;
    // The old code was right until the request came in. It is compared with the renewed one and
    // refused.
    expect_error(create({{"name", "Trips"}, {"pairing_code", old_code}}), 401, "pairing code is invalid",
                 "pairing_code_invalid");
    EXPECT_NE(core->pairing_code, old_code);
    EXPECT_GT(core->pairing_code_expires_at, now_secs());
}

TEST_F(BackupSpaceFromPhone, NoParentInsideAnotherConfiguredSpace) {
    // The current space lies directly inside the configured space "Drive".
    configure_spaces({main_root(), drive()});
    // The core is not loaded again after the settings change, so the handler must read the
    // configured spaces when the request comes in. The usual parent "Drive" is now a space itself,
    // which leaves no place outside the existing ones.
    expect_error(create_named("Trips"), 500, "no available parent directory outside the existing backup spaces",
                 "backup_space_create_failed");
    EXPECT_FALSE(fs::exists(drive() / "Trips"));
}

TEST_F(BackupSpaceFromPhone, SettingsFailuresLeaveNoFolder) {
    // The lock belongs to the whole process, so the mark is cleared straight after the call;
    // otherwise the next request would fail here and not at the unreadable file.
    settings::DESKTOP_SETTINGS_WRITE_LOCK.poison();
    auto poisoned = create_named("Trips");
    settings::DESKTOP_SETTINGS_WRITE_LOCK.clear_poison();
    expect_error(poisoned, 500, "desktop settings write lock failed", "backup_space_persist_failed");

    // The temporary stream is destroyed at the end of the statement, which flushes the text to
    // disk before the next request reads it.
    std::ofstream(settings::settings_file_path(), std::ios::trunc) << "{ not json";
    auto unreadable = create_named("Trips");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().status, 500);
    // Just the start of the message is compared, since the rest comes from the parser.
    EXPECT_TRUE(unreadable.error().message.starts_with("unable to parse desktop settings: ")) << unreadable.error().message;
    EXPECT_EQ(unreadable.error().error_code, "backup_space_persist_failed");
    EXPECT_FALSE(fs::exists(drive() / "Trips"));
}

TEST_F(BackupSpaceFromPhone, AnUnwrittenSettingsFileTakesTheNewFolderAway) {
    const auto before = settings();
    // Declared outside the block so that the answer outlives the injected fault, which has to end
    // before the checks below use the file system.
    HttpResult<nlohmann::json> answer;
    {
        // Makes a rename fail with EIO while the request runs, which the handler reports as
        // settings that could not be persisted.
        sys::FaultScope fail_rename(sys::Op::rename, 1, EIO);
        answer = create_named("Trips");
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, 500);
    EXPECT_TRUE(answer.error().message.starts_with("unable to persist backup space: ")) << answer.error().message;
    EXPECT_EQ(answer.error().error_code, "backup_space_persist_failed");
    EXPECT_FALSE(fs::exists(drive() / "Trips"));
    // The settings still read as they did before, so the failed write has not damaged the stored
    // file.
    EXPECT_EQ(settings(), before);
}

TEST(BackupSpaceName, PhoneChosenNames) {
    // The limit of 80 counts characters and not bytes: this text has 160 bytes and is accepted,
    // and one more character is refused.
    const std::string eighty = utf8_repeat("\xc3\xa9", 80);  // 80 two-byte characters
    struct Case {
        std::string name;
        // Holds the trimmed name, or nothing when the name must be refused.
        std::optional<std::string> accepted;
    };
    // Trimming covers Unicode white space, as U+3000 shows, and comes before the other checks.
    // Just "." and ".." are refused as dot names; "..." is an ordinary one. The NUL case needs an
    // explicit length, because a string built from a bare literal stops at the NUL. Literals such
    // as "a\x7f" "b" are split because a hex escape would otherwise take in the "b" as another
    // digit.
    const Case cases[] = {
        {"Trips", "Trips"},
        {" \u3000Trips 2025\n", "Trips 2025"},
        {eighty, eighty},
        {eighty + "\xc3\xa9", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"...", "..."},
        {"a/b", std::nullopt},
        {"a\\b", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        // Control characters inside the name (the ends are trimmed as white space).
        {"a\tb", std::nullopt},
        {"a\x1b[31mb", std::nullopt},
        {"a\x7f" "b", std::nullopt},
        {"a\xc2\x85" "b", std::nullopt},  // U+0085 inside, not at an end
        {"a\xc2\x9b" "b", std::nullopt},  // C1 CSI
    };
    for (const auto& [name, accepted] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(valid_backup_space_name(name), accepted);
    }
}

// ---- backup-directory routes ----

constexpr std::string_view REQUEST_ID = "0b2c5d1e-7f3a-4b6c-8d9e-0f1a2b3c4d5e";

// A backup folder with a paired phone (phone-1) granted its folder "Photos", a second phone
// without a grant and the desktop session.
class BackupDirectoryRoutes : public ::testing::Test {
protected:
    // The phones are written to the stored document before the core is loaded, so they come in by
    // the normal way of loading. The desktop session is added in memory afterwards, and the grant
    // is stored last because it needs phone-1 to exist and "Photos" to be on disk.
    void SetUp() override {
        fs::create_directories(scratch / "Photos" / "2024");
        fs::create_directories(scratch / "Photos" / "Album");
        auto document = testing::phone_document();
        document.devices.emplace("phone-2", testing::device("phone-2"));
        document.token_hashes.emplace("hash-2", "phone-2");
        testing::store_document(scratch.path(), document);
        auto loaded = load_core(scratch.path());
        ASSERT_TRUE(loaded) << loaded.error();
        core.emplace(std::move(*loaded));
        core->devices.emplace("desktop-ui", testing::device("desktop-ui"));
        auto grant = folders::new_directory_grant(scratch.path(), scratch / "Photos");
        ASSERT_TRUE(grant);
        ASSERT_TRUE(core->store_directory_grant("phone-1", *grant));
    }

    // An empty parent list stands for the granted folder itself, so a folder created with this
    // body appears directly in "Photos".
    static std::string create_body(std::string_view name, std::string_view request_id = REQUEST_ID) {
        return nlohmann::json{{"parent", nlohmann::json::array()}, {"name", name}, {"request_id", request_id}}.dump();
    }

    // Lists every entry of "Photos", files included, so leftovers from a creation would show up as
    // extra names. The sort is needed because directory_iterator gives no fixed order.
    std::vector<std::string> visible_folders() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(scratch / "Photos")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    ScratchFolder scratch;
    std::optional<NativeReceiverCore> core;
};

TEST_F(BackupDirectoryRoutes, WithoutAGrantBothRoutesRefuseBeforeReadingTheBody) {
    // 5000 bytes is above the 4096 allowed for these routes, and the text is not JSON either. A
    // handler that looked at the body first would answer 413 or 400 here.
    const std::string oversized(5000, 'x');
    // Ids are compared exactly: " phone-1" with a leading blank does not find the grant of
    // phone-1. The desktop session has no grant of its own and is refused as well.
    for (const char* device : {"phone-2", "desktop-ui", " desktop-ui", "unknown", " phone-1"}) {
        SCOPED_TRACE(device);
        for (const std::string& body : {oversized, std::string(R"({"parent": []})")}) {
            expect_error(list_backup_directories(*core, body, device), 403, "Backup directory access is unavailable",
                         std::nullopt);
            expect_error(create_backup_directory(*core, body, device), 403, "Backup directory access is unavailable",
                         std::nullopt);
        }
    }
}

TEST_F(BackupDirectoryRoutes, AGrantForAnotherFolderIsRefused) {
    // The granted folder replaced by another of the same name.
    fs::rename(scratch / "Photos", scratch / "Old");
    // The path is the same as before but the directory is a new one, so a grant that relied on the
    // name alone would still be honoured.
    fs::create_directories(scratch / "Photos");
    expect_error(list_backup_directories(*core, R"({"parent": []})", "phone-1"), 403,
                 "Backup directory access is unavailable", std::nullopt);
    EXPECT_FALSE(directory_grant(*core, "phone-1"));
}

TEST_F(BackupDirectoryRoutes, ListsTheGrantedFolderAndRefusesBadBodies) {
    auto listed = list_backup_directories(*core, R"({"parent": []})", "phone-1");
    ASSERT_TRUE(listed) << listed.error().message;
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro's arguments at the commas.
    EXPECT_EQ(*listed, (nlohmann::json{{"directories", {"2024", "Album"}}}));

    // Spaces alone are not valid JSON, so 413 in place of 400 shows that the size is checked
    // before the text is parsed.
    expect_error(list_backup_directories(*core, std::string(5000, ' '), "phone-1"), 413,
                 "Backup directory request is too large", std::nullopt);
    expect_error(list_backup_directories(*core, R"({"parent": "2024"})", "phone-1"), 400,
                 "Invalid backup directory request", std::nullopt);
    // The body has the right shape, but 13 levels are too deep, so the message is the one for a
    // bad path and not the one for a bad request.
    nlohmann::json deep{{"parent", std::vector<std::string>(13, "a")}};
    expect_error(list_backup_directories(*core, deep.dump(), "phone-1"), 400, "Invalid backup directory name or path",
                 std::nullopt);
}

TEST_F(BackupDirectoryRoutes, ARepeatedCreateAnswersTheSameFolderOnce) {
    // Both rounds send the same name and request id, as a phone would when it repeats a request
    // whose answer was lost. The second must succeed too, and without making anything new.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto created = create_backup_directory(*core, create_body("Trips"), "phone-1");
        ASSERT_TRUE(created) << created.error().message;
        EXPECT_EQ(*created, (nlohmann::json{{"name", "Trips"}}));
    }
    EXPECT_EQ(visible_folders(), (std::vector<std::string>{"2024", "Album", "Trips"}));
    // The creation is kept with the grant, in memory and in the store.
    EXPECT_EQ(core->devices.at("phone-1").directory_grant->creations.size(), 1u);
    // Reads the document back from disk, since a creation kept in memory alone would be forgotten
    // at the next load and the repeat would no longer be recognized.
    auto stored = read_native_receiver_persist(testing::stored_document(scratch.path()));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->devices.at("phone-1").directory_grant->creations.size(), 1u);

    // A request id stays bound to its first name: the same id with "Other" is a conflict, not a
    // repeat.
    expect_error(create_backup_directory(*core, create_body("Other"), "phone-1"), 409,
                 "The backup directory name or request is already in use", std::nullopt);
    // The same id in capitals is refused as malformed and not treated as equal, so one id cannot
    // appear in two spellings.
    std::string upper(REQUEST_ID);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    expect_error(create_backup_directory(*core, create_body("Other", upper), "phone-1"), 400,
                 "Invalid backup directory name or path", std::nullopt);
    // Without a request id the body does not have the required shape, which gives a different
    // message from a malformed id.
    expect_error(create_backup_directory(*core, R"({"parent": [], "name": "x"})", "phone-1"), 400,
                 "Invalid backup directory request", std::nullopt);
    EXPECT_EQ(visible_folders(), (std::vector<std::string>{"2024", "Album", "Trips"}));
}

TEST_F(BackupDirectoryRoutes, InstalledRoutesAnswerThroughTheRouteTable) {
    const RouteTable table = backup_routes();
    const std::string token = "ks2-phonephonephonephonephonephonephonephonepho";
    // The core looks tokens up by their hash, so the test enters the hash and sends the token
    // itself in the header.
    core->token_hashes.emplace(token_hash(token), "phone-1");
    const SharedCore shared = share_core(std::move(*core));
    // An optional still counts as filled after its value has been moved out. Resetting it keeps
    // later lines from using the emptied core.
    core.reset();
    const auto route = [&](std::string target, std::string body, bool with_token) {
        std::map<std::string, std::string> headers;
        if (with_token) headers.emplace("authorization", "Bearer " + token);
        // The request passes the table's matching and token check before it reaches a handler,
        // which the tests above skip by calling the handlers directly.
        return route_request_from_source(HttpRequest{"POST", std::move(target), std::move(headers), std::move(body)},
                                         shared, "192.0.2.7:52114", table);
    };
    const auto body_of = [](const HttpResponse& response) {
        return nlohmann::json::parse(std::get<HttpResponseBody::Bytes>(response.body.value).data);
    };

    auto created = route("/api/v1/backup-directories/create", create_body("Trips"), true);
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(body_of(created), (nlohmann::json{{"name", "Trips"}}));
    auto listed = route("/api/v1/backup-directories/list", R"({"parent": []})", true);
    EXPECT_EQ(listed.status, 200);
    // "Trips" is in the list because the request before it created the folder, so the order of
    // these two calls matters.
    EXPECT_EQ(body_of(listed).at("directories"), (nlohmann::json{"2024", "Album", "Trips"}));
    // No invitation is open on a freshly loaded receiver.
    auto space = route("/api/v1/backup-spaces/create", R"({"name": "Trips", "pairing_code": "123456"})", false);
    // Sent without a token, the request is still not answered with 401: this route asks for the
    // pairing code and not for a token. The 404 comes from the handler, as the message shows, and
    // not from an unmatched path.
    EXPECT_EQ(space.status, 404);
    EXPECT_EQ(body_of(space).at("error"), "no active pairing invitation");
}

}  // namespace
}  // namespace kestrova::native_receiver
