/*
 * Runs desktop_status against a private HOME folder and checks what the front end is given and
 * what is left in the status cache file. Each test sets up some mix of three inputs: a confirmed
 * backup root in the settings, the receiver address and token held in the shared session, and the
 * cache file. It then asks for the status. Scripted loopback servers play the receiver, and the
 * last test uses a real one. An answer from the receiver needs a confirmed root and a token first,
 * then a health reply, then a library summary, and on success it rewrites the cache.
 */
#include "desktop/status/desktop_status.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fault_injection.hpp"
#include "desktop/receivers/receiver_control_urls.hpp"
#include "desktop/receivers/test_receiver.hpp"
#include "settings/desktop_settings.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scratch_folder.hpp"
#include "support/scratch_home.hpp"

namespace kestrova::desktop {
namespace {

using settings::BackupSpace;
using settings::DesktopSettings;
using settings::normalize_desktop_settings;
using settings::write_desktop_settings;

namespace fs = std::filesystem;
using testing::http_reply;
using testing::LoopbackHttpServer;
using testing::ScratchFolder;

// The service value ends up in the state text: a healthy reply reads as "ok:
// kestrova-native-receiver".
const std::string HEALTH = R"({"status":"ok","service":"kestrova-native-receiver"})";

// HOME is process-wide, so the fixture swaps it before each test and puts it back afterwards;
// tests sharing this process must not run in parallel threads.
class DesktopStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because the later setenv may invalidate the pointer from getenv.
        // The optional stays empty when HOME was unset, which TearDown needs to know.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        // Resolved through symbolic links, so that paths built from it compare equal as text with
        // paths the code under test has resolved.
        home_ = fs::canonical(scratch.path()) / "home";
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        // An unset HOME is restored as unset, not as an empty string, since the two can be read
        // differently.
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    // Confirms a backup root, which makes the status ask the receiver.
    fs::path confirm_root() {
        // Canonical for the same reason as home_: tests compare this root as a string with the one
        // in the status.
        const fs::path root = fs::canonical(scratch.path()) / "Backups";
        fs::create_directories(root);
        DesktopSettings settings = DesktopSettings::defaults();
        BackupSpace space;
        space.path = root.string();
        settings.backup_spaces = {space};
        // EXPECT, not ASSERT, because ASSERT returns without a value and this function must return
        // the path.
        EXPECT_TRUE(write_desktop_settings(normalize_desktop_settings(settings)));
        return root;
    }
    // The guard lives only inside this helper, so the session is unlocked again before
    // desktop_status takes it. Passing nullopt clears a field, which is how tests describe a
    // desktop with no token or no known address.
    void hold_session(std::optional<std::string> base_url, std::optional<std::string> token) {
        auto held = session.lock();
        // A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_TRUE(held);
        (**held).base_url = std::move(base_url);
        (**held).token = std::move(token);
    }
    static void write_cache_text(const std::string& text) {
        fs::create_directories(status_cache_file_path().parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next read. Opening truncates, so nothing of an earlier, longer text remains.
        std::ofstream(status_cache_file_path(), std::ios::binary) << text;
    }
    // Returns the raw bytes instead of parsing them, so tests can show that a file was left
    // untouched or never written.
    static std::optional<std::string> cache_text() {
        std::ifstream in(status_cache_file_path(), std::ios::binary);
        // An absent file gives nullopt, which stays distinct from an empty file giving an empty
        // string.
        if (!in) return std::nullopt;
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Declared first and so destroyed last, after TearDown has pointed HOME away from the folder.
    ScratchFolder scratch;
    fs::path home_;
    ReceiverSession session;
    std::optional<std::string> saved_home_;
};

// Every value that can differ from a live default does, for example 12 resources against 0, so a
// status filled from the cache cannot be mistaken for a live one. The state is a healthy one, to
// show when it is replaced.
const char* const CACHE_OBJECT = R"({
  "desktop_name": "Kestrova Desktop",
  "backup_root": "/media/drive/Backups",
  "receiver_state": "ok: kestrova-native-receiver",
  "receiver_url": "https://192.168.1.4:8766",
  "verified_resources": 12,
  "verified_bytes": 3400,
  "paired_devices": 2,
  "last_upload_at": "2025-01-02T03:04:05Z",
  "cached_at": "1735787045"
})";

// The address, the token and the cache are all present, yet without a confirmed root none of them
// may show in the answer.
TEST_F(DesktopStatusTest, UnconfirmedRootAnswersWithoutSessionCacheOrNetwork) {
    LoopbackHttpServer receiver({http_reply(200, HEALTH)});
    hold_session(receiver.base_url(), "token-1");
    write_cache_text(CACHE_OBJECT);

    const DesktopStatus status = desktop_status(session);
    // Members not named here take their defaults, so the comparison also covers the zero counts,
    // the absent times and the "live" cache state.
    EXPECT_EQ(status, (DesktopStatus{
                          .backup_root = (home_ / "Pictures" / "Kestrova Library").string(),
                          .receiver_state = "Choose backup directory",
                          .receiver_url = "https://127.0.0.1:8765",
                      }));
    // The server had a reply ready, so an empty list means no request was sent.
    EXPECT_TRUE(receiver.requests().empty());
    // Pins the key order and the empty forms: pairing_code is an empty string, while
    // last_upload_at and cached_at are null.
    EXPECT_EQ(json::write(status),
              R"({"desktop_name":"Kestrova Desktop","backup_root":")" + status.backup_root +
                  R"(","receiver_state":"Choose backup directory","receiver_url":"https://127.0.0.1:8765",)"
                  R"("pairing_code":"","verified_resources":0,"verified_bytes":0,"paired_devices":0,)"
                  R"("last_upload_at":null,"cache_state":"live","cached_at":null})");
    EXPECT_EQ(desktop_name(), "Kestrova Desktop");
}

