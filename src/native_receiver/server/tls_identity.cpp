/*
 * Gives the receiver its TLS identity: a P-256 key kept on disk, a certificate signed with that
 * key and a server context that uses both. load_or_create_tls_identity prepares the folder, reads
 * the key file or makes a new one, and hands the key to tls_identity_from_key, which derives the
 * fingerprint, the alternative names, the certificate and the context in that order. Only the key
 * is stored; the certificate is made anew on each call, so a changed host keeps its fingerprint.
 * Steps report failure as a text in their Result, and the first failure ends the chain.
 */
#include "native_receiver/server/tls_identity.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/fault_injection.hpp"
#include "common/identifiers.hpp"
#include "common/io_error.hpp"
#include "common/local_host.hpp"
#include "common/utf8.hpp"

namespace kestrova::native_receiver {

// EVP_PKEY_free drops one reference, so a context that still uses the key keeps it alive after
// this owner is gone.
void TlsKeyPairFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

namespace {

namespace fs = std::filesystem;

constexpr std::string_view CERTIFICATE_COMMON_NAME = "Kestrova Desktop";
constexpr long ONE_DAY_SECONDS = 24L * 60 * 60;
// Counted from the moment of creation; as the start is set back one day, the certificate spans 366
// days in all.
constexpr long CERTIFICATE_LIFETIME_SECONDS = 365L * ONE_DAY_SECONDS;

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using X509Ptr = Owned<X509, X509_free>;
using BignumPtr = Owned<BIGNUM, BN_free>;
using Pkcs8Ptr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using PkeyContextPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using OctetStringPtr = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using BitStringPtr = Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using IntegerPtr = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using GeneralNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using GeneralNamePtr = Owned<GENERAL_NAME, GENERAL_NAME_free>;
using Ia5StringPtr = Owned<ASN1_IA5STRING, ASN1_IA5STRING_free>;

void free_ssl_ctx(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

struct ExtendedKeyUsageFree {
    void operator()(EXTENDED_KEY_USAGE* usage) const {
        sk_ASN1_OBJECT_pop_free(usage, ASN1_OBJECT_free);
    }
};

// Key material in memory is wiped before its buffer is released.
struct SecretBytes {
    std::string bytes;
    SecretBytes() = default;
    // A swap with the new empty string leaves the source empty for certain, which a plain string
    // move does not promise.
    SecretBytes(SecretBytes&& other) noexcept { bytes.swap(other.bytes); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// The reason of the oldest error OpenSSL queued on this thread, or the fallback; the queue is
// emptied so later calls on this thread (a handshake's SSL_get_error) do not see stale entries.
std::string openssl_cause(std::string_view fallback) {
    // The reason text lives in OpenSSL's tables and not in the queue, so it outlives the clearing
    // below; it is null for a code without a known reason, and then the fallback is used.
    const unsigned long code = ERR_peek_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? std::string(reason) : std::string(fallback);
}

std::unexpected<std::string> load_failure(std::string_view cause) {
    return fail(fmt::format("unable to load Kestrova TLS private key: {}", cause));
}

// The key file's bytes as a key pair: strictly one PKCS#8 DER structure, on the curve P-256,
// with a public key that belongs to the private key.
Result<TlsKeyPair> parse_tls_key(std::string_view der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    const auto* end = cursor + der.size();
    // The decoder moves cursor past the bytes it used, which lets the check below find trailing
    // data: a structure of 138 bytes in a file of 140 leaves cursor two short of end.
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
    if (!info) {
        ERR_clear_error();
        return load_failure("not a PKCS#8 DER private key");
    }
    if (cursor != end) return load_failure("unexpected data after the PKCS#8 private key");

    TlsKeyPair key(EVP_PKCS82PKEY(info.get()));
    if (!key) return load_failure(openssl_cause("not a valid private key"));
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return load_failure("not an ECDSA key");
    char group[80] = {};
    size_t group_length = 0;
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_length) != 1 ||
        std::string_view(group, group_length) != SN_X9_62_prime256v1) {
        ERR_clear_error();
        return load_failure("not a P-256 key");
    }
    // The certificate carries the point in whatever form the key holds; the phone expects
    // the uncompressed one.
    if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
        return load_failure(openssl_cause("unable to use the uncompressed point form"));
    }
    PkeyContextPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // A PKCS#8 file may carry its public half next to the private one, and decoding alone does not
    // prove that they belong together.
    if (!check || EVP_PKEY_check(check.get()) != 1) {
        ERR_clear_error();
        return load_failure("the public key does not match the private key");
    }
    return key;
}

Result<SecretBytes> encode_pkcs8(const EVP_PKEY& key) {
    const auto failure = [](std::string cause) {
        return fail(fmt::format("unable to generate Kestrova TLS private key: {}", cause));
    };
    Pkcs8Ptr info(EVP_PKEY2PKCS8(&key));
    if (!info) return failure(openssl_cause("PKCS#8 encoding failed"));
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (length <= 0) return failure(openssl_cause("PKCS#8 encoding failed"));
    SecretBytes der;
    der.bytes.resize(static_cast<size_t>(length));
    auto* out = reinterpret_cast<unsigned char*>(der.bytes.data());
    // The call with null above only measured; this one writes and advances the pointer it is
    // given, hence the separate out.
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != length) {
        return failure(openssl_cause("PKCS#8 encoding failed"));
    }
    return der;
}

fs::path folder_of(const fs::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Puts the new key file in place: a temporary file of our own (exclusive, 0600) is written and
// synced, then renamed to the key name without replacing anything, so the name only ever holds
// a complete key and a concurrent start with the same receiver id loses with "unable to store".
Status store_new_key(const fs::path& key_path, std::string_view der) {
    const auto failure = [](std::string_view action, const IoError& error) {
        return fail(fmt::format("unable to {} Kestrova TLS private key: {}", action, error.text()));
    };

    // The random part keeps two starts from choosing the same temporary name, and a file left by a
    // crash from blocking the next start through O_EXCL.
    std::array<uint8_t, 8> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        return fail(fmt::format("unable to generate Kestrova TLS private key: {}",
                                openssl_cause("random source failed")));
    }
    // In the key's own folder, since neither a rename nor a hard link can cross file systems.
    const fs::path temporary =
        folder_of(key_path) / fmt::format(".{}.{}.tmp", key_path.filename().string(), hex_encode(nonce));

    auto file = sys::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) return failure("store", file.error());
    const auto discard = [&] {
        file->reset();
        (void)sys::unlink(temporary);
    };
    if (auto written = sys::write_all(file->get(), der); !written) {
        discard();
        return failure("write", written.error());
    }
    // Synced before the rename: otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (auto synced = sys::fsync(file->get()); !synced) {
        discard();
        return failure("protect", synced.error());
    }
    // Synced already: a late close error changes nothing.
    (void)file->close();

    // A name that is already taken fails with EEXIST, not EINVAL, so it skips the fallback and
    // ends as "unable to store".
    auto placed = sys::rename_at(AT_FDCWD, temporary, AT_FDCWD, key_path, RENAME_NOREPLACE);
    if (!placed && placed.error().os_code == EINVAL) {
        // A file system without no-replace renames: a hard link is just as exclusive.
        placed = ::link(temporary.c_str(), key_path.c_str()) == 0
                     ? IoResult<void>{}
                     : IoResult<void>{io_fail(IoError::last_os_error())};
        (void)sys::unlink(temporary);
    }
    if (!placed) {
        (void)sys::unlink(temporary);
        return failure("store", placed.error());
    }

    // The rename itself must survive a crash, or the next start would make a second key.
    auto folder = sys::open(folder_of(key_path), O_RDONLY | O_DIRECTORY);
    // From here on the finished key is in place and stays there even when an error is returned, so
    // a later start reads it instead of making another.
    if (!folder) return failure("protect", folder.error());
    if (auto synced = sys::fsync(folder->get()); !synced) return failure("protect", synced.error());
    return {};
}

