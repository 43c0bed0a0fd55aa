/*
 * Builds HTTP answers and puts them on the wire, and takes apart what requests carry: JSON bodies,
 * targets and query strings. The answer builders end in HttpResponse::json, which looks the reason
 * phrase up in a sorted table. write_to sends the head first and then either the bytes in memory
 * or a file range, read piece by piece from an open descriptor. Content-Length comes from the same
 * body value that is sent next, so a file that turns out shorter has to fail the write. Flushing
 * is left to the caller.
 */
#include "native_receiver/server/http_message.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>

#include <unistd.h>

#include <fmt/format.h>

#include "common/json_reader.hpp"
#include "common/protocol_constants.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kestrova::native_receiver {
namespace {

// Upper bound of one read from the file; a shorter range gets a buffer of just its own length.
constexpr std::size_t FILE_STREAM_BUFFER = 1048576;
constexpr std::size_t JSON_BODY_MAX_DEPTH = 128;

// Every registered status with its phrase, in ascending order of the status.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 61> REASON_PHRASES = {{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};
// Pairs compare by status first. Sorting also guards the array's size: with a count larger than
// the rows given, the spare rows would hold status 0 after 511 and break the order.
static_assert(std::is_sorted(REASON_PHRASES.begin(), REASON_PHRASES.end()) && REASON_PHRASES.front().first == 100,
              "the reason phrases are looked up by binary search");

// Makes a message fit for a JSON string: valid UTF-8 is copied unchanged, anything else goes
// through lossy_utf8 first, because nlohmann's strings are expected to hold UTF-8.
nlohmann::json text(std::string_view message) {
    return is_valid_utf8(message) ? nlohmann::json(std::string(message))
                                  : nlohmann::json(lossy_utf8(message));
}

// Sends exactly `length` bytes from `offset`, one buffer at a time. When each read is filled, a
// range of 2,500,000 bytes goes out as 1,048,576, 1,048,576 and 402,848 bytes.
IoResult<void> stream_file(ReceiverStream& stream, const HttpResponseBody::File& file) {
    // Catches a missing pointer as well as an Fd that holds nothing. It comes before the length
    // test, so even an empty range needs a descriptor.
    if (!file.descriptor || !*file.descriptor) return io_fail(IoError::from_errno(EBADF));
    const int fd = file.descriptor->get();
    // off_t is signed: a larger offset would not survive the cast below.
    if (file.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return io_fail(IoError::from_errno(EINVAL));
    }
    // Positioned reads: the descriptor may be shared, and its own offset is nobody's.
    auto offset = static_cast<off_t>(file.offset);
    std::uint64_t remaining = file.length;
    if (remaining == 0) return {};
    const auto buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, FILE_STREAM_BUFFER));
    // Left uninitialised, since only the bytes a read has just filled are passed on.
    const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer_size));
        const ssize_t n = ::pread(fd, buffer.get(), want, offset);
        if (n < 0) {
            // A signal arrived before any byte was read; nothing has advanced yet, so the same
            // read is repeated.
            if (errno == EINTR) continue;
            return io_fail(IoError::last_os_error());
        }
        // End of file with bytes still owed. The head has already announced the full length, so
        // the answer cannot simply stop here as if it were complete.
        if (n == 0) {
            return io_fail(IoError::custom(IoErrorKind::UnexpectedEof,
                                           "restore file changed while streaming"));
        }
        if (auto written = write_all(stream, std::string_view(buffer.get(), static_cast<std::size_t>(n)));
            !written) {
            return written;
        }
        // Both move by what was read, not by what was asked for, so a short read goes on at the
        // right byte.
        remaining -= static_cast<std::uint64_t>(n);
        offset += static_cast<off_t>(n);
    }
    return {};
}

}  // namespace

// Exact lookup: `name` must be given in lower case, as the reader stores the names. The pointer
// stays good while that entry remains in `headers`.
const std::string* HttpRequest::header(std::string_view name) const {
    const auto it = headers.find(std::string(name));
    return it == headers.end() ? nullptr : &it->second;
}

