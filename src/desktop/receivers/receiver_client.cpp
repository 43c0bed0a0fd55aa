/*
 * Sends HTTP requests to receivers through libcurl and returns the body of the first usable
 * answer. receiver_request_body prepares the authorization line once and walks the candidates;
 * perform runs one exchange on its own easy handle, while collect_body fills a Sink whose flags
 * record why a transfer was cut short. For https the pinned keys are read before the exchange and
 * compared during the handshake. Between requests only the outcome of libcurl's global
 * initialisation is kept. The JSON calls at the end fill in a ReceiverRequest and leave the rest
 * to this path.
 */
#include "desktop/receivers/receiver_client.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/url.hpp"
#include "native_receiver/server/tls_identity.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;

// too_large is kept apart from failed because it ends the walk: the receiver did answer, so no
// other address is tried.
enum class Outcome { answered, failed, too_large };

struct Attempt {
    Outcome outcome;
    std::string text;  // the body when answered, else the failure's description
};

// Shared by perform and collect_body during one transfer. libcurl reports any refused write with
// the same error code, so the flags are what tells the causes apart.
struct Sink {
    CURL* handle = nullptr;
    std::string body;
    std::size_t max_bytes = 0;
    bool too_large = false;
    bool store_failed = false;
};

// Error bodies are dropped unread; so is a body past the limit (the transfer stops there).
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    // Returning fewer bytes than were offered makes libcurl abort the transfer. No flag is needed
    // here, as perform reads the status again.
    if (status >= 400) return 0;
    // Subtracting avoids an overflowing sum and cannot wrap, since the body never exceeds
    // max_bytes. With a limit of 10 and 8 bytes held, 2 more are taken and 3 stop the transfer.
    if (bytes > sink->max_bytes - sink->body.size()) {
        sink->too_large = true;
        return 0;
    }
    // An exception must not travel through libcurl's C code, so running out of memory becomes a
    // flag.
    try {
        sink->body.append(data, bytes);
    } catch (...) {
        sink->store_failed = true;
        return 0;
    }
    return bytes;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// call_once makes concurrent first callers wait for the one initialisation. A failure is
// remembered too and is not retried.
bool start_curl() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return started;
}

// The receivers' certificates are self-signed, made afresh for each address from one long-lived
// key per receiver in the user's TLS folder. A server is trusted when its certificate carries
// one of those keys (the fingerprints phones pin); any other server must present a chain to the
// system's roots. The host name check stays on either way.
std::vector<std::string> pinned_receiver_keys() {
    std::vector<std::string> pins;
    std::error_code error;
    const auto folder = native_receiver::tls_identity_root();
    // The error_code overloads keep a missing or unreadable folder from throwing; the pins found
    // so far are returned, possibly none. As the folder is read for each https exchange, a new key
    // counts from the next one on.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (!path.filename().string().ends_with(".p256.pk8")) continue;
        auto key = native_receiver::read_tls_key(path);
        // A key file that cannot be read is skipped, so it does not cost the other receivers their
        // pins.
        if (!key) continue;
        auto fingerprint = native_receiver::tls_key_fingerprint(**key);
        if (fingerprint) pins.push_back(std::move(*fingerprint));
    }
    return pins;
}

// Takes the place of OpenSSL's own chain check, where 1 accepts the certificate. The leaf and its
// key are borrowed from the store context and must not be freed here.
int verify_receiver_certificate(X509_STORE_CTX* store, void* arg) {
    const auto* pins = static_cast<const std::vector<std::string>*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    EVP_PKEY* key = leaf != nullptr ? X509_get0_pubkey(leaf) : nullptr;
    if (key != nullptr && !pins->empty()) {
        const auto fingerprint = native_receiver::tls_key_fingerprint(*key);
        if (fingerprint && std::find(pins->begin(), pins->end(), *fingerprint) != pins->end()) {
            // The handshake takes its verify result from this field, so a pin match has to leave
            // it at X509_V_OK.
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
        }
    }
    return X509_verify_cert(store);
}

// libcurl calls this with the new SSL context before the handshake. `pins` passes through untyped,
// so the type set in perform and the cast in verify_receiver_certificate must change together.
CURLcode install_receiver_pins(CURL*, void* ssl_ctx, void* pins) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), verify_receiver_certificate, pins);
    return CURLE_OK;
}

