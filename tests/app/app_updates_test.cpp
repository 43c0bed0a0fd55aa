// The two update commands against releases served over https by the test's own server: the
// check and its pending offer, the https rules, the signature check before unpacking, the
// guards around the installation, and the restart.

#include <cstdlib>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_updates.hpp"
#include "app/release_manifest.hpp"
#include "app/update_fixture.hpp"
#include "app/update_test_server.hpp"
#include "common/time.hpp"
#include "support/loopback_http_server.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::app_updates {
namespace {

namespace fs = std::filesystem;
using namespace kestrova::testing;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

constexpr const char* MANIFEST_PATH = "/updates/stable.json";
constexpr const char* PACKAGE_PATH = "/packages/kestrova-desktop-1.1.0.tar.gz";

class AppUpdates : public ::testing::Test {
protected:
    AppUpdates() : server_(scratch_ / "ca.pem"), key_(new_signing_key()) {
        ::unsetenv("KESTROVA_UPDATE_CHANNEL");
        fs::create_directories(root());
        installation_ = make_installation(root());
    }
    ~AppUpdates() override { ::unsetenv("KESTROVA_UPDATE_CHANNEL"); }

    fs::path root() const { return scratch_ / "kestrova-desktop"; }

    // Packs a release folder of `version`, signs it and serves it with the stable manifest.
    void publish(const std::string& version = "1.1.0") {
        const fs::path folder = scratch_ / ("release-" + version);
        if (!fs::exists(folder)) make_release_folder(folder, version);
        package_ = make_package(folder, scratch_ / ("package-" + version + ".tar.gz"));
        signature_ = sign(package_, *key_, release_comment(version));
        server_.route(PACKAGE_PATH, TestReply{200, read_text(package_), {}});
        serve_manifest(version, server_.url(PACKAGE_PATH), signature_);
    }
    void serve_manifest(const std::string& version, const std::string& url, const std::string& signature,
                        const std::string& path = MANIFEST_PATH) {
        server_.route(path, TestReply{200, manifest_text(version, url, signature, current_update_platform()), {}});
    }

    AppUpdateApplication app() {
        AppUpdateApplication app;
        app.updater = {{"endpoints", {server_.url(MANIFEST_PATH)}}, {"pubkey", public_key_text(*key_)}};
        app.version = "1.0.0";
        app.installation = installation_;
        app.transport.ca_file = scratch_ / "ca.pem";
        app.transport.connect_timeout = std::chrono::milliseconds(3000);
        app.transport.manifest_timeout = std::chrono::milliseconds(5000);
        app.transport.download_timeout = std::chrono::milliseconds(10000);
        app.arguments = {"kestrova-desktop", "--background"};
        app.tray_runtime = &tray_;
        app.background_active_upload_count = [this] {
            ++count_calls_;
            if (background_counts_.empty()) return std::uint64_t{0};
            const auto count = background_counts_.front();
            if (background_counts_.size() > 1) background_counts_.pop_front();
            return count;
        };
        app.read_settings = [this] { return settings_; };
        app.pause_receivers = [this]() -> Status {
            ++pauses_;
            if (!pause_result_) return pause_result_;
            (*tray_.lock())->paused = true;
            return {};
        };
        app.resume_receivers = [this]() -> Status {
            ++resumes_;
            (*tray_.lock())->paused = false;
            return {};
        };
        app.restart = [this](const RestartPlan& plan) -> Status {
            restarts_.push_back({plan.installed.executable, plan.arguments});
            return restart_result_;
        };
        return app;
    }

    std::optional<AppUpdateOffer> pending_offer() { return **pending_.lock(); }

    std::string error_code(const AppUpdateResult& result) {
        return result ? "success" : std::string(app_update_error_code(result.error()));
    }
    template <class T>
    std::string error_code(const std::expected<T, AppUpdateError>& result) {
        return result ? "success" : std::string(app_update_error_code(result.error()));
    }

    // The names in the installation folder besides the files of the test.
    std::vector<std::string> root_entries() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root())) names.push_back(entry.path().filename().string());
        return names;
    }

    ScratchFolder scratch_;
    UpdateTestServer server_;
    SigningKey key_;
    AppInstallation installation_;
    fs::path package_;
    std::string signature_;
    PendingAppUpdate pending_;
    desktop::TrayReceiverRuntime tray_;
    settings::DesktopSettings settings_;
    std::deque<std::uint64_t> background_counts_;
    int count_calls_ = 0;
    int pauses_ = 0;
    int resumes_ = 0;
    Status pause_result_;
    Status restart_result_;
    struct Restart {
        fs::path executable;
        std::vector<std::string> arguments;
    };
    std::vector<Restart> restarts_;
};

