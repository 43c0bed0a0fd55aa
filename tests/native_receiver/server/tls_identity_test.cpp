/*
 * Exercises the receiver's TLS identity from the key file on disk to a live handshake. A start
 * reads or creates the key, then builds a certificate for the host and returns the key's
 * fingerprint with a server configuration. The tests recompute that fingerprint from the public
 * key, as a peer would, and compare. Storage tests share a fixture with a scratch folder and
 * inject failures into chosen system calls, certificate tests pass a key straight in without
 * touching the disk, and the last tests connect an OpenSSL client over a socketpair.
 */
#include "native_receiver/server/tls_identity.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/digest.hpp"
#include "common/fault_injection.hpp"
#include "common/identifiers.hpp"
#include "native_receiver/core/core_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

using ::testing::StartsWith;
using kestrova::testing::ScratchFolder;
namespace fs = std::filesystem;

constexpr std::string_view RECEIVER_ID = "receiver-0123456789abcdef0123456789abcdef";
// Matched as a prefix, so the reason that follows may differ between kinds of damage.
constexpr std::string_view LOAD_FAILED = "unable to load Kestrova TLS private key: ";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary and closes at the end of the statement, so the content has left its
// buffer before the next line starts a receiver on it.
void write_file(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: a regular file
// with st_mode 0100600 gives 0600. The call follows symbolic links.
unsigned file_mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sorted because directory iteration has no fixed order, and two listings are compared. Names
// starting with a dot are listed too, so a hidden temporary file would count. A missing folder
// throws and fails the test.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Answers that there is no Bonjour name, which keeps the certificate names independent of the
// machine the tests run on.
const BonjourHostnameSource no_bonjour_name = [] { return std::optional<std::string>(); };

TlsKeyPair new_key(const char* curve = "P-256") {
    // For type "EC" OpenSSL reads the curve name as a variadic argument, so it has to be passed as
    // a plain C string.
    return TlsKeyPair(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}

// Gives the unencrypted PKCS#8 bytes that the key file is expected to hold. With a null output
// pointer OpenSSL allocates the buffer itself, so it is copied into the string and then released
// with OPENSSL_free.
std::string pkcs8_der(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* out = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
    PKCS8_PRIV_KEY_INFO_free(info);
    return der;
}

// What a phone computes: SHA-256 of the uncompressed point, taken from a public key alone.
std::string fingerprint_of(EVP_PKEY* public_key) {
    unsigned char* point = nullptr;
    const size_t length = EVP_PKEY_get1_encoded_public_key(public_key, &point);
    std::string fingerprint;
    // An uncompressed P-256 point is the byte 0x04 and two 32-byte coordinates, 65 bytes in all.
    // Another form or curve, such as the 97 bytes of P-384, leaves the fingerprint empty, which
    // cannot equal a real one.
    if (length == 65 && point[0] == 0x04) fingerprint = sha256_hex(std::span<const uint8_t>(point, length));
    OPENSSL_free(point);
    return fingerprint;
}

// The certificate is borrowed from the server configuration: do not free it, and do not use it
// after the identity and other holders of that configuration are gone.
X509* certificate_of(const NativeTlsIdentity& identity) {
    return SSL_CTX_get0_certificate(identity.server_config.get());
}

// "DNS:name" / "IP:address" for each alternative name, in order.
std::vector<std::string> alternative_names(X509* cert) {
    std::vector<std::string> out;
    // Null when the certificate has no such extension, in which case the loop is skipped and the
    // list comes back empty.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            // The length is passed explicitly because an ASN.1 string carries its own, so a zero
            // byte inside a name would appear in the result and not cut it short.
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                               static_cast<size_t>(ASN1_STRING_length(name->d.dNSName))));
        } else if (name->type == GEN_IPADD) {
            char text[INET6_ADDRSTRLEN] = {};
            // The address is stored as raw bytes, 4 for IPv4 and 16 for IPv6, so its length picks
            // the family.
            const int family = ASN1_STRING_length(name->d.iPAddress) == 4 ? AF_INET : AF_INET6;
            ::inet_ntop(family, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
            out.push_back(std::string("IP:") + text);
        } else {
            out.push_back("other");
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

// Seconds from now to the given certificate time.
long seconds_from_now(const ASN1_TIME* when) {
    int days = 0, seconds = 0;
    // A null start time means now. Days and seconds carry the same sign, so a time one day and 3
    // seconds ago gives -1 and -3, which add up to -86403.
    EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, when), 1);
    return days * 86400L + seconds;
}

