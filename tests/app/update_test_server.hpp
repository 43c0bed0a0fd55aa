/*
 * The constructor makes the certificates and the TLS context, binds a listening socket and only
 * then starts the thread that runs serve(), which passes each connection with a finished handshake
 * to answer(). That thread and the tests share the routes, the requested paths and the held path,
 * all under one mutex. A path is recorded before its hold is waited for, so a test can see through
 * count() that a request has arrived and stalled, and then call release(). A held answer also
 * keeps later connections waiting. The destructor ends the thread before it frees what the thread
 * uses.
 */
#pragma once
// An https server on 127.0.0.1 for the updater's tests, with a CA of its own made afresh (its
// certificate is written to a file the updater is told to trust). One thread answers one
// connection at a time from a table of routes, then closes it; unknown paths get 404.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrova::testing {

// answer() writes Content-Length and Connection itself, so the headers hold only what a route
// needs besides; names and values go out as given.
struct TestReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

inline TestReply redirect_to(std::string location, int status = 302) {
    return TestReply{status, "", {{"Location", std::move(location)}}};
}

class UpdateTestServer {
public:
    // Writes the CA certificate to `ca_file`.
    explicit UpdateTestServer(const std::filesystem::path& ca_file) {
        // The CA key signs both certificates, its own (a null issuer means self-signed) and the
        // server's. Once the server's is signed and the PEM is written, neither CA object is
        // needed again.
        EVP_PKEY* ca_key = EVP_EC_gen("P-256");
        X509* ca = make_certificate(ca_key, nullptr, ca_key, "Kestrova Test CA", true);
        key_ = EVP_EC_gen("P-256");
        certificate_ = make_certificate(key_, ca, ca_key, "127.0.0.1", false);
        FILE* out = std::fopen(ca_file.c_str(), "w");
        // A fatal assertion returns from its function with a value, which a constructor cannot do,
        // so a failure is recorded and construction goes on.
        if (out == nullptr || PEM_write_X509(out, ca) != 1) ADD_FAILURE() << "unable to write the test CA";
        if (out != nullptr) std::fclose(out);
        X509_free(ca);
        EVP_PKEY_free(ca_key);

        context_ = SSL_CTX_new(TLS_server_method());
        // The context takes its own references to the certificate and key, so the destructor still
        // frees ours.
        SSL_CTX_use_certificate(context_, certificate_);
        SSL_CTX_use_PrivateKey(context_, key_);

        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // The port stays 0 from the braces, so bind picks a free one and getsockname reads it
        // back; servers in parallel tests do not collide.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last: serve() uses the listener and the context at once, and the mutex and
        // tables, though declared after the thread, exist by the time the body runs.
        thread_ = std::thread([this] { serve(); });
    }
    ~UpdateTestServer() {
        // An answer may be waiting on its hold, and join() would then never return. The flag alone
        // does not wake it.
        release();
        stop_ = true;
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
        X509_free(certificate_);
        EVP_PKEY_free(key_);
    }
    // The thread holds this object's address and the OpenSSL pointers are freed exactly once, so
    // copying is ruled out.
    UpdateTestServer(const UpdateTestServer&) = delete;
    UpdateTestServer& operator=(const UpdateTestServer&) = delete;

    std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }
    std::uint16_t port() const { return port_; }

    void route(std::string path, TestReply reply) {
        // A path that already has a reply gets the new one. A request copies its reply before it
        // waits, so a change made during a hold affects only later requests.
        std::lock_guard lock(mutex_);
        routes_[std::move(path)] = std::move(reply);
    }
    // The answer to `path` waits, once its request has arrived, until release(): a download
    // that stalls.
    void hold(std::string path) {
        // There is one slot: holding a second path replaces the first.
        std::lock_guard lock(mutex_);
        held_ = std::move(path);
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_.reset();
        released_.notify_all();
    }
    // The paths requested so far, in order.
    std::vector<std::string> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }
    // Compares the whole request target, so a query string is part of the path.
    std::size_t count(std::string_view path) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& p : requested_) n += p == path;
        return n;
    }

private:
    // A null issuer makes the certificate self-signed. The caller owns the result.
    static X509* make_certificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* name, bool ca) {
        X509* cert = X509_new();
        // Versions count from zero: 2 means X.509 v3, which extensions need.
        X509_set_version(cert, 2);
        static std::atomic<long> serial{1};
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
        // The subject must be set by now, since a self-signed certificate copies it as its issuer.
        X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : X509_get_subject_name(cert));
        X509V3_CTX ctx;
        // The "hash" and "keyid" values below are computed from these two certificates, so the
        // public key must already be set and the issuer must carry a subject key identifier.
        X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
        const auto add = [&](int nid, const char* value) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            // The certificate stores a copy, so the extension is freed here.
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        };
        add(NID_subject_key_identifier, "hash");
        if (ca) {
            add(NID_basic_constraints, "critical,CA:TRUE");
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            add(NID_authority_key_identifier, "keyid");
            add(NID_basic_constraints, "critical,CA:FALSE");
            // url() names the host by address, and clients match an address against an IP entry.
            add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
            add(NID_ext_key_usage, "serverAuth");
        }
        // Signed last, because the signature covers every field and extension above.
        X509_sign(cert, issuer_key, EVP_sha256());
        return cert;
    }

    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // Waking every 20 ms lets the loop notice the stop flag when no client connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // A silent client blocks a single read or write for at most five seconds, not the only
            // thread for good.
            timeval timeout{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, fd);
            // A client that breaks off the handshake, for instance because it does not trust the
            // CA, leaves no entry in the requested paths.
            if (SSL_accept(ssl) == 1) answer(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(fd);
        }
    }

    void answer(SSL* ssl) {
        std::string head;
        char buffer[4096];
        // Reads up to the blank line that ends the head; a request that closes early gets no
        // answer, and the size limit bounds the buffer.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0) return;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        const auto first_space = head.find(' ');
        const auto second_space = head.find(' ', first_space + 1);
        if (first_space == std::string::npos || second_space == std::string::npos) return;
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from 4 give "/a".
        const std::string path = head.substr(first_space + 1, second_space - first_space - 1);
        TestReply reply{404, "not found", {}};
        {
            std::lock_guard lock(mutex_);
            requested_.push_back(path);
            if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
        }
        {
            std::unique_lock lock(mutex_);
            // An empty optional differs from every string, so only the held path waits.
            released_.wait(lock, [&] { return held_ != path; });
        }
        std::string out = fmt::format("HTTP/1.1 {} Reply\r\nContent-Length: {}\r\nConnection: close\r\n", reply.status,
                                      reply.body.size());
        for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
        out += "\r\n";
        out += reply.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            const int put = SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent));
            // The client has gone, as when it cancels a download; the rest of the reply is
            // dropped.
            if (put <= 0) return;
            sent += static_cast<std::size_t>(put);
        }
    }

    EVP_PKEY* key_ = nullptr;
    X509* certificate_ = nullptr;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::optional<std::string> held_;
    std::map<std::string, TestReply> routes_;
    std::vector<std::string> requested_;
};

}  // namespace kestrova::testing