TEST_F(AppUpdates, CheckOffersANewerReleaseAndKeepsItPending) {
    publish("1.1.0");
    auto result = check_for_app_update(app(), pending_);
    ASSERT_TRUE(result) << error_code(result);
    EXPECT_EQ(app_update_check_result_text(*result),
              R"({"configured":true,"channel":"stable","currentVersion":"1.0.0","availableVersion":"1.1.0",)"
              R"("notes":"Faster thumbnails.","publishedAt":"2025-06-01 12:00:00 +00:00"})");
    const auto offer = pending_offer();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, "1.1.0");
    EXPECT_EQ(offer->download_url, server_.url(PACKAGE_PATH));
    EXPECT_EQ(offer->signature, signature_);
    // A check only reads the manifest.
    EXPECT_THAT(server_.requested(), ElementsAre(MANIFEST_PATH));
}

TEST_F(AppUpdates, CheckOfTheSameOrAnOlderVersionOffersNothing) {
    for (const std::string version : {"1.0.0", "0.9.9", "1.0.0-rc.1", "1.0.0+build.7"}) {
        publish("1.1.0");
        ASSERT_TRUE(check_for_app_update(app(), pending_));
        ASSERT_TRUE(pending_offer());
        serve_manifest(version, server_.url(PACKAGE_PATH), signature_);
        auto result = check_for_app_update(app(), pending_);
        ASSERT_TRUE(result) << version << ": " << error_code(result);
        EXPECT_EQ(app_update_check_result_text(*result),
                  R"({"configured":true,"channel":"stable","currentVersion":"1.0.0","availableVersion":null,)"
                  R"("notes":null,"publishedAt":null})")
            << version;
        EXPECT_FALSE(pending_offer()) << version;
    }
    // A manifest without this platform's package offers nothing either.
    server_.route(MANIFEST_PATH, TestReply{200, manifest_text("2.0.0", server_.url(PACKAGE_PATH), signature_, "linux-none"), {}});
    auto result = check_for_app_update(app(), pending_);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->available_version);
}

TEST_F(AppUpdates, TheChannelComesFromTheEnvironmentAtEveryCheck) {
    publish("1.1.0");
    serve_manifest("1.2.0-beta.1", server_.url(PACKAGE_PATH), signature_, "/updates/beta.json");
    ::setenv("KESTROVA_UPDATE_CHANNEL", "beta", 1);
    auto beta = check_for_app_update(app(), pending_);
    ASSERT_TRUE(beta) << error_code(beta);
    EXPECT_EQ(beta->channel, "beta");
    EXPECT_EQ(beta->available_version, "1.2.0-beta.1");

    ::setenv("KESTROVA_UPDATE_CHANNEL", "Beta", 1);
    auto stable = check_for_app_update(app(), pending_);
    ASSERT_TRUE(stable) << error_code(stable);
    EXPECT_EQ(stable->channel, "stable");
    EXPECT_EQ(stable->available_version, "1.1.0");
    EXPECT_THAT(server_.requested(), ElementsAre("/updates/beta.json", MANIFEST_PATH));
}

TEST_F(AppUpdates, UnusableUpdaterConfigurationFailsEveryCheck) {
    publish("1.1.0");
    const std::string port = std::to_string(server_.port());
    const nlohmann::json pubkey = public_key_text(*key_);
    const nlohmann::json sections[] = {
        {{"endpoints", {"http://127.0.0.1:" + port + "/updates/stable.json"}}, {"pubkey", pubkey}},
        {{"endpoints", {server_.url("/updates/stable.json?x=1")}}, {"pubkey", pubkey}},
        {{"endpoints", {server_.url("/updates/stable.json#top")}}, {"pubkey", pubkey}},
        {{"endpoints", {"https://user@127.0.0.1:" + port + "/updates/stable.json"}}, {"pubkey", pubkey}},
        {{"endpoints", {server_.url("/updates/latest.json")}}, {"pubkey", pubkey}},
        {{"endpoints", {server_.url("/updates/stable.json/")}}, {"pubkey", pubkey}},
        {{"endpoints", nlohmann::json::array()}, {"pubkey", pubkey}},
        {{"endpoints", server_.url(MANIFEST_PATH)}, {"pubkey", pubkey}},
        {{"endpoints", {7, server_.url(MANIFEST_PATH)}}, {"pubkey", pubkey}},
        {{"pubkey", pubkey}},
        {{"endpoints", {server_.url(MANIFEST_PATH)}}, {"pubkey", "not a key"}},
        {{"endpoints", {server_.url(MANIFEST_PATH)}}},
        nullptr,
    };
    for (const auto& section : sections) {
        *(*pending_.lock()) = AppUpdateOffer{.version = "9.9.9"};
        auto updates = app();
        updates.updater = section;
        EXPECT_EQ(error_code(check_for_app_update(updates, pending_)), "update_failed") << section.dump();
        EXPECT_FALSE(pending_offer()) << section.dump();
    }
    EXPECT_TRUE(server_.requested().empty());
}