// The receiver is not asked without a token. The cached figures are still worth showing, but the
// cached "ok" would be misleading, so the state tells the user to pair.
TEST_F(DesktopStatusTest, WithoutATokenTheCacheIsShownButNotItsState) {
    confirm_root();
    hold_session("https://10.0.0.2:8770", std::nullopt);
    write_cache_text(CACHE_OBJECT);

    const DesktopStatus status = desktop_status(session);
    EXPECT_EQ(status, (DesktopStatus{
                          .backup_root = "/media/drive/Backups",
                          .receiver_state = "Pair in Settings",
                          .receiver_url = "https://192.168.1.4:8766",
                          .verified_resources = 12,
                          .verified_bytes = 3400,
                          .paired_devices = 2,
                          .last_upload_at = "2025-01-02T03:04:05Z",
                          .cache_state = "cached",
                          .cached_at = "1735787045",
                      }));

    // No cache: the live default with the remembered address.
    fs::remove(status_cache_file_path());
    // The backup root now comes from the confirmed settings, and the counts fall back to zero.
    EXPECT_EQ(desktop_status(session), (DesktopStatus{
                                           .backup_root = (scratch.path() / "Backups").string(),
                                           .receiver_state = "Pair in Settings",
                                           .receiver_url = "https://10.0.0.2:8770",
                                       }));

    // A poisoned session counts as no session.
    session.poison();
    EXPECT_EQ(desktop_status(session).receiver_url, "https://127.0.0.1:8765");
}