// GoogleTest builds a new fixture for each test, so each begins with a scratch folder of its own
// and no TLS folder in it.
class TlsFolder : public ::testing::Test {
protected:
    ScratchFolder scratch;
    // The members are initialised in the order they are declared: this path needs scratch, and
    // key_path needs this one. Keep that order.
    fs::path folder = scratch / "data" / "Kestrova" / "tls";
    fs::path key_path = tls_private_key_path(folder, RECEIVER_ID);

    // Stands for one start of the receiver. The id and folder stay fixed, so repeated calls meet
    // the same key file and only the host in the certificate changes.
    Result<NativeTlsIdentity> start(std::string_view host = "192.168.1.20") {
        return load_or_create_tls_identity(folder, RECEIVER_ID, host, no_bonjour_name);
    }
};

TEST(TlsIdentityRoot, FollowsTheUserDataFolder) {
    // The XDG folder counts only as an absolute path, so "" and "relative/xdg" fall through to the
    // home folder. An unset or empty home falls through to the account's home, and with none of
    // them the path starts at the current folder.
    const struct { const char* xdg; const char* home; const char* account; const char* expected; } cases[] = {
        {"/data/xdg", "/home/ann", nullptr, "/data/xdg/Kestrova/tls"},
        {nullptr, "/home/ann", "/home/bob", "/home/ann/.local/share/Kestrova/tls"},
        {"", "/home/ann", nullptr, "/home/ann/.local/share/Kestrova/tls"},
        {"relative/xdg", "/home/ann", nullptr, "/home/ann/.local/share/Kestrova/tls"},
        {nullptr, nullptr, "/home/bob", "/home/bob/.local/share/Kestrova/tls"},
        {nullptr, "", "/home/bob", "/home/bob/.local/share/Kestrova/tls"},
        {nullptr, nullptr, nullptr, "./.local/share/Kestrova/tls"},
        {"/data/xdg", nullptr, nullptr, "/data/xdg/Kestrova/tls"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tls_identity_root_from(c.xdg, c.home, c.account), fs::path(c.expected))
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

TEST(TlsIdentityRoot, KeyFileIsNamedByTheReceiverIdHash) {
    EXPECT_EQ(tls_private_key_path("/t/tls", "receiver-1"),
              fs::path("/t/tls") / (token_hash("receiver-1") + ".p256.pk8"));
}

TEST_F(TlsFolder, FirstStartCreatesAPrivateKeyFileThatLaterStartsReuse) {
    auto first = start("192.168.1.20");
    ASSERT_TRUE(first) << first.error();
    EXPECT_THAT(first->fingerprint, ::testing::MatchesRegex("[0-9a-f]{64}"));

    // Only the key file is left, named by 64 hex digits, private to the owner, plain PKCS#8 DER.
    const auto names = folder_names(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(names[0], ::testing::MatchesRegex("[0-9a-f]{64}\\.p256\\.pk8"));
    EXPECT_EQ(file_mode(key_path), 0600u);
    const std::string der = read_file(key_path);
    // Decoding moves the cursor past the bytes it used. Finding it at the end of the data
    // afterwards proves that nothing follows the key structure.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(cursor, reinterpret_cast<const unsigned char*>(der.data()) + der.size());
    PKCS8_PRIV_KEY_INFO_free(info);

    // The fingerprint is the one a peer computes from the certificate's public key.
    EXPECT_EQ(first->fingerprint, fingerprint_of(X509_get0_pubkey(certificate_of(*first))));

    // A restart and a change of address or host keep the key: same fingerprint, file untouched.
    for (const char* host : {"192.168.1.20", "10.0.0.7", "studio.local", "fe80::1"}) {
        auto again = start(host);
        ASSERT_TRUE(again) << host << ": " << again.error();
        EXPECT_EQ(again->fingerprint, first->fingerprint) << host;
    }
    EXPECT_EQ(read_file(key_path), der);
    // The listing must match as well, so the four restarts added no second key and left no
    // temporary file.
    EXPECT_EQ(names, folder_names(folder));

    // Another receiver id has a key of its own.
    auto other = load_or_create_tls_identity(folder, "receiver-other", "192.168.1.20", no_bonjour_name);
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(other->fingerprint, first->fingerprint);
}

TEST_F(TlsFolder, WidenedPermissionsAreSetBackAtTheNextStart) {
    // The first start creates the key and the second takes the path for an existing one, so the
    // mode is shown to be corrected on reuse as well as at creation.
    ASSERT_TRUE(start());
    ASSERT_EQ(::chmod(key_path.c_str(), 0644), 0);
    ASSERT_TRUE(start());
    EXPECT_EQ(file_mode(key_path), 0600u);
}

TEST_F(TlsFolder, SymbolicLinkToAKeyFileCounts) {
    ASSERT_TRUE(fs::create_directories(folder));
    auto key = new_key();
    write_file(scratch / "elsewhere.pk8", pkcs8_der(key.get()));
    fs::create_symlink(scratch / "elsewhere.pk8", key_path);
    auto identity = start();
    ASSERT_TRUE(identity) << identity.error();
    // A match with the linked key proves that the start read through the link. A newly made key
    // would have another fingerprint.
    EXPECT_EQ(identity->fingerprint, fingerprint_of(key.get()));
}

// A damaged key file stops every start with the same error and is never replaced.
TEST_F(TlsFolder, DamagedKeyFileIsRefusedAndKept) {
    auto key = new_key();
    const std::string good = pkcs8_der(key.get());
    BIO* pem = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(pem, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* pem_data = nullptr;
    // The pointer leads into the BIO's own memory, so the text has to be copied before the BIO is
    // freed.
    const long pem_length = BIO_get_mem_data(pem, &pem_data);
    const std::string pem_text(pem_data, static_cast<size_t>(pem_length));
    BIO_free(pem);
    auto other_curve = new_key("P-384");
    // The key's public point ends the file: put another key's valid point there.
    auto stranger = new_key();
    unsigned char* stranger_point = nullptr;
    ASSERT_EQ(EVP_PKEY_get1_encoded_public_key(stranger.get(), &stranger_point), 65u);
    // Confirms the layout that the splice below relies on: the last 65 bytes of the file are the
    // uncompressed point with its leading 0x04.
    ASSERT_EQ(static_cast<unsigned char>(good[good.size() - 65]), 0x04);
    // Equal lengths keep the DER structure valid, and the private number and the new point are
    // each valid alone. Only checking that the two belong together can reject this file.
    const std::string wrong_point =
        good.substr(0, good.size() - 65) + std::string(reinterpret_cast<char*>(stranger_point), 65);
    OPENSSL_free(stranger_point);

    // The cases run from no bytes at all to a well-formed file whose halves disagree. The trailing
    // zero is built with a count because appending the literal "\0" would add nothing.
    const struct { const char* what; std::string content; } cases[] = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() / 2)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"trailing data", good + std::string(1, '\0')},
        {"PEM armour", pem_text},
        {"P-384 key", pkcs8_der(other_curve.get())},
        {"public key of another key", wrong_point},
    };
    ASSERT_TRUE(fs::create_directories(folder));
    for (const auto& c : cases) {
        write_file(key_path, c.content);
        // The second attempt shows that the first did not quietly repair or replace the file. The
        // byte comparison after the loop confirms it.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto identity = start();
            ASSERT_FALSE(identity) << c.what;
            EXPECT_THAT(identity.error(), StartsWith(std::string(LOAD_FAILED))) << c.what;
        }
        EXPECT_EQ(read_file(key_path), c.content) << c.what;
        EXPECT_EQ(folder_names(folder).size(), 1u) << c.what;
    }
    // The same bytes, intact, load and give the key's own fingerprint.
    write_file(key_path, good);
    auto identity = start();
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(identity->fingerprint, fingerprint_of(key.get()));
}