TEST_F(AppUpdates, AnOfferWhoseDownloadIsNotHttpsIsRefused) {
    publish("1.1.0");
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(server_.port()) + PACKAGE_PATH,
                                  "https://user:secret@127.0.0.1:" + std::to_string(server_.port()) + PACKAGE_PATH,
                                  std::string("ftp://127.0.0.1/package.tar.gz")}) {
        serve_manifest("1.1.0", url, signature_);
        EXPECT_EQ(error_code(check_for_app_update(app(), pending_)), "update_failed") << url;
        EXPECT_FALSE(pending_offer());
    }
    EXPECT_EQ(server_.count(PACKAGE_PATH), 0u);
}

TEST_F(AppUpdates, RedirectsAreFollowedOnlyToHttpsAndAtMostNineTimes) {
    publish("1.1.0");
    // Relative locations, resolved against the address that answered.
    for (int hop = 1; hop <= 10; ++hop) {
        server_.route("/hop/" + std::to_string(hop), redirect_to(hop == 10 ? MANIFEST_PATH : "/hop/" + std::to_string(hop + 1)));
    }
    auto nine = app();
    nine.updater["endpoints"] = {server_.url("/hop/3/../3/stable.json")};
    server_.route("/hop/3/stable.json", redirect_to("/hop/3"));  // 1 request + 9 redirects
    auto followed = check_for_app_update(nine, pending_);
    ASSERT_TRUE(followed) << error_code(followed);
    EXPECT_EQ(followed->available_version, "1.1.0");
    EXPECT_EQ(server_.requested().size(), 10u);

    auto ten = app();
    server_.route("/hop/2/stable.json", redirect_to("/hop/2"));  // 1 request + 10 redirects
    ten.updater["endpoints"] = {server_.url("/hop/2/stable.json")};
    EXPECT_EQ(error_code(check_for_app_update(ten, pending_)), "network_error");
    EXPECT_FALSE(pending_offer());

    // An http target is refused without being asked.
    LoopbackHttpServer plain({http_reply(200, read_text(scratch_ / "ca.pem"))});
    server_.route("/to-http/stable.json", redirect_to(plain.base_url() + MANIFEST_PATH, 301));
    server_.route("/to-user/stable.json", redirect_to("https://user@127.0.0.1:" + std::to_string(server_.port()) + MANIFEST_PATH, 307));
    for (const char* path : {"/to-http/stable.json", "/to-user/stable.json"}) {
        auto updates = app();
        updates.updater["endpoints"] = {server_.url(path)};
        EXPECT_EQ(error_code(check_for_app_update(updates, pending_)), "network_error") << path;
    }
    EXPECT_TRUE(plain.requests().empty());

    // Another host, though the same server answers it: neither a redirect nor the package.
    const std::string other_host = "https://localhost:" + std::to_string(server_.port());
    server_.route("/to-host/stable.json", redirect_to(other_host + "/elsewhere/stable.json"));
    auto updates = app();
    updates.updater["endpoints"] = {server_.url("/to-host/stable.json")};
    EXPECT_EQ(error_code(check_for_app_update(updates, pending_)), "network_error");
    serve_manifest("1.1.0", other_host + PACKAGE_PATH, signature_);
    EXPECT_EQ(error_code(check_for_app_update(app(), pending_)), "update_failed");
    EXPECT_FALSE(pending_offer());
    EXPECT_EQ(server_.count("/elsewhere/stable.json"), 0u);
}

