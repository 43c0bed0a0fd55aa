/*
 * Runs the updater's GET requests through libcurl. Both public functions build a Sink with their
 * own size limit and destination and hand it to get(), which requests one address at a time and
 * follows redirects itself, so that each hop is checked before it is contacted. During a transfer
 * libcurl passes body bytes to receive(), which lets only those of a 2xx answer through to the
 * Sink. Afterwards get() looks at the Sink's failure first, then at the status and libcurl's
 * result, because a refused write reaches libcurl only as a generic write error.
 */
#include "app/update_transport.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/update_urls.hpp"
#include "common/fault_injection.hpp"
#include "common/url.hpp"

namespace kestrova::app_updates {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// The outcome of the one global initialisation is kept: if it fails, later requests fail too
// instead of trying again.
bool start_curl() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return started;
}

bool is_loopback_host(std::string_view host) {
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// 300 and 304 are left out, so they end in get() as an unexpected HTTP status.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where the body of the final answer goes. Bodies of redirects are dropped; an answer of 400 or
// more ends the transfer unread.
struct Sink {
    // Set anew for each hop, because receive() asks this handle for the status of the answer being
    // read.
    CURL* handle = nullptr;
    std::function<bool(std::string_view)> write;  // false: stop, `failure` says why
    std::optional<UpdaterFailure> failure;
};

size_t receive(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    // Claiming the bytes as consumed lets the transfer finish normally, so get() can still read
    // the redirect address.
    if (status >= 300 && status < 400) return bytes;
    // Returning less than was offered makes libcurl stop with a write error. For a 404 with a
    // body, get() then reports the status, which it tests before the result code.
    if (status < 200 || status >= 300) return 0;
    return sink->write(std::string_view(data, bytes)) ? bytes : 0;
}

// Applied afresh to each address of the chain; a stall rate of 0 leaves the stall limit off.
struct Limits {
    std::chrono::milliseconds total;
    long stall_bytes_per_second = 0;
    std::chrono::seconds stall_time{0};
};

// One GET per address of the chain; the final answer's status (2xx).
UpdaterResult<long> get(std::string_view start, const UpdateTransport& transport, const Limits& limits, Sink& sink) {
    if (!start_curl()) return updater_failure("the HTTP client could not be initialised");
    std::string target(start);
    // Each hop is compared with the first address, not with the one before it. The first address
    // passes through the same check.
    const auto origin = parse_url(start);
    for (std::size_t requested = 1;; ++requested) {
        auto url = parse_url(target);
        if (!url || !origin || !is_https_update_url(*url) || !same_update_origin(*url, *origin)) {
            return network_failure(std::string(UNSUPPORTED_UPDATE_REDIRECT));
        }
        // A new handle per hop, so no connection or option carries over from the previous address.
        std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
        if (!handle) return updater_failure("the HTTP client could not be initialised");
        CURL* h = handle.get();
        const std::string href = url->href();
        curl_easy_setopt(h, CURLOPT_URL, href.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (transport.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, transport.ca_file->c_str());
        // "*" switches off any proxy, including one from the environment, which could not reach
        // this machine's own loopback address.
        if (is_loopback_host(url->host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        // At least 1 ms, since libcurl reads 0 as its default connect timeout here and as no limit
        // at all for the total below.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, transport.connect_timeout.count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, limits.total.count()));
        if (limits.stall_bytes_per_second > 0) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_second);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_time.count()));
        }
        sink.handle = h;
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receive);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        if (transport.abandoned) {
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, +[](void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
                return (*static_cast<const std::function<bool()>*>(data))() ? 1 : 0;
            });
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transport.abandoned);
            // libcurl calls the progress function only when this is off.
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        }
        char error_buffer[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

        const CURLcode code = curl_easy_perform(h);
        if (sink.failure) return std::unexpected(*sink.failure);
        if (code == CURLE_ABORTED_BY_CALLBACK) return network_failure(std::string(ABANDONED_UPDATE_REQUEST));
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // Tested before the result code, because receive() cuts such an answer short and the code
        // would only say that writing failed.
        if (status >= 400) return network_failure(fmt::format("the update service answered HTTP status {}", status));
        if (code != CURLE_OK) {
            return network_failure(fmt::format("update request failed: {}",
                                               error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code)));
        }
        if (is_redirect(status)) {
            const char* location = nullptr;
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
            // `requested` includes the address just answered: with a limit of 10, a redirect from
            // the ninth address is followed and one from the tenth is refused. The origin is
            // checked at the top of the loop.
            if (location == nullptr || !is_https_update_url(location) || requested >= UPDATE_REDIRECT_CHAIN_LIMIT) {
                return network_failure(std::string(UNSUPPORTED_UPDATE_REDIRECT));
            }
            // Copied while the handle is alive, as libcurl owns the text behind `location`.
            target = location;
            continue;
        }
        if (status < 200 || status >= 300) {
            return network_failure(fmt::format("the update service answered HTTP status {}", status));
        }
        return status;
    }
}

}  // namespace

UpdaterResult<std::optional<std::string>> fetch_update_text(std::string_view url, const UpdateTransport& transport,
                                                            std::size_t max_bytes) {
    std::string body;
    Sink sink;
    sink.write = [&](std::string_view bytes) {
        // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 100
        // and 90 bytes held, 10 more are taken and 11 are refused.
        if (bytes.size() > max_bytes - body.size()) {
            sink.failure = UpdaterFailure{UpdaterFailureKind::other,
                                          fmt::format("the update answer exceeds the limit of {} bytes", max_bytes)};
            return false;
        }
        body.append(bytes);
        return true;
    };
    auto status = get(url, transport, Limits{transport.manifest_timeout}, sink);
    if (!status) return std::unexpected(std::move(status.error()));
    // Keeps "no content" apart from a 200 with an empty body, which gives an empty string.
    if (*status == 204) return std::optional<std::string>();
    return std::optional<std::string>(std::move(body));
}

// On failure the bytes already written stay in the file; this function neither truncates it nor
// moves its offset back.
UpdaterResult<std::uint64_t> download_update_file(std::string_view url, const UpdateTransport& transport, int fd) {
    std::uint64_t written = 0;
    Sink sink;
    sink.write = [&](std::string_view bytes) {
        if (bytes.size() > transport.max_package_bytes - written) {
            sink.failure =
                UpdaterFailure{UpdaterFailureKind::other,
                               fmt::format("the update package exceeds the limit of {} bytes", transport.max_package_bytes)};
            return false;
        }
        if (auto result = sys::write_all(fd, bytes); !result) {
            sink.failure = UpdaterFailure{UpdaterFailureKind::other,
                                          fmt::format("unable to store the update package: {}", result.error().text())};
            return false;
        }
        written += bytes.size();
        return true;
    };
    auto status = get(url, transport,
                      Limits{transport.download_timeout, transport.stall_bytes_per_second, transport.stall_time}, sink);
    if (!status) return std::unexpected(std::move(status.error()));
    return written;
}

}  // namespace kestrova::app_updates