TEST_F(TlsFolder, UnusableLocationsFailWithTheirStep) {
    // A file where the TLS folder should be.
    ASSERT_TRUE(fs::create_directories(folder.parent_path()));
    write_file(folder, "not a folder");
    auto blocked = start();
    ASSERT_FALSE(blocked);
    // The expected text holds the system's own message and number, here 17 for EEXIST as on Linux.
    EXPECT_EQ(blocked.error(), "unable to create Kestrova TLS identity folder: File exists (os error 17)");
    fs::remove(folder);

    // Something other than a regular file under the key name is not overwritten.
    ASSERT_TRUE(fs::create_directories(key_path));
    auto occupied = start();
    ASSERT_FALSE(occupied);
    EXPECT_THAT(occupied.error(), StartsWith("unable to store Kestrova TLS private key: "));
    EXPECT_TRUE(fs::is_directory(key_path));
    fs::remove(key_path);

    // A check that follows the link finds no key, yet the link occupies the name. Storing must
    // then fail with "File exists", neither replacing the link nor creating a file at its target.
    fs::create_symlink(scratch / "missing-target", key_path);
    auto dangling = start();
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error(), "unable to store Kestrova TLS private key: File exists (os error 17)");
    EXPECT_TRUE(fs::is_symlink(key_path));
    EXPECT_FALSE(fs::exists(scratch / "missing-target"));
    EXPECT_EQ(folder_names(folder).size(), 1u);  // no temporary file left behind

    // A key file that cannot be read.
    fs::remove(key_path);
    // A good key has to exist first, so that the next start fails while reading and not while
    // creating.
    ASSERT_TRUE(start());
    // The first open from here on fails with EACCES. Injecting the error also works when the tests
    // run as root, for whom removing the read permission would change nothing.
    sys::FaultScope denied(sys::Op::open, 1, EACCES);
    auto unreadable = start();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "unable to read Kestrova TLS private key: Permission denied (os error 13)");
}