TEST_F(AppUpdates, UnreachableServiceIsANetworkErrorAndABadManifestIsNot) {
    auto closed = app();
    closed.updater["endpoints"] = {"https://127.0.0.1:" + std::to_string(closed_loopback_port()) + MANIFEST_PATH};
    EXPECT_EQ(error_code(check_for_app_update(closed, pending_)), "network_error");

    server_.route(MANIFEST_PATH, TestReply{500, "busy", {}});
    EXPECT_EQ(error_code(check_for_app_update(app(), pending_)), "network_error");

    // A server whose certificate is not from the trusted CA.
    auto untrusted = app();
    untrusted.transport.ca_file = std::nullopt;
    EXPECT_EQ(error_code(check_for_app_update(untrusted, pending_)), "network_error");

    for (const std::string body : {"not json", R"({"version": "1.1", "platforms": {}})",
                                   R"({"version": "1.1.0", "published_at": "yesterday", "platforms": {}})",
                                   R"({"version": "1.1.0"})"}) {
        server_.route(MANIFEST_PATH, TestReply{200, body, {}});
        EXPECT_EQ(error_code(check_for_app_update(app(), pending_)), "update_failed") << body;
    }
    // 204: nothing is published.
    server_.route(MANIFEST_PATH, TestReply{204, "", {}});
    auto none = check_for_app_update(app(), pending_);
    ASSERT_TRUE(none) << error_code(none);
    EXPECT_FALSE(none->available_version);
}