Result<TlsKeyPair> create_tls_key(const fs::path& key_path) {
    TlsKeyPair key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) {
        return fail(fmt::format("unable to generate Kestrova TLS private key: {}",
                                openssl_cause("key generation failed")));
    }
    auto der = encode_pkcs8(*key);
    if (!der) return std::unexpected(std::move(der.error()));
    // The key is returned only once it is stored; otherwise the receiver could run with an
    // identity that a restart would lose.
    if (auto stored = store_new_key(key_path, der->bytes); !stored) {
        return std::unexpected(std::move(stored.error()));
    }
    return key;
}

// A DNS name in a certificate is an IA5 string; we also refuse what no resolver would look up.
bool usable_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (const unsigned char c : name) {
        // Refuses control characters, the space, DEL and non-ASCII bytes: "my host" fails at its
        // 0x20, while "desk-1.local" passes.
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

Result<GeneralNamesPtr> subject_alternative_names(const std::vector<std::string>& names) {
    const auto failure = [](std::string cause) {
        return fail(fmt::format("unable to configure Kestrova TLS certificate SAN: {}", cause));
    };
    GeneralNamesPtr list(GENERAL_NAMES_new());
    if (!list) return failure(openssl_cause("out of memory"));
    for (const auto& name : names) {
        GeneralNamePtr entry(GENERAL_NAME_new());
        if (!entry) return failure(openssl_cause("out of memory"));
        std::array<unsigned char, 16> address{};
        int address_length = 0;
        if (name.find('\0') == std::string::npos) {
            if (::inet_pton(AF_INET, name.c_str(), address.data()) == 1) {
                address_length = 4;
            } else if (::inet_pton(AF_INET6, name.c_str(), address.data()) == 1) {
                address_length = 16;
            }
        }
        if (address_length != 0) {
            OctetStringPtr value(ASN1_OCTET_STRING_new());
            if (!value || ASN1_OCTET_STRING_set(value.get(), address.data(), address_length) != 1) {
                return failure(openssl_cause("out of memory"));
            }
            // The entry becomes the owner of the value, so release must give it up here or it
            // would be freed twice.
            GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, value.release());
        } else {
            if (!usable_dns_name(name)) return failure(fmt::format("invalid DNS name \"{}\"", lossy_utf8(name)));
            Ia5StringPtr value(ASN1_IA5STRING_new());
            if (!value || ASN1_STRING_set(value.get(), name.data(), static_cast<int>(name.size())) != 1) {
                return failure(openssl_cause("out of memory"));
            }
            GENERAL_NAME_set0_value(entry.get(), GEN_DNS, value.release());
        }
        // The entry stays ours until the push has succeeded: after a failed push its own pointer
        // frees it, after a good one the list does.
        if (sk_GENERAL_NAME_push(list.get(), entry.get()) == 0) {
            return failure(openssl_cause("out of memory"));
        }
        (void)entry.release();
    }
    return list;
}