// A failed first write never leaves a key under the name (nor a temporary file), so the next
// start simply makes the key; only the final folder sync fails with the key already in place.
TEST_F(TlsFolder, FailedFirstWriteLeavesNothingHalfDone) {
    // The rows follow the steps of storing a key: open, write, sync the file, rename it into
    // place, sync the folder. Each names the call to break by kind and count. The write with error
    // 0 has no system error to report, so the whole-buffer message is expected.
    const struct {
        sys::Op op;
        uint64_t nth;
        int error;
        const char* expected;
        // True only for the second sync, which comes after the rename. The retry must then load
        // the stored key and not make another.
        bool key_in_place;
    } cases[] = {
        {sys::Op::open, 1, ENOSPC, "unable to store Kestrova TLS private key: No space left on device (os error 28)", false},
        {sys::Op::write, 1, ENOSPC, "unable to write Kestrova TLS private key: No space left on device (os error 28)", false},
        {sys::Op::write, 1, 0, "unable to write Kestrova TLS private key: failed to write whole buffer", false},
        {sys::Op::sync, 1, EIO, "unable to protect Kestrova TLS private key: Input/output error (os error 5)", false},
        {sys::Op::rename, 1, EACCES, "unable to store Kestrova TLS private key: Permission denied (os error 13)", false},
        {sys::Op::sync, 2, EIO, "unable to protect Kestrova TLS private key: Input/output error (os error 5)", true},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left, so each case is a first start again.
        fs::remove_all(folder);
        {
            // The inner block ends the fault before the retry below, which has to run undisturbed.
            sys::FaultScope fault(c.op, c.nth, c.error);
            auto identity = start();
            ASSERT_FALSE(identity) << c.expected;
            EXPECT_EQ(identity.error(), c.expected);
            // Shows that the start really reached the chosen call, so the error came from the
            // injected fault.
            EXPECT_TRUE(fault.fired());
        }
        // Listing a missing folder would throw, so this also requires the folder itself to exist
        // after each failure.
        EXPECT_EQ(folder_names(folder).size(), c.key_in_place ? 1u : 0u) << c.expected;
        const std::string before = c.key_in_place ? read_file(key_path) : "";
        auto retried = start();
        ASSERT_TRUE(retried) << c.expected << ": " << retried.error();
        if (c.key_in_place) {
            EXPECT_EQ(read_file(key_path), before);
        }
        EXPECT_EQ(folder_names(folder).size(), 1u);
    }
}