TEST_F(AppUpdates, InstallSwitchesToTheNewReleaseAndRestartsIt) {
    publish("1.1.0");
    ASSERT_TRUE(check_for_app_update(app(), pending_));
    auto installed = install_app_update(app(), pending_);
    ASSERT_TRUE(installed) << error_code(installed);

    ASSERT_EQ(restarts_.size(), 1u);
    EXPECT_EQ(restarts_[0].executable, fs::canonical(root()) / "current" / EXECUTABLE_IN_RELEASE);
    EXPECT_THAT(restarts_[0].arguments, ElementsAre("kestrova-desktop", "--background"));
    EXPECT_EQ(fs::read_symlink(root() / "current"), "1.1.0");
    EXPECT_EQ(read_text(restarts_[0].executable), "#!/bin/sh\necho 1.1.0\n");
    EXPECT_EQ(fs::status(restarts_[0].executable).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(fs::read_symlink(root() / "1.1.0/lib/libkestrova.so"), "libkestrova.so.1");
    // The previous release stays beside it; no download or staging folder is left.
    EXPECT_THAT(root_entries(), UnorderedElementsAre("current", "1.0.0", "1.1.0"));
    EXPECT_EQ(read_text(root() / "1.0.0" / EXECUTABLE_IN_RELEASE), "#!/bin/sh\necho 1.0.0\n");
    EXPECT_EQ(pauses_, 1);
    EXPECT_EQ(resumes_, 0);
    EXPECT_FALSE(pending_offer());
    // The manifest is confirmed before and after the download.
    EXPECT_THAT(server_.requested(), ElementsAre(MANIFEST_PATH, MANIFEST_PATH, PACKAGE_PATH, MANIFEST_PATH));
}

TEST_F(AppUpdates, ATamperedPackageIsRefusedBeforeAnythingIsUnpacked) {
    publish("1.1.0");
    std::string tampered = read_text(package_);
    tampered[tampered.size() / 2] ^= 0x01;
    const SigningKey other = new_signing_key();
    const std::string other_signature = sign(package_, *other);
    struct Case {
        const char* name;
        std::string body;
        std::string signature;
    };
    const Case cases[] = {
        {"a byte changed", tampered, signature_},
        {"signed by another key", read_text(package_), other_signature},
        {"no signature", read_text(package_), ""},
    };
    for (const auto& c : cases) {
        server_.route(PACKAGE_PATH, TestReply{200, c.body, {}});
        serve_manifest("1.1.0", server_.url(PACKAGE_PATH), c.signature);
        ASSERT_TRUE(check_for_app_update(app(), pending_)) << c.name;
        EXPECT_EQ(error_code(install_app_update(app(), pending_)), "update_failed") << c.name;
        EXPECT_THAT(root_entries(), UnorderedElementsAre("current", "1.0.0")) << c.name;
        EXPECT_EQ(fs::read_symlink(root() / "current"), "1.0.0");
        EXPECT_EQ(pauses_, 0) << c.name;
        EXPECT_TRUE(restarts_.empty());
        // The offer is gone: the front end must check again.
        EXPECT_FALSE(pending_offer()) << c.name;
        EXPECT_EQ(error_code(install_app_update(app(), pending_)), "no_pending_update");
    }
}

TEST_F(AppUpdates, OnlyThePackageSignedForTheOfferInstalls) {
    // The manifest is not signed: an old, foreign-channel or foreign-platform package with a
    // genuine signature is offered under a new version.
    struct Case {
        const char* name;
        std::string comment;
    };
    const Case cases[] = {
        {"an older release", release_comment("1.0.0")},
        {"another version", release_comment("9.9.8")},
        {"another channel", "version:9.9.9\tfile:" + update_package_file_name("9.9.9", "beta", current_update_platform())},
        {"another platform", release_comment("9.9.9", "stable", "linux-aarch64")},
        {"no version", "timestamp:1748779200\tfile:package.tar.gz"},
    };
    publish("1.0.0");
    for (const auto& c : cases) {
        serve_manifest("9.9.9", server_.url(PACKAGE_PATH), sign(package_, *key_, c.comment));
        ASSERT_TRUE(check_for_app_update(app(), pending_)) << c.name;
        ASSERT_TRUE(pending_offer()) << c.name;
        EXPECT_EQ(error_code(install_app_update(app(), pending_)), "update_failed") << c.name;
        EXPECT_EQ(fs::read_symlink(root() / "current"), "1.0.0") << c.name;
        EXPECT_THAT(root_entries(), UnorderedElementsAre("current", "1.0.0")) << c.name;
        EXPECT_EQ(pauses_, 0) << c.name;
        EXPECT_TRUE(restarts_.empty()) << c.name;
    }
    // The same package signed for the offer installs.
    serve_manifest("9.9.9", server_.url(PACKAGE_PATH), sign(package_, *key_, release_comment("9.9.9") + "\tnotes:x"));
    ASSERT_TRUE(check_for_app_update(app(), pending_));
    auto installed = install_app_update(app(), pending_);
    ASSERT_TRUE(installed) << error_code(installed);
    EXPECT_EQ(fs::read_symlink(root() / "current"), "9.9.9");

    // A beta release on the beta channel.
    ::setenv("KESTROVA_UPDATE_CHANNEL", "beta", 1);
    const std::string beta = "version:9.9.10\tfile:" + update_package_file_name("9.9.10", "beta", current_update_platform());
    serve_manifest("9.9.10", server_.url(PACKAGE_PATH), sign(package_, *key_, beta), "/updates/beta.json");
    ASSERT_TRUE(check_for_app_update(app(), pending_));
    installed = install_app_update(app(), pending_);
    ASSERT_TRUE(installed) << error_code(installed);
}

TEST(SignedRelease, TheSignedVersionMustBeTheOfferAndNewerThanTheRunningOne) {
    PlatformUpdater updater;
    updater.current_version = "1.0.0";
    const std::string platform = current_update_platform();
    EXPECT_TRUE(check_signed_release(release_comment("1.1.0"), updater, "1.1.0"));
    EXPECT_EQ(check_signed_release(release_comment("1.0.0"), updater, "1.0.0").error(),
              "the signed release 1.0.0 is not newer than the running 1.0.0");
    EXPECT_EQ(check_signed_release(release_comment("0.9.0"), updater, "1.1.0").error(),
              "the signed release is version 0.9.0, but 1.1.0 is offered");
    EXPECT_FALSE(check_signed_release("file:kestrova-desktop-1.1.0-" + platform + ".tar.gz", updater, "1.1.0"));
    updater.channel = "canary";
    EXPECT_EQ(check_signed_release(release_comment("1.1.0"), updater, "1.1.0").error(),
              "the signed release is the package kestrova-desktop-1.1.0-" + platform +
                  ".tar.gz, not kestrova-desktop-1.1.0-canary-" + platform + ".tar.gz of this platform and channel");
}

TEST_F(AppUpdates, InstallWaitsForActiveUploadsBeforeDownloading) {
    publish("1.1.0");
    ASSERT_TRUE(check_for_app_update(app(), pending_));
    background_counts_ = {2};
    EXPECT_EQ(error_code(install_app_update(app(), pending_)), "transfer_active");
    EXPECT_EQ(server_.count(PACKAGE_PATH), 0u);
    EXPECT_TRUE(pending_offer());
    EXPECT_EQ(pauses_, 0);

    background_counts_ = {0};
    auto installed = install_app_update(app(), pending_);
    ASSERT_TRUE(installed) << error_code(installed);
    EXPECT_EQ(restarts_.size(), 1u);
}

TEST_F(AppUpdates, AnUploadInAStoreBlocksTheInstallUntilItIsDone) {
    publish("1.1.0");
    const fs::path space = scratch_ / "space";
    fs::create_directories(space);
    settings::BackupSpace backup_space;
    backup_space.id = "space-1";
    backup_space.path = space.string();
    settings_.backup_spaces.push_back(backup_space);
    const auto store = [&](std::string status) {
        native_receiver::NativeReceiverPersist document;
        document.receiver_id = "receiver-0123456789abcdef0123456789abcdef";
        native_receiver::NativeResource resource;
        resource.resource_id = "resource-1";
        resource.upload_id = "upload-1";
        resource.status = std::move(status);
        resource.size = 100;
        resource.received_bytes = 40;
        resource.updated_at = iso8601_now();
        document.resources.emplace(resource.resource_id, resource);
        auto text = native_receiver::write_json(document);
        ASSERT_TRUE(text) << text.error();
        auto written = native_receiver::write_receiver_database_payload(native_receiver::receiver_store_path(space), *text);
        ASSERT_TRUE(written) << written.error();
    };
    store("uploading");
    ASSERT_TRUE(check_for_app_update(app(), pending_));
    EXPECT_EQ(error_code(install_app_update(app(), pending_)), "transfer_active");
    EXPECT_EQ(server_.count(PACKAGE_PATH), 0u);
    EXPECT_TRUE(pending_offer());

    store("failed");
    auto installed = install_app_update(app(), pending_);
    ASSERT_TRUE(installed) << error_code(installed);
    EXPECT_EQ(restarts_.size(), 1u);
}

TEST_F(AppUpdates, UploadsThatStartDuringTheInstallPutTheOfferBack) {
    publish("1.1.0");
    struct Case {
        std::deque<std::uint64_t> counts;  // before, after the download, after the pause
        int pauses;
        int resumes;
    };
    const Case cases[] = {{{0, 1}, 0, 0}, {{0, 0, 3}, 1, 1}};
    for (const auto& c : cases) {
        pauses_ = resumes_ = 0;
        ASSERT_TRUE(check_for_app_update(app(), pending_));
        const auto offer = pending_offer();
        background_counts_ = c.counts;
        EXPECT_EQ(error_code(install_app_update(app(), pending_)), "transfer_active");
        EXPECT_EQ(pauses_, c.pauses);
        EXPECT_EQ(resumes_, c.resumes);
        EXPECT_FALSE((*tray_.lock())->paused);
        EXPECT_EQ(pending_offer(), offer);
        EXPECT_THAT(root_entries(), UnorderedElementsAre("current", "1.0.0"));
    }
}

TEST_F(AppUpdates, AFailedInstallResumesOnlyTheReceiversItPaused) {
    // A package without the executable: it verifies but does not install.
    const fs::path folder = scratch_ / "broken";
    write_text(folder / "share/readme.txt", "no program here");
    package_ = make_package(folder, scratch_ / "broken.tar.gz");
    server_.route(PACKAGE_PATH, TestReply{200, read_text(package_), {}});
    serve_manifest("1.1.0", server_.url(PACKAGE_PATH), sign(package_, *key_));

    for (const bool paused_before : {false, true}) {
        pauses_ = resumes_ = 0;
        (*tray_.lock())->paused = paused_before;
        ASSERT_TRUE(check_for_app_update(app(), pending_));
        EXPECT_EQ(error_code(install_app_update(app(), pending_)), "update_failed");
        EXPECT_EQ(pauses_, paused_before ? 0 : 1);
        EXPECT_EQ(resumes_, paused_before ? 0 : 1);
        EXPECT_EQ((*tray_.lock())->paused, paused_before);
        EXPECT_TRUE(pending_offer());
        EXPECT_THAT(root_entries(), UnorderedElementsAre("current", "1.0.0"));
        EXPECT_TRUE(restarts_.empty());
    }
}

TEST_F(AppUpdates, AFailedRestartSwitchesBackToTheRunningRelease) {
    publish("1.1.0");
    ASSERT_TRUE(check_for_app_update(app(), pending_));
    restart_result_ = fail("unable to restart the application: Permission denied (os error 13)");
    EXPECT_EQ(error_code(install_app_update(app(), pending_)), "update_failed");
    EXPECT_EQ(restarts_.size(), 1u);
    EXPECT_EQ(fs::read_symlink(root() / "current"), "1.0.0");
    EXPECT_THAT(root_entries(), UnorderedElementsAre("current", "1.0.0"));
    EXPECT_EQ(resumes_, 1);
    EXPECT_TRUE(pending_offer());
}

TEST_F(AppUpdates, AnOfferThatChangedIsNoLongerPending) {
    const SigningKey other = new_signing_key();
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"withdrawn", [&] { serve_manifest("1.0.0", server_.url(PACKAGE_PATH), signature_); }},
        {"another version", [&] { serve_manifest("1.2.0", server_.url(PACKAGE_PATH), signature_); }},
        {"another address", [&] { serve_manifest("1.1.0", server_.url(PACKAGE_PATH) + "?v=2", signature_); }},
        {"another signature", [&] { serve_manifest("1.1.0", server_.url(PACKAGE_PATH), sign(package_, *other)); }},
    };
    for (const auto& c : cases) {
        publish("1.1.0");
        ASSERT_TRUE(check_for_app_update(app(), pending_));
        c.change();
        EXPECT_EQ(error_code(install_app_update(app(), pending_)), "no_pending_update") << c.name;
        EXPECT_FALSE(pending_offer()) << c.name;
        EXPECT_EQ(server_.count(PACKAGE_PATH), 0u) << c.name;
    }
    EXPECT_EQ(error_code(install_app_update(app(), pending_)), "no_pending_update");
}