bool HttpRequest::wants_keep_alive() const {
    const std::string* connection = header("connection");
    // Without the header the connection is kept; the protocol version plays no part.
    if (!connection) return true;
    std::string_view rest = *connection;
    // Goes through the comma-separated list item by item: "Upgrade, Close" gives "Upgrade", then
    // "Close" after trimming, and so false. At the last item `comma` is npos and substr takes all
    // that is left.
    for (;;) {
        const auto comma = rest.find(',');
        if (eq_ignore_ascii_case(trim(rest.substr(0, comma)), "close")) return false;
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}

std::uint64_t HttpResponseBody::length() const {
    if (const auto* bytes = std::get_if<Bytes>(&value)) return bytes->data.size();
    return std::get<File>(value).length;
}

std::string_view reason_phrase(std::uint16_t status) {
    const auto& table = REASON_PHRASES;
    // Finds the first row whose status is not below the wanted one. For 299 that is the row of
    // 300, so the equality test after it is what tells a hit from a gap.
    const auto found = std::lower_bound(table.begin(), table.end(), status,
                                        [](const auto& row, std::uint16_t wanted) { return row.first < wanted; });
    if (found == table.end() || found->first != status) return {};
    return found->second;
}

HttpResponse HttpResponse::json(std::uint16_t status, nlohmann::json value) {
    std::string body;
    try {
        // Strings from stored records may carry stray bytes; they are shown as U+FFFD rather
        // than losing the whole answer.
        body = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        // Whatever else keeps the value from being written, the answer still goes out with its
        // status and a valid JSON body.
        body = "{}";
    }
    // The phrase is a view into the static table, so it outlives the response; the last braces
    // mean no extra headers.
    return HttpResponse{status, reason_phrase(status), std::string(JSON_CONTENT_TYPE),
                        HttpResponseBody{HttpResponseBody::Bytes{std::move(body)}}, {}};
}

HttpResponse HttpResponse::json_error(std::uint16_t status, std::string_view message) {
    nlohmann::json value = nlohmann::json::object();
    value["error"] = text(message);
    return json(status, std::move(value));
}

HttpResponse HttpResponse::from(HttpError error) {
    nlohmann::json value = nlohmann::json::object();
    value["error"] = text(error.message);
    // The key is left out altogether when there is no code, rather than written as null.
    if (error.error_code) value["error_code"] = text(*error.error_code);
    return json(error.status, std::move(value));
}

std::string HttpResponse::header_bytes(bool keep_alive) const {
    std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
        "Connection: {}\r\n",
        status, reason, content_type, body_length(), keep_alive ? "keep-alive" : "close");
    for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
    head.append("\r\n");
    return head;
}

IoResult<void> HttpResponse::write_to(ReceiverStream& stream, bool keep_alive) const {
    // A failed head ends the write at once, so no body bytes follow a head that was cut short.
    if (auto written = write_all(stream, header_bytes(keep_alive)); !written) return written;
    if (const auto* bytes = std::get_if<HttpResponseBody::Bytes>(&body.value)) {
        return write_all(stream, bytes->data);
    }
    return stream_file(stream, std::get<HttpResponseBody::File>(body.value));
}

HttpResult<nlohmann::json> parse_json(std::string_view body) {
    json::Reader reader(body, JSON_BODY_MAX_DEPTH);
    nlohmann::json value;
    auto status = reader.read_value(value);
    // Looks for anything but white space after the value, and only once the value itself was read,
    // so the error reported is the first one met.
    if (status) status = reader.finish();
    if (!status) return http_fail(HttpError::bad_request("invalid JSON: " + status.error()));
    return value;
}

Result<Url> parse_request_target(std::string_view target) {
    return parse_url(fmt::format("http://{}{}", REQUEST_TARGET_HOST, target));
}

std::optional<std::string> query_param(const Url& url, std::string_view name) {
    if (!url.query) return std::nullopt;
    for (auto& [key, value] : form_urlencoded_parse(*url.query)) {
        if (key != name) continue;
        // A blank first match ends the search instead of passing to the next: asked for "a", the
        // query "a=&a=5" gives nothing, not "5".
        if (trim(value).empty()) return std::nullopt;
        return std::move(value);
    }
    return std::nullopt;
}

// Rebuilds the query pair by pair. "/f?Access%54oken=abc&x=1" decodes the first name to
// "accesstoken", which contains "token", and comes out as "/f?Access%54oken=[redacted]&x=1".
std::string logged_request_target(std::string_view target) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return std::string(target);
    constexpr std::array<std::string_view, 9> token_like = {"token", "auth", "key",     "code", "secret",
                                                            "pass",  "sig",  "session", "cred"};
    std::string out(target.substr(0, question + 1));
    std::string_view query = target.substr(question + 1);
    bool first = true;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Separators are put back before each pair but the first, so empty pairs as in "a&&b" come
        // out unchanged.
        if (!first) out += '&';
        first = false;
        const std::size_t equals = pair.find('=');
        // The decoded, lower-cased name serves the comparison only; the output keeps the spelling
        // that was received. Without decoding, a percent-encoded letter would hide a word of the
        // list.
        const std::string name = ascii_lowercase(percent_decode(pair.substr(0, equals)));
        const bool secret = std::ranges::any_of(
            token_like, [&](std::string_view word) { return name.find(word) != std::string::npos; });
        // A pair without "=" has no value to hide and is copied whole.
        if (secret && equals != std::string_view::npos) {
            out.append(pair.substr(0, equals + 1)).append("[redacted]");
        } else {
            out.append(pair);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace kestrova::native_receiver