// The key is named by the receiver id: a backup folder that has never been paired must come
// back with the same id after a restart, or its key, and the fingerprint a pairing link already
// shown pins, would be new.
TEST_F(TlsFolder, AFreshBackupFolderKeepsItsKeyAcrossRestarts) {
    const fs::path backup_root = scratch / "space";
    fs::create_directories(backup_root);
    std::vector<std::string> ids, fingerprints;
    // The counter hides the fixture's start(), and the id comes from the loaded core and not from
    // RECEIVER_ID. The core is destroyed at the end of each round, so the second round has to find
    // its id on disk.
    for (int start = 0; start < 2; ++start) {
        auto core = testing::load_core(backup_root);
        ASSERT_TRUE(core) << core.error();
        auto identity = load_or_create_tls_identity(folder, core->receiver_id, "192.168.1.20", no_bonjour_name);
        ASSERT_TRUE(identity) << identity.error();
        ids.push_back(core->receiver_id);
        fingerprints.push_back(identity->fingerprint);
    }
    EXPECT_EQ(ids[1], ids[0]);
    EXPECT_EQ(fingerprints[1], fingerprints[0]);
    // An id that changed between the rounds would have left two key files here.
    EXPECT_EQ(folder_names(folder).size(), 1u);
}

// Receivers of one id starting together end with one key: each either shares it or fails to
// store its own; no start returns a fingerprint the file does not hold.
TEST_F(TlsFolder, ConcurrentFirstStartsAgreeOnOneKey) {
    constexpr int starters = 8;
    // Each slot is filled beforehand so that a thread can assign to its own one. No two threads
    // share a slot and the results are read after the joins, so no lock is needed.
    std::vector<Result<NativeTlsIdentity>> results(starters, fail("not run"));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < starters; ++i) {
        // The index is captured by value because the loop changes it while threads are running.
        // Waiting on the flag makes the first starts overlap, which starting the threads one by
        // one might not.
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            results[i] = start();
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();

    // The file is read once all starters are done, so its key is the final one, and each
    // successful result has to carry that key's fingerprint.
    auto stored = read_tls_key(key_path);
    ASSERT_TRUE(stored) << stored.error();
    const auto expected = tls_key_fingerprint(**stored);
    ASSERT_TRUE(expected);
    int succeeded = 0;
    for (const auto& result : results) {
        if (result) {
            ++succeeded;
            EXPECT_EQ(result->fingerprint, *expected);
        } else {
            EXPECT_THAT(result.error(), StartsWith("unable to store Kestrova TLS private key: "));
        }
    }
    // Losing the race is allowed, but not for everyone: with 8 starters up to 7 may fail to store,
    // and one at least must succeed.
    EXPECT_GE(succeeded, 1);
    EXPECT_EQ(folder_names(folder).size(), 1u);
}

TEST(TlsCertificate, NamesFollowTheHostRule) {
    const struct {
        const char* host;
        std::optional<std::string> bonjour;
        bool asks;  // only a private IPv4 host asks for the Bonjour name
        std::vector<std::string> expected;
    } cases[] = {
        {"192.168.1.20", "studio-mac.local", true, {"IP:192.168.1.20", "DNS:studio-mac.local"}},
        {"10.4.0.9", "studio-mac.local", true, {"IP:10.4.0.9", "DNS:studio-mac.local"}},
        {"172.31.0.2", "studio-mac.local", true, {"IP:172.31.0.2", "DNS:studio-mac.local"}},
        {"192.168.1.20", std::nullopt, true, {"IP:192.168.1.20"}},
        {"studio-mac.local", "studio-mac.local", false, {"DNS:studio-mac.local"}},
        {"localhost", "studio-mac.local", false, {"DNS:localhost"}},
        {"127.0.0.1", "studio-mac.local", false, {"IP:127.0.0.1"}},
        {"169.254.7.7", "studio-mac.local", false, {"IP:169.254.7.7"}},
        {"fe80::1", "studio-mac.local", false, {"IP:fe80::1"}},
        {"fd12::5", "studio-mac.local", false, {"IP:fd12::5"}},
    };
    for (const auto& c : cases) {
        // Counts the calls, so a lookup whose answer is then ignored would still be noticed, as
        // would a second one for the same certificate.
        int asked = 0;
        const BonjourHostnameSource bonjour = [&] {
            ++asked;
            return c.bonjour;
        };
        auto key = new_key();
        // Taken before the key is moved into the identity, after which this variable no longer
        // holds it.
        const std::string expected_fingerprint = fingerprint_of(key.get());
        auto identity = tls_identity_from_key(std::move(key), c.host, bonjour);
        ASSERT_TRUE(identity) << c.host << ": " << identity.error();
        X509* cert = certificate_of(*identity);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(alternative_names(cert), c.expected) << c.host;
        EXPECT_EQ(asked, c.asks ? 1 : 0) << c.host;
        EXPECT_EQ(identity->fingerprint, expected_fingerprint) << c.host;
    }
}