TEST_F(AppUpdates, ABuildThatIsNotInstalledIsADevelopmentBuild) {
    publish("1.1.0");
    auto updates = app();
    updates.installation = std::nullopt;
    *(*pending_.lock()) = AppUpdateOffer{.version = "1.1.0"};
    const auto checked = check_for_app_update(updates, pending_);
    ASSERT_TRUE(checked);
    EXPECT_EQ(app_update_check_result_text(*checked),
              R"({"configured":false,"channel":"development","currentVersion":"1.0.0","availableVersion":null,"notes":null,"publishedAt":null})");
    EXPECT_EQ(error_code(install_app_update(updates, pending_)), "not_configured");
    EXPECT_TRUE(server_.requested().empty());
}

TEST_F(AppUpdates, UnusableStateGivesStateUnavailable) {
    publish("1.1.0");
    {
        PendingAppUpdate poisoned;
        poisoned.poison();
        EXPECT_EQ(error_code(check_for_app_update(app(), poisoned)), "state_unavailable");
        EXPECT_EQ(error_code(install_app_update(app(), poisoned)), "state_unavailable");
    }
    // The tray's flag cannot be read: nothing was paused, the offer is dropped.
    ASSERT_TRUE(check_for_app_update(app(), pending_));
    tray_.poison();
    EXPECT_EQ(error_code(install_app_update(app(), pending_)), "state_unavailable");
    EXPECT_EQ(pauses_, 0);
    EXPECT_FALSE(pending_offer());
    tray_.mutex().clear_poison();

    // The pause fails: no resume, the offer is dropped.
    ASSERT_TRUE(check_for_app_update(app(), pending_));
    pause_result_ = fail("tray receiver state lock failed");
    EXPECT_EQ(error_code(install_app_update(app(), pending_)), "state_unavailable");
    EXPECT_EQ(pauses_, 1);
    EXPECT_EQ(resumes_, 0);
    EXPECT_FALSE(pending_offer());
    EXPECT_THAT(root_entries(), UnorderedElementsAre("current", "1.0.0"));
}


