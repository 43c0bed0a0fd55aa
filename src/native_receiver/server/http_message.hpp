#pragma once
// The receiver's HTTP values: a request as read from the connection, an answer with its wire
// form (body in memory or streamed from a file), JSON and error answers, and the two request
// utilities every route shares (JSON bodies, query parameters).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fault_injection.hpp"
#include "common/http_error.hpp"
#include "common/io_error.hpp"
#include "common/url.hpp"
#include "native_receiver/server/receiver_stream.hpp"
#include "native_receiver/server/request_body_sink.hpp"

namespace kestrova::native_receiver {

struct HttpRequest {
    std::string method;  // as received, no case change
    std::string target;  // as received; the router parses it
    // Names trimmed and lower-cased (ASCII), values trimmed; names are unique.
    std::map<std::string, std::string> headers;
    std::string body;
    // A body its route took as it came (request_body_sink.hpp): then `body` stays empty and
    // the sink holds what became of its `sunk_body_bytes` bytes.
    std::shared_ptr<RequestBodySink> body_sink;
    std::uint64_t sunk_body_bytes = 0;

    std::uint64_t body_bytes() const { return body_sink ? sunk_body_bytes : body.size(); }
    const std::string* header(std::string_view name) const;
    // False only when a "connection" header lists "close" (any ASCII case).
    bool wants_keep_alive() const;
};

struct HttpResponseBody {
    struct Bytes {
        std::string data;
    };
    // A byte range of a file the route opened and checked. It is read from that descriptor
    // when the answer is written, so whatever takes the file's path meanwhile (a link to
    // another file among them) is never what goes out.
    struct File {
        std::shared_ptr<const sys::Fd> descriptor;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    std::variant<Bytes, File> value;

    std::uint64_t length() const;
};

inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json; charset=utf-8";

struct HttpResponse {
    std::uint16_t status = 200;
    std::string_view reason = "OK";
    std::string content_type;
    HttpResponseBody body;
    std::vector<std::pair<std::string, std::string>> headers;  // written after the fixed ones

    // Pretty-printed (two spaces, keys in byte order); a value that cannot be written gives
    // "{}".
    static HttpResponse json(std::uint16_t status, nlohmann::json value);
    // {"error": message}
    static HttpResponse json_error(std::uint16_t status, std::string_view message);
    // {"error": message} plus "error_code" when the error has one.
    static HttpResponse from(HttpError error);

    std::uint64_t body_length() const { return body.length(); }
    // Status line, Content-Type, Content-Length, Cache-Control, Connection, the extra headers,
    // the blank line.
    std::string header_bytes(bool keep_alive) const;
    // Head and body; no flush. A file that ends early fails with UnexpectedEof "restore file
    // changed while streaming", possibly after the head went out; a file body without a
    // descriptor fails with "Bad file descriptor (os error 9)".
    IoResult<void> write_to(ReceiverStream& stream, bool keep_alive) const;
};

// The reason phrase of a status, each registered status its own ("Too Many Requests" for
// 429); empty for a status outside the registry (the status line then ends after the code).
std::string_view reason_phrase(std::uint16_t status);

// Exactly one JSON value, nested at most 128 deep, with only white space around it;
// otherwise 400 "invalid JSON: <the reader's description>".
HttpResult<nlohmann::json> parse_json(std::string_view body);

// The request URL of a target: the target appended as it stands to "http://kestrova-receiver"
// and parsed as an absolute URL, so its path comes out normalised (dot segments resolved,
// unsafe characters percent-encoded) and a target without a leading "/" runs into the host.
Result<Url> parse_request_target(std::string_view target);

// The first form-urlencoded pair of the query with exactly this name decides: its decoded
// value, untrimmed, unless that value is blank (then nothing).
std::optional<std::string> query_param(const Url& url, std::string_view name);

// The target as the receiver log and standard error carry it: the value of every query pair
// whose name (percent-decoded, any case) contains token, auth, key, code, secret, pass, sig,
// session or cred becomes "[redacted]", so a credential sent in a URL is never written whole.
std::string logged_request_target(std::string_view target);

}  // namespace kestrova::native_receiver