TEST(TlsCertificate, IsSelfSignedForServerAuthenticationFromADayAgo) {
    auto key = new_key();
    auto identity = tls_identity_from_key(std::move(key), "192.168.1.20", no_bonjour_name);
    ASSERT_TRUE(identity) << identity.error();
    X509* cert = certificate_of(*identity);

    char common_name[64] = {};
    ASSERT_GT(X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common_name,
                                        sizeof common_name), 0);
    EXPECT_STREQ(common_name, "Kestrova Desktop");
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 1);
    // Equal subject and issuer names only claim self-signing. The signature check with the
    // certificate's own public key on the next line proves it.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);

    const long not_before = seconds_from_now(X509_get0_notBefore(cert));
    const long not_after = seconds_from_now(X509_get0_notAfter(cert));
    // Starting 86400 seconds back keeps the certificate in date for a peer whose clock is up to a
    // day slow. The 120 seconds allow for time passing between issue and check.
    EXPECT_NEAR(not_before, -86400, 120);
    EXPECT_NEAR(not_after, 365L * 86400, 120);

    // OpenSSL returns all bits set when a usage extension is absent, so these equalities also
    // prove that both extensions are present and list one use each.
    EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_SERVER));
    // The final 0 asks about a server's own certificate, not about an issuing authority.
    EXPECT_EQ(X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 0), 1);
}

TEST(TlsCertificate, HostThatCannotBeADnsNameIsRefused) {
    // None of these reads as an IP address, so each would have to become a DNS name. One is empty,
    // one contains a space and one has a letter outside ASCII, written as its two UTF-8 bytes.
    for (const char* host : {"", "studio mac.local", "caf\xc3\xa9.local"}) {
        auto identity = tls_identity_from_key(new_key(), host, no_bonjour_name);
        ASSERT_FALSE(identity) << host;
        EXPECT_THAT(identity.error(), StartsWith("unable to configure Kestrova TLS certificate SAN: ")) << host;
    }
}

