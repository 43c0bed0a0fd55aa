#pragma once
// The updater under the two update commands: it checks one manifest address for a release
// newer than the running one, downloads the offered package and checks its signature against
// the configured public key before anything reads it, and hands the verified package to the
// installation (app/app_installation.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/release_manifest.hpp"
#include "app/update_signature.hpp"
#include "app/update_transport.hpp"
#include "app/updater_failure.hpp"
#include "common/fault_injection.hpp"

namespace kestrova::app_updates {

// An offer of the manifest for this platform: what the check keeps pending until installation.
struct AppUpdateOffer {
    std::string version;
    std::optional<std::string> notes;
    std::optional<ReleaseTime> published_at;
    std::string download_url;
    std::string signature;

    bool operator==(const AppUpdateOffer&) const = default;
};

struct PlatformUpdater {
    std::string endpoint;  // the manifest address
    UpdatePublicKey public_key;
    std::string current_version;
    UpdateTransport transport;
    std::string channel = "stable";
    // The signature's trusted comment must name the offered version and this platform's and
    // channel's package (the configuration's `requireSignedVersion`).
    bool require_signed_version = true;
};

// Fails when the public key text does not read.
UpdaterResult<PlatformUpdater> build_platform_updater(std::string endpoint, std::string_view public_key,
                                                      std::string current_version, UpdateTransport transport);

// The manifest's release for this platform when it ranks above the running version; none when
// it does not, when the manifest lists no package for this platform, or when the service
// answers 204. A manifest that does not read, or a running version that is not a semantic
// version, is a failure.
UpdaterResult<std::optional<AppUpdateOffer>> check_for_update(const PlatformUpdater& updater);

// What the signature binds a package to: its trusted comment, "version:1.1.0<TAB>file:NAME" (as
// the release tool writes it; other fields may follow), must give the offered version, which
// must rank above the running one, and the file name of this platform's and channel's package.
// The manifest itself is not signed, so without this an old or foreign signed package could be
// offered as a new release. Errors: "the signed release {}", naming what does not match.
Status check_signed_release(std::string_view trusted_comment, const PlatformUpdater& updater,
                            std::string_view offered_version);

// A downloaded package whose signature has been checked, held as an open file without a name.
class VerifiedPackage {
public:
    int fd() const { return file_.get(); }
    std::uint64_t size() const { return size_; }

private:
    friend UpdaterResult<VerifiedPackage> download_update(const PlatformUpdater&, const AppUpdateOffer&,
                                                          const std::filesystem::path&);
    VerifiedPackage(sys::Fd file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
    sys::Fd file_;
    std::uint64_t size_ = 0;
};

// Downloads the offer's package into a nameless file in `folder` (the installation's folder,
// so it lands on the disk it is unpacked to) and checks its signature.
UpdaterResult<VerifiedPackage> download_update(const PlatformUpdater& updater, const AppUpdateOffer& offer,
                                               const std::filesystem::path& folder);

}  // namespace kestrova::app_updates
