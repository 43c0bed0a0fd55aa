#pragma once
// Signatures of update packages: Ed25519 in the key and signature files of minisign, so a
// release can be signed with that tool or with tools/kestrova_release.
//
// The application's configured public key (`pubkey`) is the key file, Base64-encoded as one
// text (152 characters):
//     untrusted comment: <any text>
//     <Base64 of "Ed", the key id (8 bytes), the Ed25519 public key (32 bytes)>
// A package's signature (the manifest's `signature`) is the signature file, Base64-encoded:
//     untrusted comment: <any text>
//     <Base64 of "ED", the key id (8 bytes), the Ed25519 signature (64 bytes) of the
//      BLAKE2b-512 digest of the package>
//     trusted comment: <text>
//     <Base64 of the Ed25519 signature (64 bytes) of the first signature and the trusted
//      comment's text>
// Only the prehashed form ("ED") is taken: it lets a package of any size be checked in one
// streaming pass. Both signatures must verify, and the key ids must match.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

struct evp_pkey_st;

namespace kestrova::app_updates {

using UpdateKeyId = std::array<std::uint8_t, 8>;

struct UpdatePublicKey {
    UpdateKeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The configured key text. Error: "invalid update public key: {}".
Result<UpdatePublicKey> parse_update_public_key(std::string_view text);

// Reads the open file from its first byte to its end (its offset is not used or moved) and
// checks `signature_text` over it. Gives the trusted comment's text, which the signature
// covers. Errors: "invalid update signature: {}" (malformed),
// "update signature was made with another key", "update signature does not match the package",
// "unable to read the update package: {}".
Result<std::string> verify_update_signature(int fd, const UpdatePublicKey& key, std::string_view signature_text);

// The signing side, for the release tool and tests. `key` is an Ed25519 private key; its key id
// is the first 8 bytes of the SHA-256 digest of its public key.
Result<std::string> update_public_key_text(evp_pkey_st& key);
Result<std::string> sign_update_package(const std::filesystem::path& package, evp_pkey_st& key,
                                        std::string_view trusted_comment);

}  // namespace kestrova::app_updates