// The restart as the application makes it, in a child of the test: the watcher is real, the new
// release's program is a script from the signed package, and the previous release's program
// notes how it was started.
class WatchedRestart : public AppUpdates {
protected:
    WatchedRestart() {
        write_text(root() / "1.0.0" / EXECUTABLE_IN_RELEASE,
                   "#!/bin/sh\necho \"1.0.0 $* ${KESTROVA_RESTART_CONFIRM_FD:-none}\" > '" + note("previous") + "'\n",
                   fs::perms(0755));
    }
    ~WatchedRestart() override {
        if (program_ > 0) {
            ::kill(program_, SIGKILL);
            (void)program_end();
        }
    }

    std::string note(const std::string& name) const { return (scratch_ / ("note-" + name)).string(); }

    // Installs 1.1.0, whose program runs `body`, and restarts into it with the watcher's bound.
    void install_and_restart(const std::string& body, std::chrono::milliseconds bound) {
        make_release_folder(scratch_ / "release-1.1.0", "1.1.0");
        write_text(scratch_ / "release-1.1.0" / EXECUTABLE_IN_RELEASE, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
        publish("1.1.0");
        ASSERT_TRUE(check_for_app_update(app(), pending_));
        auto updates = app();
        updates.restart = [this, bound](const RestartPlan& plan) -> Status {
            RestartPlan watched = plan;
            watched.bound = bound;
            const pid_t child = ::fork();
            if (child == 0) {
                (void)restart_watched(watched);
                ::_exit(127);
            }
            program_ = child;
            return {};
        };
        auto installed = install_app_update(updates, pending_);
        ASSERT_TRUE(installed) << error_code(installed);
        ASSERT_GT(program_, 0);
    }

    // How the new release's program ended: its wait status.
    int program_end() {
        int status = 0;
        while (::waitpid(program_, &status, 0) < 0 && errno == EINTR) {
        }
        program_ = 0;
        return status;
    }

    static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = 15s) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    void expect_rolled_back() {
        ASSERT_TRUE(eventually([&] { return read_text(note("previous")).ends_with("\n"); }))
            << "the previous release was not started";
        EXPECT_EQ(read_text(note("previous")), "1.0.0 --background none\n");
        EXPECT_EQ(fs::read_symlink(root() / "current"), "1.0.0");
        const auto record = read_rolled_back_update(root());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->version, "1.1.0");
        EXPECT_EQ(record->release, "1.1.0");
        // The release that did not start is not offered again; a later one is.
        auto checked = check_for_app_update(app(), pending_);
        ASSERT_TRUE(checked) << error_code(checked);
        EXPECT_FALSE(checked->available_version);
        EXPECT_FALSE(pending_offer());
        serve_manifest("1.2.0", server_.url(PACKAGE_PATH), signature_);
        checked = check_for_app_update(app(), pending_);
        ASSERT_TRUE(checked) << error_code(checked);
        EXPECT_EQ(checked->available_version, "1.2.0");
    }

    pid_t program_ = 0;
};