// Header values take visible ASCII, tabs and bytes from 0x80 on; anything else could end the
// header early and smuggle in another.
bool is_header_value(std::string_view value) {
    // The unsigned type matters: as signed char, bytes from 0x80 on would be negative and fall
    // below 0x20.
    for (const unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// The loopback control address must reach this computer, never a configured proxy.
bool is_loopback_host(std::string_view host) {
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// libcurl copies the URL and other string options but keeps bare pointers to the pins, header
// list, payload, sink and error buffer. Those locals must therefore stay alive and unchanged until
// curl_easy_perform has returned.
Attempt perform(const std::string& target, const ReceiverRequest& request, const std::string* authorization) {
    auto url = parse_url(target);
    if (!url) return {Outcome::failed, url.error()};
    if (!start_curl()) return {Outcome::failed, "the HTTP client could not be initialised"};
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return {Outcome::failed, "the HTTP client could not be initialised"};
    CURL* h = handle.get();

    const std::string href = url->href();
    curl_easy_setopt(h, CURLOPT_URL, href.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // libcurl reads 0 as "no timeout"; every request here has one.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(request.timeout.count())));
    // "*" matches every host and so also overrides a proxy set through environment variables.
    if (is_loopback_host(url->host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // Declared outside the https branch because the handshake reads it later, during
    // curl_easy_perform.
    std::vector<std::string> pins;
    if (url->scheme == "https") {
        pins = pinned_receiver_keys();
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, install_receiver_pins);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &pins);
    }

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto add_header = [&](const std::string& line) {
        // On failure the append returns null and leaves the old list intact, still owned by
        // `headers`.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) return false;
        (void)headers.release();
        // Appending to a non-empty list returns the same head pointer, so without the release
        // before it this reset would free the list it is meant to keep.
        headers.reset(grown);
        return true;
    };
    // Bodies go out at once; the receiver does not answer 100-continue.
    bool headers_built = add_header("Expect:");
    if (authorization) headers_built = headers_built && add_header(*authorization);

    std::string payload;
    switch (request.method) {
    case ReceiverMethod::get:
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        break;
    case ReceiverMethod::post:
        if (request.json_body) {
            // Invalid UTF-8 in a string is replaced with U+FFFD; the default error handler would
            // throw.
            payload = request.json_body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            headers_built = headers_built && add_header("Content-Type: application/json");
        }
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // With the size given, libcurl does not look for a closing null. A POST without JSON goes
        // out with length 0 and no JSON content type.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
        break;
    case ReceiverMethod::del:
        // Changes only the method word; the exchange otherwise runs like a GET, without a request
        // body.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    if (!headers_built) return {Outcome::failed, "the request headers could not be built"};
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    Sink sink;
    sink.handle = h;
    sink.max_bytes = request.max_answer_bytes;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The order of these checks decides the message. A 503 with a body makes collect_body return
    // 0, so `code` holds a write error, yet the status is what should be reported; the sink's
    // flags come before `code` for the same reason.
    if (status >= 400) return {Outcome::failed, fmt::format("HTTP status {}", status)};
    if (sink.too_large) {
        return {Outcome::too_large,
                fmt::format("answer exceeds the limit of {} bytes", request.max_answer_bytes)};
    }
    if (sink.store_failed) return {Outcome::failed, "the answer could not be stored"};
    if (code != CURLE_OK) {
        // libcurl does not fill the buffer for every error, so an empty one falls back to the
        // general text for the code.
        return {Outcome::failed, error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code)};
    }
    return {Outcome::answered, std::move(sink.body)};
}

}  // namespace

Result<std::string> receiver_request_body(const std::vector<std::string>& candidates,
                                          const ReceiverRequest& request) {
    std::optional<std::string> authorization;
    // Checked before the walk, so an unusable token fails at once and nothing is sent.
    if (request.bearer_token) {
        if (!is_header_value(*request.bearer_token)) {
            return fail("receiver request failed: the bearer token is not a valid header value");
        }
        authorization = fmt::format("Authorization: Bearer {}", *request.bearer_token);
    }

    // This first value is the result when the candidate list is empty.
    std::string last_failure = "receiver request failed: no receiver address to try";
    for (const auto& candidate : candidates) {
        // The timeout applies to each attempt, not to the walk: three silent candidates at 4000 ms
        // can take 12 seconds.
        Attempt attempt = perform(candidate + request.path, request, authorization ? &*authorization : nullptr);
        switch (attempt.outcome) {
        case Outcome::answered:
            return std::move(attempt.text);
        case Outcome::too_large:
            return fail(fmt::format("receiver JSON was invalid: {}", attempt.text));
        case Outcome::failed:
            last_failure = fmt::format("receiver request failed: {}", attempt.text);
            break;
        }
    }
    return fail(std::move(last_failure));
}

Result<nlohmann::json> get_json_with_token(std::string_view base_url, std::string_view path,
                                           std::string_view token, std::chrono::milliseconds timeout) {
    // The method stays at its default, GET.
    ReceiverRequest request;
    request.path = std::string(path);
    request.bearer_token = std::string(token);
    request.timeout = timeout;
    return request_receiver_json<nlohmann::json>(receiver_request_base_urls(base_url), request);
}

Result<nlohmann::json> post_json_with_token_timeout(std::string_view base_url, std::string_view path,
                                                    std::string_view token, const nlohmann::json& body,
                                                    std::chrono::milliseconds timeout) {
    ReceiverRequest request;
    request.method = ReceiverMethod::post;
    request.path = std::string(path);
    request.bearer_token = std::string(token);
    request.json_body = body;
    request.timeout = timeout;
    return request_receiver_json<nlohmann::json>(receiver_request_base_urls(base_url), request);
}

}  // namespace kestrova::desktop