// Key and names are borrowed: the certificate takes its own reference to the key and its own
// encoding of the names, so the caller may free both afterwards.
Result<X509Ptr> self_signed_certificate(EVP_PKEY& key, const GENERAL_NAMES& names) {
    const auto failure = [](std::string_view fallback) {
        return fail(fmt::format("unable to create Kestrova TLS certificate: {}", openssl_cause(fallback)));
    };
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return failure("out of memory");

    // A random positive serial, so that the many certificates of one key stay distinct.
    std::array<unsigned char, 16> serial_bytes{};
    if (RAND_bytes(serial_bytes.data(), static_cast<int>(serial_bytes.size())) != 1) {
        return failure("random source failed");
    }
    // Clearing the top bit keeps the number positive, and setting the lowest keeps the first byte
    // from being zero, so the serial has its full 16 bytes: 0x80 becomes 0x01 and 0xFE becomes
    // 0x7F.
    serial_bytes[0] = static_cast<unsigned char>((serial_bytes[0] & 0x7F) | 0x01);
    BignumPtr serial_number(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
    IntegerPtr serial(serial_number ? BN_to_ASN1_INTEGER(serial_number.get(), nullptr) : nullptr);
    if (!serial || X509_set_serialNumber(cert.get(), serial.get()) != 1) return failure("serial number");

    // A pointer into the certificate, not a copy: adding the name changes the certificate itself,
    // and there is nothing to free. The issuer must equal the subject in a self-signed
    // certificate.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(CERTIFICATE_COMMON_NAME.data()),
                                   static_cast<int>(CERTIFICATE_COMMON_NAME.size()), -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), subject) != 1) {
        return failure("subject name");
    }

    // A phone whose clock runs up to a day behind still accepts it.
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -ONE_DAY_SECONDS) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), CERTIFICATE_LIFETIME_SECONDS) == nullptr) {
        return failure("validity");
    }
    if (X509_set_pubkey(cert.get(), &key) != 1) return failure("public key");

    // The cast only satisfies the signature: the names are encoded, not changed. The 0 marks the
    // extension as non-critical.
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, const_cast<GENERAL_NAMES*>(&names), 0,
                          X509V3_ADD_DEFAULT) != 1) {
        return failure("subject alternative names");
    }
    BitStringPtr key_usage(ASN1_BIT_STRING_new());
    // Marked critical. The signature bit is enough, because an ECDSA key signs the handshake in
    // TLS 1.2 and 1.3 and encrypts nothing.
    if (!key_usage || ASN1_BIT_STRING_set_bit(key_usage.get(), 0 /* digitalSignature */, 1) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_key_usage, key_usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
        return failure("key usage");
    }
    std::unique_ptr<EXTENDED_KEY_USAGE, ExtendedKeyUsageFree> extended_usage(sk_ASN1_OBJECT_new_null());
    if (!extended_usage || sk_ASN1_OBJECT_push(extended_usage.get(), OBJ_nid2obj(NID_server_auth)) == 0 ||
        X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, extended_usage.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return failure("extended key usage");
    }

    // Last, because the signature covers the fields and extensions set above; X509_sign returns
    // the signature's length, so zero or less is failure.
    if (X509_sign(cert.get(), &key, EVP_sha256()) <= 0) return failure("signing failed");
    return cert;
}