TEST(ReceiverTlsHost, AcceptsOnlyLocalHttpsHostsOnTheListenerPort) {
    // A missing port means 443, the HTTPS default, so it passes on a listener at 443 and is
    // refused at 8765. IPv6 hosts arrive in brackets and are returned without them. An IPv4-mapped
    // IPv6 address is refused even when the address inside is private, and the scheme must be in
    // lower case.
    const struct {
        const char* scheme;
        std::optional<const char*> host;
        std::optional<uint16_t> port;
        uint16_t listener;
        std::optional<const char*> expected;  // none: the refusal
    } cases[] = {
        {"https", "192.168.1.20", 8765, 8765, "192.168.1.20"},
        {"https", "studio-mac.local", 8766, 8766, "studio-mac.local"},
        {"https", "localhost", 8765, 8765, "localhost"},
        {"https", "[fe80::1]", 8765, 8765, "fe80::1"},
        {"https", "[fd12::5]", 8765, 8765, "fd12::5"},
        {"https", "[::1]", 8765, 8765, "::1"},
        {"https", "10.0.0.5", std::nullopt, 443, "10.0.0.5"},
        {"https", "10.0.0.5", std::nullopt, 8765, std::nullopt},
        {"https", "192.168.1.20", 8766, 8765, std::nullopt},
        {"http", "192.168.1.20", 8765, 8765, std::nullopt},
        {"HTTPS", "192.168.1.20", 8765, 8765, std::nullopt},
        {"https", "8.8.8.8", 8765, 8765, std::nullopt},
        {"https", "example.com", 8765, 8765, std::nullopt},
        {"https", "[2001:db8::1]", 8765, 8765, std::nullopt},
        {"https", "[::ffff:192.168.1.2]", 8765, 8765, std::nullopt},
        {"https", std::nullopt, 8765, 8765, std::nullopt},
    };
    for (const auto& c : cases) {
        ReceiverUrlParts url{c.scheme, c.host ? std::optional<std::string_view>(*c.host) : std::nullopt, c.port};
        auto host = receiver_tls_host(url, c.listener);
        const std::string label = fmt::format("{}://{}:{} on {}", c.scheme, c.host.value_or("(none)"),
                                              c.port ? std::to_string(*c.port) : "-", c.listener);
        if (c.expected) {
            ASSERT_TRUE(host) << label << ": " << host.error();
            EXPECT_EQ(*host, *c.expected) << label;
        } else {
            ASSERT_FALSE(host) << label;
            EXPECT_EQ(host.error(), "receiver address requires a local HTTPS host on the same listener port");
            EXPECT_EQ(host.error().size(), 70u);
        }
    }
}

TEST(ReceiverTlsHost, ReadsAParsedBaseUrl) {
    // These go through the URL parser first, and the two steps together must return the host in
    // lower case and without brackets. A null expectation means that the URL parses but its host
    // is refused.
    const struct { const char* url; uint16_t listener; const char* expected; } cases[] = {
        {"https://[fe80::1]:8765", 8765, "fe80::1"},
        {"https://Studio-Mac.local:8765/", 8765, "studio-mac.local"},
        {"https://192.168.1.20:443", 443, "192.168.1.20"},
        {"https://192.168.1.20:8765", 8766, nullptr},
        {"http://192.168.1.20:8765", 8765, nullptr},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.url);
        ASSERT_TRUE(url) << c.url << ": " << url.error();
        auto host = receiver_tls_host(*url, c.listener);
        if (c.expected) {
            ASSERT_TRUE(host) << c.url << ": " << host.error();
            EXPECT_EQ(*host, c.expected);
        } else {
            EXPECT_EQ(host, Result<std::string>(fail(std::string(TLS_HOST_REQUIRED)))) << c.url;
        }
    }
}

// One TLS connection over a socketpair: our server side from the given SSL, an OpenSSL client
// pinned to one protocol version. One echo proves the stream works after the handshake.
struct ClientView {
    // These defaults remain when the handshake fails, so callers check this flag before they use
    // the other fields.
    bool connected = false;
    int version = 0;
    std::string echoed;
    X509* peer = nullptr;  // owned
    // Freeing null does nothing, so a failed connection needs no special case. Pass the view by
    // reference, since a copy would release the same certificate twice.
    ~ClientView() { X509_free(peer); }
};

