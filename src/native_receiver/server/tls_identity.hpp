#pragma once
// The receiver's TLS identity. Phones pin the SHA-256 of the receiver's public key, not a
// certificate chain, so each receiver keeps one long-lived P-256 key in a private file and
// makes a throw-away self-signed certificate from it at every start and every change of its
// public address. As long as the key file is kept, the fingerprint never changes.
//
// The key file is "{token_hash(receiver_id)}.p256.pk8" in the TLS folder: the private key as
// PKCS#8 DER and nothing else, mode 0600. It is created once (written to a temporary file,
// synced, then renamed into place without replacing anything, so a crash or a concurrent start
// never leaves a partial or a second key under the name) and never rewritten. Nothing here
// logs, and the key's bytes never leave this module except into that file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/url.hpp"

struct evp_pkey_st;
struct ssl_ctx_st;

namespace kestrova::native_receiver {

struct TlsKeyPairFree {
    void operator()(evp_pkey_st* key) const;
};
// A P-256 ECDSA key pair (OpenSSL EVP_PKEY), owned.
using TlsKeyPair = std::unique_ptr<evp_pkey_st, TlsKeyPairFree>;

// The TLS server configuration (an OpenSSL SSL_CTX): TLS 1.2 and 1.3, the library's default
// suites and groups, no client authentication, the certificate with its key. Never changed once
// built; a new address gets a new one. Each connection takes its own reference when it is
// accepted (SSL_new holds the context too), so replacing the pointer only affects later
// connections. The deleter drops our reference with SSL_CTX_free.
using TlsServerConfig = std::shared_ptr<ssl_ctx_st>;

struct NativeTlsIdentity {
    std::string fingerprint;  // 64 lower-case hex digits: SHA-256 of the 65-byte uncompressed point
    TlsServerConfig server_config;
};

// Gives the computer's Bonjour host name (ending in ".local") or none. Asked only for a
// private IPv4 host, whose certificate then names it as well; lan_discovery::bonjour_hostname
// in the running receiver.
using BonjourHostnameSource = std::function<std::optional<std::string>()>;

// The TLS folder shared by every receiver of the user: "Kestrova/tls" in the user's data
// folder, that is $XDG_DATA_HOME when it is set to an absolute path, else $HOME/.local/share,
// else the account's home folder from the password database, else ./.local/share. Touches
// nothing.
std::filesystem::path tls_identity_root();
// The same from given values of XDG_DATA_HOME, HOME and the account's home (nullptr: not set).
std::filesystem::path tls_identity_root_from(const char* xdg_data_home, const char* home,
                                             const char* account_home = nullptr);

// The folder joined with "{}.p256.pk8", the placeholder being token_hash of the receiver id.
std::filesystem::path tls_private_key_path(const std::filesystem::path& tls_folder,
                                           std::string_view receiver_id);

// Reads the whole file and parses it as a PKCS#8 DER ECDSA P-256 key pair whose public key
// matches its private key. Errors: "unable to read Kestrova TLS private key: {}" (the file) and
// "unable to load Kestrova TLS private key: {}" (its content).
Result<TlsKeyPair> read_tls_key(const std::filesystem::path& path);

// The identity at receiver start: creates the folder ("unable to create Kestrova TLS identity
// folder: {}"), reads the key file when a regular file is there (its errors unchanged: a damaged
// file is never replaced) or else creates it with a new key ("unable to generate …", "unable to
// store …", "unable to write …", "unable to protect Kestrova TLS private key: {}"), sets the
// file's mode to 0600 ("unable to set TLS private key permissions: {}"), and builds the identity
// for the host.
Result<NativeTlsIdentity> load_or_create_tls_identity(const std::filesystem::path& tls_folder,
                                                      std::string_view receiver_id,
                                                      std::string_view host,
                                                      const BonjourHostnameSource& bonjour_hostname);

// The fingerprint, a new certificate for the host and the server configuration, from a key
// (consumed). The certificate: subject and issuer CN "Kestrova Desktop", alternative names
// [host] or, for a private IPv4 host with a Bonjour name, [host, name] (an IP address entry for
// an address, else a DNS name), valid from now minus one day to now plus 365 days, key usage
// digital signature, extended key usage TLS server authentication, ECDSA with SHA-256.
// Errors: "unable to configure Kestrova TLS certificate SAN: {}", "unable to create Kestrova
// TLS certificate: {}", "unable to configure TLS 1.2/1.3: {}", "unable to configure Kestrova
// TLS certificate: {}".
Result<NativeTlsIdentity> tls_identity_from_key(TlsKeyPair key, std::string_view host,
                                                const BonjourHostnameSource& bonjour_hostname);

// SHA-256 of the key's public point in uncompressed form, as 64 lower-case hex digits.
Result<std::string> tls_key_fingerprint(const evp_pkey_st& key);

// The parts of a parsed base URL that decide the certificate host: the scheme as the parser
// gives it, the host as it serialises it (an IPv6 literal in brackets), and the port when the
// URL names one other than the scheme's default.
struct ReceiverUrlParts {
    std::string_view scheme;
    std::optional<std::string_view> host;
    std::optional<uint16_t> port;
};

// The host the certificate is made for: the URL must be "https", its port (443 when none) must
// be the listener's and its host must be a local receiver host; the host is returned without
// surrounding brackets. Otherwise "receiver address requires a local HTTPS host on the same
// listener port".
Result<std::string> receiver_tls_host(const ReceiverUrlParts& url, uint16_t listener_port);
Result<std::string> receiver_tls_host(const Url& url, uint16_t listener_port);

inline constexpr std::string_view TLS_HOST_REQUIRED =
    "receiver address requires a local HTTPS host on the same listener port";

}  // namespace kestrova::native_receiver