// The context takes its own references to certificate and key, so it stays usable after the
// caller's owners are gone.
Result<TlsServerConfig> server_configuration(X509& cert, EVP_PKEY& key) {
    TlsServerConfig config(SSL_CTX_new(TLS_server_method()), free_ssl_ctx);
    if (!config || SSL_CTX_set_min_proto_version(config.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(config.get(), TLS1_3_VERSION) != 1) {
        return fail(fmt::format("unable to configure TLS 1.2/1.3: {}", openssl_cause("no TLS context")));
    }
    // No client certificate is asked for; callers identify themselves with the token in the HTTP
    // request.
    SSL_CTX_set_verify(config.get(), SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_use_certificate(config.get(), &cert) != 1 || SSL_CTX_use_PrivateKey(config.get(), &key) != 1 ||
        SSL_CTX_check_private_key(config.get()) != 1) {
        return fail(fmt::format("unable to configure Kestrova TLS certificate: {}",
                                openssl_cause("certificate and key do not match")));
    }
    return config;
}

}  // namespace

// Takes the first usable base; an empty value counts as unset, and a relative XDG_DATA_HOME is
// ignored. "/data" there gives "/data/Kestrova/tls"; without it a home of "/home/u" gives
// "/home/u/.local/share/Kestrova/tls".
fs::path tls_identity_root_from(const char* xdg_data_home, const char* home, const char* account_home) {
    const auto given = [](const char* value) { return value != nullptr && *value != '\0'; };
    fs::path data_home;
    if (given(xdg_data_home) && fs::path(xdg_data_home).is_absolute()) {
        data_home = xdg_data_home;
    } else {
        // Without HOME the account's home folder keeps the key where it always was; a process
        // whose folder changed must not make itself a new identity. "." is the last resort.
        const char* base = given(home) ? home : given(account_home) ? account_home : ".";
        data_home = fs::path(base) / ".local" / "share";
    }
    return data_home / "Kestrova" / "tls";
}

fs::path tls_identity_root() {
    const char* account_home = nullptr;
    std::string account_home_text;
    if (const char* home = std::getenv("HOME"); home == nullptr || *home == '\0') {
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && found->pw_dir != nullptr) {
            // pw_dir points into buffer, which ends with this block, so the text is copied to a
            // string that lasts until the call below.
            account_home_text = found->pw_dir;
            account_home = account_home_text.c_str();
        }
    }
    return tls_identity_root_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), account_home);
}

fs::path tls_private_key_path(const fs::path& tls_folder, std::string_view receiver_id) {
    // The name comes from the receiver id alone, so a changed host still finds the same key.
    return tls_folder / fmt::format("{}.p256.pk8", token_hash(receiver_id));
}

Result<TlsKeyPair> read_tls_key(const fs::path& path) {
    const auto failure = [](const IoError& error) {
        return fail(fmt::format("unable to read Kestrova TLS private key: {}", error.text()));
    };
    auto file = sys::open(path, O_RDONLY);
    if (!file) return failure(file.error());

    SecretBytes der;
    struct stat st;
    // Reserving up front keeps append from moving the bytes to a larger buffer and leaving an
    // unwiped copy behind. The size is only a hint: the loop below reads to the end of the file
    // whatever fstat said.
    if (::fstat(file->get(), &st) == 0 && st.st_size > 0 && st.st_size < (1 << 20)) {
        der.bytes.reserve(static_cast<size_t>(st.st_size) + 1);
    }
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Taken before the wipe, which could change errno.
            const IoError error = IoError::last_os_error();
            OPENSSL_cleanse(buffer.data(), buffer.size());
            return failure(error);
        }
        if (n == 0) break;
        der.bytes.append(buffer.data(), static_cast<size_t>(n));
    }
    // The stack buffer still holds key bytes after the loop and has no destructor to wipe it.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return parse_tls_key(der.bytes);
}

