/*
 * Builds the inputs of an update step by step: a release folder becomes a package, the package is
 * signed with a fresh key, and the signature goes into a manifest beside the package's URL. An
 * installation of 1.0.0 gives the updater something to switch from. Packing, signing and layout
 * detection go through the program's own functions, so tests see the same formats it uses. Helpers
 * that return a value record a failure with EXPECT and hand back an empty result, so the calling
 * test goes on after an error.
 */
#pragma once
// Releases for the updater's tests: an Ed25519 signing key made in the test, release folders,
// signed packages, an installation in the layout the updater switches, and a channel manifest
// served by the test's own https server.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "app/app_installation.hpp"
#include "app/release_manifest.hpp"
#include "app/update_package.hpp"
#include "app/update_signature.hpp"

namespace kestrova::testing {

namespace fs = std::filesystem;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using SigningKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The two nulls select OpenSSL's default library context and properties. The caller owns the key
// through the returned pointer.
inline SigningKey new_signing_key() { return SigningKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

inline std::string public_key_text(EVP_PKEY& key) {
    auto text = app_updates::update_public_key_text(key);
    EXPECT_TRUE(text) << text.error();
    return text ? *text : std::string();
}

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so the content is written before the mode changes; the explicit mode makes
// the result independent of the umask.
inline void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, perms);
}

// A missing file reads as an empty string, so comparing with non-empty expected text still fails.
inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline const fs::path EXECUTABLE_IN_RELEASE = "bin/kestrova-desktop";

// A release folder whose executable's content names the version.
inline void make_release_folder(const fs::path& folder, const std::string& version) {
    write_text(folder / EXECUTABLE_IN_RELEASE, "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
    write_text(folder / "lib/libkestrova.so.1", "library " + version);
    // The link target is relative, so it stays valid after the folder is packed and unpacked
    // elsewhere.
    fs::create_directory_symlink("libkestrova.so.1", folder / "lib/libkestrova.so");
    write_text(folder / "share/kestrova/notes.txt", "notes of " + version);
}

// root/current -> 1.0.0 with the release folder 1.0.0.
inline app_updates::AppInstallation make_installation(const fs::path& root) {
    make_release_folder(root / "1.0.0", "1.0.0");
    fs::create_directory_symlink("1.0.0", root / "current");
    // The root is made canonical in case the temporary folder is itself reached through a link.
    // The path names 1.0.0 directly and not current, as a running executable's resolved path
    // would.
    auto found = app_updates::find_release_layout(fs::canonical(root) / "1.0.0" / EXECUTABLE_IN_RELEASE);
    EXPECT_TRUE(found);
    return found ? *found : app_updates::AppInstallation{};
}

inline fs::path make_package(const fs::path& folder, const fs::path& package) {
    auto written = app_updates::write_update_package(folder, package);
    EXPECT_TRUE(written) << written.error();
    return package;
}

// The trusted comment the release tool writes for `version` on the stable channel.
inline std::string release_comment(const std::string& version, const std::string& channel = "stable",
                                   const std::string& platform = app_updates::current_update_platform()) {
    // Fields are separated by a tab, and the file name is derived from the same version, channel
    // and platform, so the comment ties the signature to one particular package.
    return "version:" + version + "\tfile:" + app_updates::update_package_file_name(version, channel, platform);
}

// The default comment is for 1.1.0 on the stable channel; a package of another version needs its
// own comment to match.
inline std::string sign(const fs::path& package, EVP_PKEY& key, const std::string& comment = release_comment("1.1.0")) {
    auto signature = app_updates::sign_update_package(package, key, comment);
    EXPECT_TRUE(signature) << signature.error();
    return signature ? *signature : std::string();
}

inline std::string manifest_text(const std::string& version, const std::string& url, const std::string& signature,
                                 const std::string& platform) {
    // Each inner pair of braces is a key and its value, so platforms becomes an object with the
    // single given platform. Passing another platform's name yields a manifest with no entry for
    // this machine.
    return nlohmann::json{{"version", version},
                          {"notes", "Faster thumbnails."},
                          {"published_at", "2025-06-01T12:00:00Z"},
                          {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}}
        .dump(2);
}

}  // namespace kestrova::testing