// Returns nothing because GoogleTest's ASSERT macros need a void function. A failed one leaves
// this function but not the test, so callers check the view. The server SSL stays the caller's to
// free.
void connect_client(SSL* server, int version, ClientView& view) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Ten seconds on both ends, so a stalled handshake ends in a failed read or write and the join
    // below does not wait forever.
    const timeval limit{10, 0};
    for (int fd : fds) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    // The sockets block and each side of a handshake waits for the other, so the server needs a
    // thread of its own.
    std::thread server_side([&] {
        SSL_set_fd(server, fds[0]);
        if (SSL_accept(server) == 1) {
            char buffer[4];
            if (SSL_read(server, buffer, sizeof buffer) == 4) SSL_write(server, buffer, 4);
        }
    });

    SSL_CTX* client_config = SSL_CTX_new(TLS_client_method());
    // Equal lower and upper limits leave a single version to negotiate, so connecting at all
    // proves that the server supports it.
    SSL_CTX_set_min_proto_version(client_config, version);
    SSL_CTX_set_max_proto_version(client_config, version);
    SSL_CTX_set_verify(client_config, SSL_VERIFY_NONE, nullptr);  // the phone pins instead
    SSL* client = SSL_new(client_config);
    SSL_set_fd(client, fds[1]);
    if (SSL_connect(client) == 1) {
        view.connected = true;
        view.version = SSL_version(client);
        // Takes a reference of its own, which lets the certificate outlive the client connection
        // freed below.
        view.peer = SSL_get1_peer_certificate(client);
        char buffer[4] = {};
        if (SSL_write(client, "ping", 4) == 4 && SSL_read(client, buffer, 4) == 4) view.echoed.assign(buffer, 4);
    }
    // Freeing the SSL does not close the socket. The client end is closed before the join, so a
    // server still waiting to read sees the end of the stream. The server end is closed after it,
    // because the thread uses that end until it finishes.
    SSL_free(client);
    SSL_CTX_free(client_config);
    ::close(fds[1]);
    server_side.join();
    ::close(fds[0]);
}

TEST(TlsServerConfiguration, HandshakesWithTls13And12AndThePeerSeesThePinnedKey) {
    ScratchFolder scratch;
    auto identity = load_or_create_tls_identity(scratch / "tls", RECEIVER_ID, "192.168.1.20", no_bonjour_name);
    ASSERT_TRUE(identity) << identity.error();
    // Both versions are served from the same configuration, each on a new SSL object, because one
    // object carries one connection.
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SSL* server = SSL_new(identity->server_config.get());
        ASSERT_NE(server, nullptr);
        ClientView view;
        connect_client(server, version, view);
        SSL_free(server);
        ASSERT_TRUE(view.connected) << version;
        EXPECT_EQ(view.version, version);
        EXPECT_EQ(view.echoed, "ping");
        ASSERT_NE(view.peer, nullptr);
        EXPECT_EQ(fingerprint_of(X509_get0_pubkey(view.peer)), identity->fingerprint) << version;
        EXPECT_THAT(alternative_names(view.peer), ::testing::ElementsAre("IP:192.168.1.20"));
    }
}

// A connection keeps the configuration it was accepted with after the receiver replaces it
// (and drops the last shared reference to the old one).
TEST(TlsServerConfiguration, ReplacementLeavesAnAcceptedConnectionItsConfiguration) {
    ScratchFolder scratch;
    auto identity = load_or_create_tls_identity(scratch / "tls", RECEIVER_ID, "192.168.1.20", no_bonjour_name);
    ASSERT_TRUE(identity) << identity.error();
    // SSL_new takes its own reference to the configuration, which keeps the old one alive once the
    // identity lets go of it below.
    SSL* accepted = SSL_new(identity->server_config.get());
    ASSERT_NE(accepted, nullptr);

    auto moved = load_or_create_tls_identity(scratch / "tls", RECEIVER_ID, "10.0.0.7", no_bonjour_name);
    ASSERT_TRUE(moved) << moved.error();
    identity->server_config = moved->server_config;

    // The handshake begins only now, after the replacement, so the certificate sent shows which
    // configuration the earlier SSL object still uses.
    ClientView old_view;
    connect_client(accepted, TLS1_3_VERSION, old_view);
    SSL_free(accepted);
    ASSERT_TRUE(old_view.connected);
    EXPECT_THAT(alternative_names(old_view.peer), ::testing::ElementsAre("IP:192.168.1.20"));

    SSL* later = SSL_new(identity->server_config.get());
    ClientView new_view;
    connect_client(later, TLS1_3_VERSION, new_view);
    SSL_free(later);
    ASSERT_TRUE(new_view.connected);
    EXPECT_THAT(alternative_names(new_view.peer), ::testing::ElementsAre("IP:10.0.0.7"));
    // Both starts read the same key file, so the address in the certificate changes while the
    // public key, and with it the fingerprint a phone has pinned, stays the same.
    EXPECT_EQ(fingerprint_of(X509_get0_pubkey(new_view.peer)), fingerprint_of(X509_get0_pubkey(old_view.peer)));
}

}  // namespace
}  // namespace kestrova::native_receiver
