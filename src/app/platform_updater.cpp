/*
 * Finds a newer release, downloads its package and hands it out only after its signature is
 * verified. check_for_update turns the manifest into an offer or into none; download_update takes
 * that offer, stores the package and verifies it, and check_signed_release then ties the signed
 * comment to the offer when the updater requires it. Each failed step returns before a
 * VerifiedPackage is built, so holding one means these checks passed.
 */
#include "app/platform_updater.hpp"

#include <cstdlib>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "app/semantic_version.hpp"
#include "common/io_error.hpp"

namespace kestrova::app_updates {

UpdaterResult<PlatformUpdater> build_platform_updater(std::string endpoint, std::string_view public_key,
                                                      std::string current_version, UpdateTransport transport) {
    // Parsed up front, so a key that does not read fails before anything is fetched.
    auto key = parse_update_public_key(public_key);
    if (!key) return updater_failure(std::move(key.error()));
    return PlatformUpdater{std::move(endpoint), *key, std::move(current_version), std::move(transport)};
}

UpdaterResult<std::optional<AppUpdateOffer>> check_for_update(const PlatformUpdater& updater) {
    auto body = fetch_update_text(updater.endpoint, updater.transport, RELEASE_MANIFEST_MAX_BYTES);
    if (!body) return std::unexpected(std::move(body.error()));
    // A fetch that succeeded but brought no text means there is no offer, which is not a failure.
    if (!*body) return std::optional<AppUpdateOffer>();
    auto manifest = parse_release_manifest(**body);
    if (!manifest) return updater_failure(std::move(manifest.error()));
    auto running = parse_semantic_version(updater.current_version);
    if (!running) return updater_failure(std::move(running.error()));
    auto offered = parse_semantic_version(manifest->version);
    if (!offered) return updater_failure(std::move(offered.error()));
    // Only a strictly higher version is offered: a running 1.1.0 gets nothing from a manifest of
    // 1.1.0 or 1.0.9.
    if (compare_versions(*offered, *running) <= 0) return std::optional<AppUpdateOffer>();
    const auto platform = manifest->platforms.find(current_update_platform());
    if (platform == manifest->platforms.end()) return std::optional<AppUpdateOffer>();

    AppUpdateOffer offer;
    offer.version = manifest->version;
    offer.notes = manifest->notes;
    if (manifest->published_at) offer.published_at = *parse_release_time(*manifest->published_at);
    offer.download_url = platform->second.url;
    offer.signature = platform->second.signature;
    return std::optional<AppUpdateOffer>(std::move(offer));
}

Status check_signed_release(std::string_view trusted_comment, const PlatformUpdater& updater,
                            std::string_view offered_version) {
    std::optional<std::string_view> version;
    std::optional<std::string_view> file;
    for (std::string_view rest = trusted_comment; !rest.empty();) {
        const auto tab = rest.find('\t');
        const std::string_view field = rest.substr(0, tab);
        // The first field of each name counts and later repeats are ignored. 8 and 5 are the
        // prefix lengths, so "version:1.1.0" leaves "1.1.0".
        if (field.starts_with("version:") && !version) version = field.substr(8);
        if (field.starts_with("file:") && !file) file = field.substr(5);
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    if (!version || !file) return fail("the signed release names no version or no file");
    if (*version != offered_version) {
        return fail(fmt::format("the signed release is version {}, but {} is offered", *version, offered_version));
    }
    auto signed_version = parse_semantic_version(*version);
    auto running = parse_semantic_version(updater.current_version);
    // Ranks the signed version itself against the running one, so an older package is refused even
    // when the offer names the same old version. Versions that do not parse are refused here too.
    if (!signed_version || !running || compare_versions(*signed_version, *running) <= 0) {
        return fail(fmt::format("the signed release {} is not newer than the running {}", *version,
                                updater.current_version));
    }
    const std::string expected = update_package_file_name(*version, updater.channel, current_update_platform());
    if (*file != expected) {
        return fail(fmt::format("the signed release is the package {}, not {} of this platform and channel", *file,
                                expected));
    }
    return {};
}

UpdaterResult<VerifiedPackage> download_update(const PlatformUpdater& updater, const AppUpdateOffer& offer,
                                               const std::filesystem::path& folder) {
    std::string name = (folder / ".download-XXXXXX").string();
    // mkostemp replaces the X's inside name itself, so the same string afterwards names the file
    // to unlink.
    const int raw = ::mkostemp(name.data(), O_CLOEXEC);
    if (raw < 0) {
        return updater_failure(fmt::format("unable to store the update package: {}: {}", folder.string(), os_error_text(errno)));
    }
    sys::Fd file(raw);
    // Nameless from here on: nothing is left behind whatever happens next.
    ::unlink(name.c_str());

    auto size = download_update_file(offer.download_url, updater.transport, file.get());
    if (!size) return std::unexpected(std::move(size.error()));
    // Verifies through the descriptor that was just written and is later handed on, so the package
    // is never reopened by a path that could by then lead to another file.
    auto comment = verify_update_signature(file.get(), updater.public_key, offer.signature);
    if (!comment) return updater_failure(std::move(comment.error()));
    if (updater.require_signed_version) {
        if (auto bound = check_signed_release(*comment, updater, offer.version); !bound) {
            return updater_failure(std::move(bound.error()));
        }
    }
    return VerifiedPackage(std::move(file), *size);
}

}  // namespace kestrova::app_updates