Result<NativeTlsIdentity> load_or_create_tls_identity(const fs::path& tls_folder,
                                                      std::string_view receiver_id,
                                                      std::string_view host,
                                                      const BonjourHostnameSource& bonjour_hostname) {
    if (auto made = sys::create_directories(tls_folder, 0777); !made) {
        return fail(fmt::format("unable to create Kestrova TLS identity folder: {}", made.error().text()));
    }
    const fs::path key_path = tls_private_key_path(tls_folder, receiver_id);

    // A symbolic link to a regular file counts as the key file. Anything else under the name
    // makes the exclusive store below fail rather than be replaced.
    std::error_code ec;
    // An existing key file that cannot be read or parsed is an error and is not replaced, since a
    // new key would change the fingerprint.
    auto key = fs::is_regular_file(key_path, ec) ? read_tls_key(key_path) : create_tls_key(key_path);
    if (!key) return std::unexpected(std::move(key.error()));

    // Also for a key that was already there: its mode may have been widened since.
    if (::chmod(key_path.c_str(), 0600) != 0) {
        return fail(fmt::format("unable to set TLS private key permissions: {}",
                                IoError::last_os_error().text()));
    }
    return tls_identity_from_key(std::move(*key), host, bonjour_hostname);
}

// Hashes the public point only, so the result stays the same for each certificate made with the
// key.
Result<std::string> tls_key_fingerprint(const EVP_PKEY& key) {
    BIGNUM* x_raw = nullptr;
    BIGNUM* y_raw = nullptr;
    const bool have_x = EVP_PKEY_get_bn_param(&key, OSSL_PKEY_PARAM_EC_PUB_X, &x_raw) == 1;
    BignumPtr x(x_raw);
    const bool have_y = EVP_PKEY_get_bn_param(&key, OSSL_PKEY_PARAM_EC_PUB_Y, &y_raw) == 1;
    BignumPtr y(y_raw);
    // The raw public key: 0x04, then X and Y, 32 bytes each.
    std::array<uint8_t, 65> point{};
    point[0] = 0x04;
    // The padding to 32 bytes matters: a coordinate with a leading zero byte would otherwise give
    // 31 and change the hash. X fills offsets 1 to 32, Y 33 to 64. The flags are tested first, so
    // a missing number is not read.
    if (!have_x || !have_y || BN_bn2binpad(x.get(), point.data() + 1, 32) != 32 ||
        BN_bn2binpad(y.get(), point.data() + 33, 32) != 32) {
        return fail(fmt::format("unable to read the TLS public key: {}", openssl_cause("not a P-256 key")));
    }
    return sha256_hex(point);
}

Result<NativeTlsIdentity> tls_identity_from_key(TlsKeyPair key, std::string_view host,
                                                const BonjourHostnameSource& bonjour_hostname) {
    if (!key) return fail("unable to create Kestrova TLS certificate: no key");
    auto fingerprint = tls_key_fingerprint(*key);
    if (!fingerprint) {
        return fail(fmt::format("unable to create Kestrova TLS certificate: {}", fingerprint.error()));
    }

    std::vector<std::string> names{std::string(host)};
    // The extra name is looked up only for a private IPv4 host and only when a source was given;
    // without a result the certificate carries the host alone.
    if (bonjour_hostname && is_private_ipv4(host)) {
        if (auto name = bonjour_hostname()) names.push_back(std::move(*name));
    }
    auto sans = subject_alternative_names(names);
    if (!sans) return std::unexpected(std::move(sans.error()));

    auto cert = self_signed_certificate(*key, **sans);
    if (!cert) return std::unexpected(std::move(cert.error()));
    auto config = server_configuration(**cert, *key);
    if (!config) return std::unexpected(std::move(config.error()));
    return NativeTlsIdentity{std::move(*fingerprint), std::move(*config)};
}

Result<std::string> receiver_tls_host(const ReceiverUrlParts& url, uint16_t listener_port) {
    if (url.scheme != "https" || url.port.value_or(443) != listener_port || !url.host ||
        !is_local_receiver_host(*url.host)) {
        return fail(std::string(TLS_HOST_REQUIRED));
    }
    // A URL writes IPv6 in brackets: "[::1]" becomes "::1", which inet_pton takes as an address;
    // with brackets it would end up as a DNS name.
    std::string_view host = *url.host;
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    return std::string(host);
}

Result<std::string> receiver_tls_host(const Url& url, uint16_t listener_port) {
    // The view into url.host needs to last only for this call, as the result is a string of its
    // own.
    return receiver_tls_host(ReceiverUrlParts{url.scheme, std::string_view(url.host), url.port}, listener_port);
}

}  // namespace kestrova::native_receiver