TEST_F(DesktopStatusTest, CacheReadAcceptsTheArrayFormAndRefusesDamagedFiles) {
    // last_upload_at is empty here whether the file leaves the key out or gives null; both forms
    // are among the valid cases.
    const DesktopStatusCache expected{
        .desktop_name = "Kestrova Desktop",
        .backup_root = "/b",
        .receiver_state = "ok: x",
        .receiver_url = "https://h:1",
        .verified_resources = 1,
        .verified_bytes = 2,
        .paired_devices = 3,
        .last_upload_at = std::nullopt,
        .cached_at = "17",
    };
    // Has no braces and no cached_at, so that each case can add its own ending.
    const std::string fields = R"("desktop_name":"Kestrova Desktop","backup_root":"/b","receiver_state":"ok: x",)"
                               R"("receiver_url":"https://h:1","verified_resources":1,"verified_bytes":2,)"
                               R"("paired_devices":3)";
    // Valid files may leave out last_upload_at, carry unknown keys, or be an array of nine values
    // in field order. Refused are a missing or repeated cached_at, an array of eight, a number
    // where text belongs, 4294967296 (one more than 32 bits hold), text after the object, a byte
    // that is not UTF-8, and a file cut off inside the second key.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"{" + fields + R"(,"cached_at":"17"})", true},
        {"{" + fields + R"(,"last_upload_at":null,"cached_at":"17","future":[1,{"a":2}]})", true},
        {R"(["Kestrova Desktop","/b","ok: x","https://h:1",1,2,3,null,"17"])", true},
        {"{" + fields + "}", false},
        {R"(["Kestrova Desktop","/b","ok: x","https://h:1",1,2,3,null])", false},
        {"{" + fields + R"(,"cached_at":"17","cached_at":"18"})", false},
        {"{" + fields + R"(,"cached_at":17})", false},
        {R"({"desktop_name":"Kestrova Desktop","backup_root":"/b","receiver_state":"ok: x","receiver_url":"u",)"
         R"("verified_resources":4294967296,"verified_bytes":2,"paired_devices":3,"cached_at":"17"})",
         false},
        {"{" + fields + R"(,"cached_at":"17"} x)", false},
        {"{" + fields + ",\"cached_at\":\"1\xff\"}", false},
        {"{" + fields.substr(0, 40), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_cache_text(c.text);
        auto cache = read_desktop_status_cache();
        // A damaged file reads as no cache at all, the same result as an absent file below; no
        // part of it is salvaged.
        if (c.valid) EXPECT_EQ(cache, expected);
        else EXPECT_EQ(cache, std::nullopt);
    }
    fs::remove(status_cache_file_path());
    EXPECT_EQ(read_desktop_status_cache(), std::nullopt);
}

// Follows one successful query through its effects: the returned status, the two requests, the
// session's allowed roots and the cache file.
TEST_F(DesktopStatusTest, LiveAnswerFromTheReceiverIsCached) {
    confirm_root();
    // A different folder from the confirmed "Backups", so the test can tell that the summary's
    // root is the one reported.
    const fs::path library = fs::canonical(scratch.path()) / "Kestrova Library";
    fs::create_directories(library);
    std::ofstream(library / "kestrova_index.sqlite3") << "";
    // The path and the time are padded to show trimming, the byte count is the largest 64-bit
    // value to show that nothing is rounded through a double, and the extra key must be ignored.
    const nlohmann::json summary = {{"backup_root", "  " + library.string() + " "},
                                    {"verified_resources", 41},
                                    {"verified_bytes", 18446744073709551615ull},
                                    {"device_count", 2},
                                    {"latest_upload_at", " 2025-02-03T04:05:06Z\n"},
                                    {"unrelated", true}};
    // Replies are handed out in order: health first, then the summary.
    LoopbackHttpServer receiver({http_reply(200, HEALTH), http_reply(200, summary.dump())});
    hold_session(receiver.base_url(), "secret-token");

    const DesktopStatus status = desktop_status(session);
    EXPECT_EQ(status, (DesktopStatus{
                          .backup_root = library.string(),
                          .receiver_state = "ok: kestrova-native-receiver",
                          .receiver_url = receiver.base_url(),
                          .verified_resources = 41,
                          .verified_bytes = 18446744073709551615ull,
                          .paired_devices = 2,
                          .last_upload_at = "2025-02-03T04:05:06Z",
                      }));
    const auto requests = receiver.requests();
    // ASSERT, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].starts_with("GET /health "));
    // The token is sent only with the summary request, not with the health check.
    EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);
    EXPECT_TRUE(requests[1].starts_with("GET /api/v1/library/summary "));
    EXPECT_NE(requests[1].find("Authorization: Bearer secret-token\r\n"), std::string::npos);
    {
        auto held = session.lock();
        ASSERT_TRUE(held);
        // The query also changes the session: the reported library becomes the only allowed root.
        // The block ends the lock straight after.
        EXPECT_EQ((**held).allowed_roots, std::vector<fs::path>{library});
    }

    // Pretty, in key order, without a final line break; read back whole.
    const auto text = cache_text();
    ASSERT_TRUE(text);
    const auto cached = read_desktop_status_cache();
    ASSERT_TRUE(cached);
    // Writing the parsed cache again gives the same bytes, so neither reading nor writing loses a
    // value.
    EXPECT_EQ(*text, json::write_pretty(*cached));
    EXPECT_TRUE(text->starts_with("{\n  \"desktop_name\": \"Kestrova Desktop\",\n  \"backup_root\""));
    EXPECT_FALSE(text->ends_with("\n"));
    EXPECT_EQ(cached->receiver_state, "ok: kestrova-native-receiver");
    EXPECT_EQ(cached->verified_bytes, 18446744073709551615ull);
    // The time varies from run to run, so only its presence is checked. The live status itself
    // carries no cached_at.
    EXPECT_FALSE(cached->cached_at.empty());
}

// A summary with unusable values still counts as an answer: each bad value falls back on its own
// and the status stays live.
TEST_F(DesktopStatusTest, SummaryValuesOutOfRangeCountAsNothing) {
    const fs::path root = confirm_root();
    // 4294967295 is the largest 32-bit count and is kept, while 4294967296 becomes 0 instead of
    // being cut or capped. Negative, fractional, text and null values become 0 too.
    const struct {
        nlohmann::json value;
        uint32_t count;
    } counts[] = {
        {-1, 0}, {1.5, 0}, {"3", 0}, {4294967296ull, 0}, {nullptr, 0}, {4294967295ull, 4294967295u}, {0, 0},
    };
    for (const auto& c : counts) {
        SCOPED_TRACE(c.value.dump());
        // The blank root falls back to the confirmed one, -5 bytes become 0, and the blank time
        // becomes none.
        const nlohmann::json summary = {{"backup_root", "   "},
                                        {"verified_resources", c.value},
                                        {"verified_bytes", -5},
                                        {"device_count", c.value},
                                        {"latest_upload_at", " "}};
        // A new server for each case, since one query uses up both replies.
        LoopbackHttpServer receiver({http_reply(200, HEALTH), http_reply(200, summary.dump())});
        hold_session(receiver.base_url(), "t");
        const DesktopStatus status = desktop_status(session);
        EXPECT_EQ(status.backup_root, root.string());
        EXPECT_EQ(status.verified_resources, c.count);
        EXPECT_EQ(status.paired_devices, c.count);
        EXPECT_EQ(status.verified_bytes, 0u);
        EXPECT_EQ(status.last_upload_at, std::nullopt);
        EXPECT_EQ(status.cache_state, "live");
    }
}

// The state text names the step that failed, health or summary, and no failure may overwrite the
// last good cache.
TEST_F(DesktopStatusTest, ReceiverFailuresShowInTheStateAndKeepTheCache) {
    confirm_root();
    write_cache_text(CACHE_OBJECT);

    // Nothing listens on this port, so the query fails at the health step.
    hold_session(fmt::format("http://127.0.0.1:{}", testing::closed_loopback_port()), "t");
    DesktopStatus status = desktop_status(session);
    EXPECT_TRUE(status.receiver_state.starts_with("Receiver unavailable: receiver request failed: "))
        << status.receiver_state;
    EXPECT_EQ(status.cache_state, "live");
    // Compared as text, byte for byte: the failed query did not rewrite the file.
    EXPECT_EQ(cache_text(), CACHE_OBJECT);

    // Health passes and the summary is refused, which changes the prefix from "Receiver
    // unavailable" to "Library summary unavailable".
    LoopbackHttpServer refusing({http_reply(200, HEALTH), http_reply(401, R"({"error":"unauthorized"})")});
    hold_session(refusing.base_url(), "t");
    status = desktop_status(session);
    EXPECT_TRUE(status.receiver_state.starts_with("Library summary unavailable: receiver request failed: "))
        << status.receiver_state;
    EXPECT_EQ(status.receiver_url, refusing.base_url());
    EXPECT_EQ(cache_text(), CACHE_OBJECT);

    LoopbackHttpServer garbled({http_reply(200, HEALTH), http_reply(200, "{not json")});
    hold_session(garbled.base_url(), "t");
    EXPECT_TRUE(desktop_status(session).receiver_state.starts_with(
        "Library summary unavailable: receiver JSON was invalid: "));

    // A token without an address asks the loopback default.
    hold_session(std::nullopt, "t");
    // Only the address is checked, because the state depends on whether something happens to
    // listen on that port.
    EXPECT_EQ(desktop_status(session).receiver_url, "https://127.0.0.1:8765");
}

// The cache is a convenience: when it cannot be written, the user still gets the receiver's
// figures. Calling the writer directly then shows the error texts.
TEST_F(DesktopStatusTest, FailedCacheWriteLeavesTheLiveAnswer) {
    confirm_root();
    LoopbackHttpServer receiver({http_reply(200, HEALTH), http_reply(200, R"({"verified_resources":5})")});
    hold_session(receiver.base_url(), "t");
    DesktopStatus status;
    {
        sys::FaultScope read_only(sys::Op::open, 1, EROFS, true);
        status = desktop_status(session);
        // Proves that the query really ran into the fault, so the checks below do not pass by
        // accident.
        EXPECT_TRUE(read_only.fired());
    }
    EXPECT_EQ(status.receiver_state, "ok: kestrova-native-receiver");
    EXPECT_EQ(status.verified_resources, 5u);
    EXPECT_EQ(cache_text(), std::nullopt);

    {
        sys::FaultScope read_only(sys::Op::open, 1, EROFS, true);
        EXPECT_EQ(write_desktop_status_cache(status).error(),
                  "unable to write desktop status cache: Read-only file system (os error 30)");
    }
    {
        // Here opening succeeds and the write itself fails, so the same prefix carries another
        // system error.
        sys::FaultScope full(sys::Op::write, 1, ENOSPC);
        EXPECT_EQ(write_desktop_status_cache(status).error(),
                  "unable to write desktop status cache: No space left on device (os error 28)");
    }
    // With the folder gone the writer has to create it, which is the only way to reach the mkdir
    // fault.
    fs::remove_all(status_cache_file_path().parent_path());
    {
        sys::FaultScope denied(sys::Op::mkdir, 1, EACCES, true);
        EXPECT_EQ(write_desktop_status_cache(status).error(),
                  "unable to create status cache folder: Permission denied (os error 13)");
    }
    // With the faults out of scope the same call succeeds and recreates the folder.
    ASSERT_TRUE(write_desktop_status_cache(status));
    EXPECT_EQ(read_desktop_status_cache()->verified_resources, 5u);
}

// The live path against a real receiver through its loopback control URL: health, the library
// summary with the session's token, the cache written; a token the receiver does not know is
// refused at the summary.
TEST_F(DesktopStatusTest, RealReceiverAnswersItsHealthWithTheSessionToken) {
    testing::ScratchHome data_home(scratch);
    const fs::path root = confirm_root();
    auto handle = testing::new_test_handle();
    auto started = testing::start_test_receiver(*handle, root, std::string("space-1"), "Backups");
    ASSERT_TRUE(started) << started.error();
    const std::string base_url = started->receiver_url;
    // Ties the receiver's own address to its loopback control address. The status asks the latter
    // but still reports base_url.
    remember_receiver_control_url(base_url, started->control_url);
    auto desktop = handle->desktop_session();
    ASSERT_TRUE(desktop) << desktop.error();
    // The token comes from the running receiver's desktop session; the last step below swaps it
    // for an unknown one.
    hold_session(base_url, desktop->token);

    const DesktopStatus status = desktop_status(session);
    EXPECT_EQ(status.receiver_state, "ok: kestrova-native-receiver");
    EXPECT_EQ(status.receiver_url, base_url);
    EXPECT_EQ(status.backup_root, root.string());
    // The backup folder was only just created, so the receiver has nothing verified yet.
    EXPECT_EQ(status.verified_resources, 0u);
    EXPECT_EQ(status.cache_state, "live");
    const auto cache = read_desktop_status_cache();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->receiver_url, base_url);
    EXPECT_EQ(cache->backup_root, root.string());

    // A wrong token gets past the health step and is refused at the summary.
    hold_session(base_url, "ks2-not-the-desktop-token");
    EXPECT_TRUE(desktop_status(session).receiver_state.starts_with("Library summary unavailable: "));
    handle->stop();
}

}  // namespace
}  // namespace kestrova::desktop