TEST_F(WatchedRestart, ANewReleaseThatExitsAtOnceIsRolledBackAndThePreviousOneStarted) {
    install_and_restart("exit 3", 60s);
    expect_rolled_back();
    const int status = program_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

TEST_F(WatchedRestart, ANewReleaseThatHangsWithoutConfirmingIsKilledAndRolledBackAfterTheBound) {
    const auto from = std::chrono::steady_clock::now();
    install_and_restart("exec sleep 60", 1500ms);
    expect_rolled_back();
    EXPECT_GE(std::chrono::steady_clock::now() - from, 1500ms);
    const int status = program_end();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(WatchedRestart, ANewReleaseThatConfirmsStaysCurrent) {
    // It confirms and ends soon after: an ending after the confirmation is no failed start.
    install_and_restart("printf 1 > /proc/self/fd/$KESTROVA_RESTART_CONFIRM_FD\necho up > '" + note("new") + "'", 1500ms);
    ASSERT_TRUE(eventually([&] { return fs::exists(note("new")); }));
    const int status = program_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(fs::read_symlink(root() / "current"), "1.1.0");
    EXPECT_FALSE(fs::exists(note("previous")));
    EXPECT_FALSE(read_rolled_back_update(root()));
}

TEST_F(WatchedRestart, AFailedExecLeavesTheWatcherStandingDown) {
    // The process runs on after a failed exec: nothing may switch back or start a second copy.
    RestartPlan plan{.installation = installation_,
                     .installed = {root() / "1.0.0", scratch_ / "missing-program"},
                     .version = "1.1.0",
                     .arguments = {"kestrova-desktop"},
                     .bound = 200ms};
    const auto restarted = restart_watched(plan);
    ASSERT_FALSE(restarted);
    EXPECT_TRUE(restarted.error().starts_with("unable to restart the application: No such file or directory"))
        << restarted.error();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(note("previous")));
    EXPECT_FALSE(read_rolled_back_update(root()));
}

TEST(RestartConfirmation, OnlyAPipeNamedByTheEnvironmentIsTakenAndTheVariableIsRemoved) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::setenv("KESTROVA_RESTART_CONFIRM_FD", std::to_string(ends[1]).c_str(), 1);
    {
        auto confirmation = RestartConfirmation::take_from_environment();
        EXPECT_EQ(std::getenv("KESTROVA_RESTART_CONFIRM_FD"), nullptr);
        ASSERT_TRUE(confirmation.pending());
        // No child started from here on inherits it.
        EXPECT_EQ(::fcntl(ends[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        confirmation.confirm();
        confirmation.confirm();
        EXPECT_FALSE(confirmation.pending());
    }
    char got[4] = {};
    EXPECT_EQ(::read(ends[0], got, sizeof got), 1);
    EXPECT_EQ(got[0], '1');
    ::close(ends[0]);
    // Standard streams, no number, and a descriptor that is no pipe are left alone.
    const int not_a_pipe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const std::string& value : std::vector<std::string>{"2", "x", "", "12abc", std::to_string(not_a_pipe)}) {
        ::setenv("KESTROVA_RESTART_CONFIRM_FD", value.c_str(), 1);
        EXPECT_FALSE(RestartConfirmation::take_from_environment().pending()) << value;
        EXPECT_EQ(std::getenv("KESTROVA_RESTART_CONFIRM_FD"), nullptr);
    }
    ::close(not_a_pipe);
}

}  // namespace
}  // namespace kestrova::app_updates
