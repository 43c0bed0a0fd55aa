/*
 * Checks the receiver's HTTP message handling in both directions: building and writing responses,
 * and reading request targets, query parameters, JSON bodies and the Connection header. Responses
 * are compared byte for byte, either through header_bytes and the stored body or by letting
 * write_to send them into a MemoryStream. File bodies come from real files in a scratch folder,
 * opened first and then streamed from a given offset and length. The request side runs mostly on
 * tables of input and expected result, with the input printed on a mismatch. The last test covers
 * the masking of request targets for the log.
 */
#include "native_receiver/server/http_message.hpp"

#include <fstream>
#include <memory>

#include <fcntl.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "native_receiver/server/memory_stream.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

using testing::MemoryStream;

// Works only for a response that holds its body in memory: std::get throws std::bad_variant_access
// when the variant holds a File instead.
std::string body_of(const HttpResponse& response) {
    return std::get<HttpResponseBody::Bytes>(response.body.value).data;
}

TEST(HttpResponse, HeadHasTheFixedLinesThenTheExtraOnes) {
    // An empty object serializes to "{}", which is where the Content-Length of 2 comes from.
    HttpResponse response = HttpResponse::json(200, nlohmann::json::object());
    EXPECT_EQ(response.header_bytes(true),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 2\r\nCache-Control: no-store\r\nConnection: keep-alive\r\n\r\n");
    // Extra headers follow Connection in the order they are stored, and the blank line that ends
    // the head moves behind them.
    response.headers = {{"Accept-Ranges", "bytes"}, {"X-Content-Type-Options", "nosniff"}};
    EXPECT_EQ(response.header_bytes(false),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 2\r\nCache-Control: no-store\r\nConnection: close\r\n"
              "Accept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n\r\n");
}

TEST(HttpResponse, EveryStatusHasItsOwnReasonPhrase) {
    const struct {
        std::uint16_t status;
        std::string_view reason;
    } cases[] = {
        {200, "OK"},
        {206, "Partial Content"},
        {302, "Found"},
        {401, "Unauthorized"},
        {413, "Payload Too Large"},
        {416, "Range Not Satisfiable"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {507, "Insufficient Storage"},
        {511, "Network Authentication Required"},
        {299, ""},  // outside the registry: no phrase rather than another status's
        {999, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(reason_phrase(c.status), c.reason);
        // With no phrase, the space after the status stays: 299 must give "HTTP/1.1 299 " and then
        // the line break.
        EXPECT_TRUE(HttpResponse::json(c.status, nullptr)
                        .header_bytes(false)
                        .starts_with(fmt::format("HTTP/1.1 {} {}\r\n", c.status, c.reason)));
    }
}

TEST(HttpResponse, JsonIsPrettyWithKeysInByteOrder) {
    // Byte order puts "B" (0x42) before "a" (0x61), at the nested level as well as the top one.
    // The empty braces for "a" make a null, not an empty object or array.
    nlohmann::json value = {{"b", {{"z", 1}, {"a", nlohmann::json::array()}}}, {"B", "x"}, {"a", {}}};
    EXPECT_EQ(body_of(HttpResponse::json(201, value)),
              "{\n  \"B\": \"x\",\n  \"a\": null,\n  \"b\": {\n    \"a\": [],\n    \"z\": 1\n  }\n}");

    // The error_code key appears only when the error carries a code; the not_found case below has
    // none and leaves the key out instead of writing null.
    const auto with_code = HttpResponse::from(HttpError{507, "not enough space", "insufficient_storage"});
    EXPECT_EQ(with_code.status, 507);
    EXPECT_EQ(with_code.reason, "Insufficient Storage");
    EXPECT_EQ(body_of(with_code),
              "{\n  \"error\": \"not enough space\",\n  \"error_code\": \"insufficient_storage\"\n}");
    EXPECT_EQ(body_of(HttpResponse::from(HttpError::not_found("endpoint not found"))),
              "{\n  \"error\": \"endpoint not found\"\n}");
    EXPECT_EQ(body_of(HttpResponse::json_error(500, "receiver lock failed")),
              "{\n  \"error\": \"receiver lock failed\"\n}");
    // Stray bytes from stored text do not lose the answer.
    EXPECT_EQ(body_of(HttpResponse::json_error(500, "bad \xFF byte")),
              "{\n  \"error\": \"bad \xEF\xBF\xBD byte\"\n}");
}

class FileBody : public ::testing::Test {
protected:
    // The temporary ofstream is destroyed at the end of its statement, which flushes and closes
    // the file before the path is returned. The name is fixed, so a second call in one test
    // replaces the first file.
    std::filesystem::path write_file(const std::string& bytes) {
        const auto path = folder_ / "file.bin";
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // The file opened as a route opens it; a missing one gives a body without a descriptor.
    static HttpResponse file_answer(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
        std::shared_ptr<const sys::Fd> descriptor;
        // A failed open leaves the pointer null and reports nothing here; the error surfaces
        // later, from write_to.
        if (auto opened = sys::open(path, O_RDONLY)) descriptor = std::make_shared<const sys::Fd>(std::move(*opened));
        return HttpResponse{200, "OK", "video/mp4",
                            HttpResponseBody{HttpResponseBody::File{std::move(descriptor), offset, length}}, {}};
    }
    kestrova::testing::ScratchFolder folder_;
};

TEST_F(FileBody, StreamsTheRangeAfterTheHead) {
    std::string content(3 * 1048576 + 17, '\0');
    // Multiplying by 7 gives a byte pattern that repeats only after 256 positions, so a range that
    // starts one byte off cannot match.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    const auto path = write_file(content);
    // Cuts five bytes from both ends. The file has 3145745 bytes, so the range has 3145735, and
    // Content-Length must state that number and not the file size.
    const auto answer = file_answer(path, 5, content.size() - 10);
    MemoryStream stream;
    ASSERT_TRUE(answer.write_to(stream, true));
    const std::string head = answer.header_bytes(true);
    EXPECT_NE(head.find("Content-Length: 3145735\r\n"), std::string::npos);
    EXPECT_EQ(stream.output, head + content.substr(5, content.size() - 10));
    // The descriptor's own offset plays no part: the same answer written again is the same.
    MemoryStream again;
    ASSERT_TRUE(answer.write_to(again, true));
    EXPECT_TRUE(again.output == stream.output);
}

TEST_F(FileBody, FailsWhenTheFileIsShortOrMissing) {
    const auto path = write_file("0123456789");
    MemoryStream truncated;
    // Only six bytes lie behind offset 4, but 20 are asked for. Those six are still sent after the
    // head, and then the write fails, so the caller learns that the body is incomplete.
    const auto short_read = file_answer(path, 4, 20).write_to(truncated, false);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(short_read.error().text(), "restore file changed while streaming");
    EXPECT_TRUE(truncated.output.ends_with("\r\n\r\n456789"));

    MemoryStream empty;
    // A zero length on an open file is a success that sends the head alone.
    ASSERT_TRUE(file_answer(path, 0, 0).write_to(empty, false));
    EXPECT_TRUE(empty.output.ends_with("Content-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"));

    MemoryStream missing;
    // The length is zero here too, yet the write fails: a missing descriptor is an error even when
    // there is nothing to read.
    const auto absent = file_answer(folder_ / "gone", 0, 0).write_to(missing, false);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().text(), "Bad file descriptor (os error 9)");
    EXPECT_FALSE(missing.output.empty());  // the head went out first
}

TEST(HttpResponse, WriteFailureIsReturned) {
    MemoryStream stream;
    stream.fail_writes_after = 10;
    // A failure in the stream must come back from write_to with its kind intact.
    const auto written = HttpResponse::json(200, {{"a", 1}}).write_to(stream, true);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, IoErrorKind::BrokenPipe);
}

TEST(ParseJson, OneValueWithinTheNestingLimit) {
    EXPECT_EQ(parse_json("5").value(), 5);
    EXPECT_EQ(parse_json(" \"x\" ").value(), "x");
    EXPECT_EQ(parse_json("null").value(), nullptr);
    EXPECT_EQ(parse_json(R"({"a":[1,{"b":true}]})").value(), nlohmann::json::parse(R"({"a":[1,{"b":true}]})"));

    // Builds balanced arrays, so nested(3) is "[[[]]]". Depth 128 is the last one accepted and 129
    // the first refused; 100000 must end in an ordinary error too, not in exhausted stack.
    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(128)));
    // Refused in turn: no value, text after a complete value, invalid UTF-8 inside and outside a
    // string, and nesting that is too deep.
    for (const std::string& body : {std::string(), std::string("{} x"), std::string("\"\xFF\""),
                                   std::string("\xFF"), nested(129), nested(100000)}) {
        const auto parsed = parse_json(body);
        // Prints only the start of the body, since the deepest one is 200000 characters long.
        ASSERT_FALSE(parsed) << body.substr(0, 20);
        EXPECT_EQ(parsed.error().status, 400);
        EXPECT_TRUE(parsed.error().message.starts_with("invalid JSON: ")) << parsed.error().message;
        EXPECT_FALSE(parsed.error().error_code);
    }
}

