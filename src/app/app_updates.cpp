/*
 * Finds, confirms and installs releases for the running application. A check leaves its offer in
 * the shared pending slot and an installation takes it out, so a check has to come first. Each
 * request to the channel goes through an updater built anew from the configuration, and the
 * installer asks the channel again both before and after the download. Uploads are counted at
 * three points, because new ones can start while the earlier steps run. Updater failures are
 * printed as text and reach the caller only as an error code.
 */
#include "app/app_updates.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/release_channel.hpp"
#include "app/update_urls.hpp"
#include "desktop/status/active_uploads.hpp"

namespace kestrova::app_updates {
namespace {

// Writing by length instead of as a C string keeps text that contains a NUL byte from being cut
// short.
void console(std::string_view what, std::string_view text) {
    const std::string line = fmt::format("[Kestrova Desktop] {}: {}\n", what, text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The failure's text ends here on the console; the caller gets only the code, network_error or
// update_failed.
std::unexpected<AppUpdateError> converted(std::string_view what, const UpdaterFailure& failure) {
    console(what, failure.text);
    return std::unexpected(app_update_error_from(failure));
}

std::unexpected<AppUpdateError> unusable(std::string_view text) {
    console("updates are not usable", text);
    return std::unexpected(AppUpdateError::update_failed);
}

// The updater for `channel` from the configuration's `updater` section.
std::expected<PlatformUpdater, AppUpdateError> configured_updater(const AppUpdateApplication& app,
                                                                  std::string_view channel) {
    const nlohmann::json& section = app.updater;
    if (!section.is_object()) return unusable("the configuration has no updater section");
    const auto endpoints = section.find("endpoints");
    if (endpoints == section.end() || !endpoints->is_array() || endpoints->empty() || !endpoints->front().is_string()) {
        return unusable("the updater section has no endpoint");
    }
    // Only the first endpoint is used, later entries are ignored. The is_string test above has to
    // come first, since get_ref throws on a value of another type.
    auto endpoint = release_manifest_endpoint(endpoints->front().get_ref<const std::string&>(), channel);
    if (!endpoint) return unusable(endpoint.error());
    const auto pubkey = section.find("pubkey");
    const std::string key = pubkey != section.end() && pubkey->is_string() ? pubkey->get<std::string>() : "";
    auto updater = build_platform_updater(std::move(*endpoint), key, app.version, app.transport);
    if (!updater) return converted("updates are not usable", updater.error());
    updater->channel = std::string(channel);
    // Only an explicit false lets a package install without its signed version and file name.
    const auto signed_version = section.find("requireSignedVersion");
    // The order of the tests matters: get<bool> throws on a value that is not a boolean. A missing
    // key, true, or the text "false" in quotes all give true; only the JSON value false turns the
    // requirement off.
    updater->require_signed_version =
        signed_version == section.end() || !signed_version->is_boolean() || signed_version->get<bool>();
    return std::move(*updater);
}

// Guards a call through a function the application has to supply. An empty one is a wiring
// mistake, so the process stops with the missing part's name on the console instead of throwing
// std::bad_function_call from inside a command.
template <class F>
const F& required(const F& seam, std::string_view name) {
    if (!seam) {
        console("application updates are wired without", name);
        std::abort();
    }
    return seam;
}

}  // namespace

std::string_view app_update_error_code(AppUpdateError error) {
    switch (error) {
    case AppUpdateError::not_configured: return "not_configured";
    case AppUpdateError::no_pending_update: return "no_pending_update";
    case AppUpdateError::transfer_active: return "transfer_active";
    case AppUpdateError::network_error: return "network_error";
    case AppUpdateError::update_failed: return "update_failed";
    case AppUpdateError::state_unavailable: return "state_unavailable";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch, a
    // compiler can warn when a new enumerator has no text.
    return "update_failed";
}

AppUpdateError app_update_error_from(const UpdaterFailure& failure) {
    return failure.kind == UpdaterFailureKind::network ? AppUpdateError::network_error : AppUpdateError::update_failed;
}

// Having no offer is a success and skips both address checks. An offer must pass them in turn,
// https first and then the manifest's origin, so the pending slot and the installer only receive
// offers that met both.
std::expected<std::optional<AppUpdateOffer>, AppUpdateError> check_release_channel(const AppUpdateApplication& app,
                                                                                    std::string_view channel) {
    auto updater = configured_updater(app, channel);
    if (!updater) return std::unexpected(updater.error());
    auto offer = check_for_update(*updater);
    if (!offer) return converted("application update check failed", offer.error());
    if (*offer && !is_https_update_url((*offer)->download_url)) {
        return unusable(fmt::format("the offered download address is not https: {}", (*offer)->download_url));
    }
    if (*offer && !same_update_origin((*offer)->download_url, updater->endpoint)) {
        return unusable(fmt::format("the offered download address is not on the manifest's origin: {}",
                                    (*offer)->download_url));
    }
    return std::move(*offer);
}

// Asks the channel again and compares the three fields that identify a package. Notes and
// publication time are left out, so an edited note does not cancel an installation. If 1.2.0 is
// pending and the channel now offers 1.2.1, the answer is no_pending_update; a failed check keeps
// its own error code.
AppUpdateResult confirm_update_is_current(const AppUpdateApplication& app, const AppUpdateOffer& update) {
    auto offer = check_release_channel(app, release_channel_from_environment());
    if (!offer) return std::unexpected(offer.error());
    if (!*offer || (*offer)->version != update.version || (*offer)->download_url != update.download_url ||
        (*offer)->signature != update.signature) {
        return std::unexpected(AppUpdateError::no_pending_update);
    }
    return {};
}

std::uint64_t active_upload_count(const AppUpdateApplication& app) {
    const std::uint64_t background = required(app.background_active_upload_count, "a background upload count")();
    const std::uint64_t stored = desktop::active_upload_count_from_settings(required(app.read_settings, "a settings reader")());
    // Either source alone can hold back an installation: 0 in the background and 2 in the settings
    // gives 2.
    return std::max(background, stored);
}

std::expected<bool, AppUpdateError> receivers_are_paused(const AppUpdateApplication& app) {
    if (app.tray_runtime == nullptr) {
        console("application updates are wired without", "the tray receiver state");
        std::abort();
    }
    // The lock lives only until the flag has been copied out. The installer pauses and resumes
    // receivers after this returns, and those functions take their own locks.
    auto tray = app.tray_runtime->lock();
    if (!tray) return std::unexpected(AppUpdateError::state_unavailable);
    return (*tray)->paused;
}

std::expected<AppUpdateCheckResult, AppUpdateError> check_for_app_update(const AppUpdateApplication& app,
                                                                         PendingAppUpdate& pending) {
    // A development or unpacked build has nothing to update: the front end shows its
    // development-build state for this answer, and nothing is fetched.
    if (!app.installation) {
        return AppUpdateCheckResult{.configured = false, .channel = "development", .current_version = app.version};
    }
    {
        // Emptied before the network is asked, so a check that fails leaves no older offer to
        // install. The block ends the lock before the fetch begins.
        auto slot = pending.lock();
        if (!slot) return std::unexpected(AppUpdateError::state_unavailable);
        **slot = std::nullopt;
    }
    // Read once, so the channel named in the result is the one that was checked.
    const std::string_view channel = release_channel_from_environment();
    auto offer = check_release_channel(app, channel);
    if (!offer) return std::unexpected(offer.error());
    // A release that was installed here and did not start is not offered again.
    if (*offer) {
        // Only the same version is held back: after a rollback of 1.2.0, an offer of 1.2.1 still
        // goes through. With no rollback record to read, the offer stands.
        if (auto rolled_back = read_rolled_back_update(app.installation->root);
            rolled_back && rolled_back->version == (*offer)->version) {
            console("application update check",
                    fmt::format("the update to {} did not start and was rolled back; it is not offered again",
                                rolled_back->version));
            // From here on the answer is the same as for a channel with nothing new: an empty
            // pending slot and no available version.
            offer->reset();
        }
    }
    {
        // The lock was released during the fetch, so it is taken again. When two checks overlap,
        // the one that stores last decides what is pending.
        auto slot = pending.lock();
        if (!slot) return std::unexpected(AppUpdateError::state_unavailable);
        **slot = *offer;
    }
    AppUpdateCheckResult result;
    result.channel = std::string(channel);
    result.current_version = app.version;
    if (*offer) {
        result.available_version = (*offer)->version;
        result.notes = (*offer)->notes;
        if ((*offer)->published_at) result.published_at = release_time_text(*(*offer)->published_at);
    }
    return result;
}

// Works through take, confirm, download, confirm, pause, install and restart. The early exits for
// a missing installation or running uploads come before the offer is taken, so it stays pending
// after them.
AppUpdateResult install_app_update(const AppUpdateApplication& app, PendingAppUpdate& pending) {
    if (!app.installation) return std::unexpected(AppUpdateError::not_configured);
    if (active_upload_count(app) > 0) return std::unexpected(AppUpdateError::transfer_active);

    std::optional<AppUpdateOffer> taken;
    {
        auto slot = pending.lock();
        if (!slot) return std::unexpected(AppUpdateError::state_unavailable);
        // Taking and clearing happen under one lock, so of two installations started together only
        // one gets the offer and the other ends with no_pending_update.
        taken = std::exchange(**slot, std::nullopt);
    }
    if (!taken) return std::unexpected(AppUpdateError::no_pending_update);
    const AppUpdateOffer& update = *taken;

    // Only the installation's own failures and uploads that started give the offer back; after
    // any other failure the front end must check again.
    const auto put_back = [&](AppUpdateError error) -> AppUpdateResult {
        // Replaces whatever a check has stored in the meantime. If the lock is poisoned, the
        // caller gets state_unavailable instead of the error passed in.
        auto slot = pending.lock();
        if (!slot) return std::unexpected(AppUpdateError::state_unavailable);
        **slot = update;
        return std::unexpected(error);
    };

    if (auto current = confirm_update_is_current(app, update); !current) return current;
    auto updater = configured_updater(app, release_channel_from_environment());
    if (!updater) return std::unexpected(updater.error());
    auto package = download_update(*updater, update, app.installation->root);
    if (!package) return converted("application update download failed", package.error());
    // The download can take long enough for the channel to withdraw or replace the release, so the
    // answer from before it no longer counts.
    if (auto current = confirm_update_is_current(app, update); !current) return current;
    // Counted before the receivers are touched, so an upload that began during the download ends
    // the attempt without a needless pause.
    if (active_upload_count(app) > 0) return put_back(AppUpdateError::transfer_active);

    auto paused_before = receivers_are_paused(app);
    if (!paused_before) return std::unexpected(paused_before.error());
    // Undoes only a pause made by this installation; receivers that were already paused stay
    // paused. The result of resuming is dropped, since the caller is already being given another
    // error.
    const auto resume_if_paused_here = [&] {
        if (!*paused_before) (void)required(app.resume_receivers, "a receiver resume")();
    };
    if (!*paused_before) {
        if (auto paused = required(app.pause_receivers, "a receiver pause")(); !paused) {
            console("unable to pause receivers for the update", paused.error());
            return std::unexpected(AppUpdateError::state_unavailable);
        }
    }
    // An upload may have started between the last count and the pause, so the count is repeated
    // with the receivers paused.
    if (active_upload_count(app) > 0) {
        resume_if_paused_here();
        return put_back(AppUpdateError::transfer_active);
    }

    // The package is read through its open descriptor, so the package object has to stay alive
    // until this call returns.
    auto installed = install_release(*app.installation, package->fd(), update.version);
    if (!installed) {
        console("application update installation failed", installed.error().text);
        resume_if_paused_here();
        return put_back(AppUpdateError::update_failed);
    }
    auto restarted = required(app.restart, "a restart")(
        RestartPlan{.installation = *app.installation, .installed = *installed, .version = update.version, .arguments = app.arguments});
    if (!restarted) {
        // The running version stays: the next start must not find a release it never ran.
        console("application update restart failed", restarted.error());
        // A failed switch back is only printed; the receivers are still resumed and the offer
        // still returned.
        if (auto back = switch_back_release(*app.installation, *installed); !back) console("application update", back.error());
        resume_if_paused_here();
        return put_back(AppUpdateError::update_failed);
    }
    return {};
}

// Key names come from the type's json_record, so current_version is written as currentVersion.
std::string app_update_check_result_text(const AppUpdateCheckResult& result) { return json::write(result); }

}  // namespace kestrova::app_updates