TEST(QueryParam, FirstPairOfTheNameDecides) {
    const auto url_with = [](std::optional<std::string> query) {
        Url url{.scheme = "http", .host = "kestrova-receiver", .path = "/x"};
        url.query = std::move(query);
        return url;
    };
    // The first pair with the name settles the result even when its value is blank: "a=&a=2" gives
    // nothing, not "2". Blank is judged after decoding, so "%20+" counts as blank, while " x"
    // keeps its leading space. A plus becomes a space but %2B stays a plus. Names are decoded as
    // well and compared with case.
    const struct {
        std::optional<std::string> query;
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"a=1&a=2", "a", "1"},
        {"a=%20x", "a", " x"},
        {"a=x+y%2Bz", "a", "x y+z"},
        {"a=&a=2", "a", std::nullopt},
        {"a=%20+&a=2", "a", std::nullopt},
        {"a", "a", std::nullopt},
        {"A=1", "a", std::nullopt},
        {"b=1&&a=3", "a", "3"},
        {"a%20b=1", "a b", "1"},
        {"a=%FF", "a", "\xEF\xBF\xBD"},
        {"", "a", std::nullopt},
        {std::nullopt, "a", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(query_param(url_with(c.query), c.name), c.value) << c.query.value_or("(none)");
    }
}

TEST(ParseRequestTarget, PathAndQueryBehindTheFixedOrigin) {
    // The ".." cancels the "library" before it, so routes see the path already resolved.
    const auto url = parse_request_target("/api/v1/library/../library/resources?cursor=a+b&limit=5");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "kestrova-receiver");
    EXPECT_EQ(url->path, "/api/v1/library/resources");
    EXPECT_EQ(query_param(*url, "cursor"), "a b");
    // Both results fit a target joined directly to the origin: "health" runs into the host name
    // and leaves the path "/", and ":70000" reads as a port above 65535.
    EXPECT_EQ(parse_request_target("health")->path, "/");
    EXPECT_FALSE(parse_request_target(":70000/health"));
}

TEST(HttpRequest, KeepAliveUnlessConnectionListsClose) {
    // The header is read as a comma-separated list whose items are trimmed and compared whole,
    // without regard to case. So "closed" does not count as close, and empty items change nothing.
    const struct {
        std::optional<std::string> connection;
        bool keep_alive;
    } cases[] = {
        {std::nullopt, true}, {"keep-alive", true}, {"close", false}, {"keep-alive, Close", false},
        {" CLOSE ", false},   {"closed", true},     {"upgrade,,", true}, {"", true},
    };
    for (const auto& c : cases) {
        HttpRequest request{.method = "GET", .target = "/"};
        // The header is stored under its lower-case name; the first case leaves it out altogether,
        // which differs from the empty value in the last.
        if (c.connection) request.headers["connection"] = *c.connection;
        EXPECT_EQ(request.wants_keep_alive(), c.keep_alive) << c.connection.value_or("(none)");
    }
}

}  // namespace
}  // namespace kestrova::native_receiver

namespace kestrova::native_receiver {
namespace {

// A credential sent in a URL's query never reaches the receiver log whole.
TEST(LoggedRequestTarget, MasksTokenLikeQueryValues) {
    // Names are matched after percent-decoding and without regard to case, so "%74oken" is masked
    // as token, but the output keeps the name as it was written. A bare "token" has no value to
    // hide and stays, as do empty pairs and a trailing question mark.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/v1/devices", "/api/v1/devices"},
        {"/health?probe=1", "/health?probe=1"},
        {"/api/v1/devices?token=abc&limit=5", "/api/v1/devices?token=[redacted]&limit=5"},
        {"/x?access_token=a&API_KEY=b&pairing_code=1&Auth=c&%74oken=d", "/x?access_token=[redacted]&API_KEY=[redacted]"
                                                                        "&pairing_code=[redacted]&Auth=[redacted]"
                                                                        "&%74oken=[redacted]"},
        {"/x?sort=date&&token", "/x?sort=date&&token"},
        {"/x?", "/x?"},
    };
    for (const auto& [target, expected] : cases) EXPECT_EQ(logged_request_target(target), expected) << target;
}

}  // namespace
}  // namespace kestrova::native_receiver
