#include "app/shell/video_server.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/secure_random.hpp"

namespace kestrova::app::shell {

namespace {

constexpr std::size_t BODY_CHUNK_BYTES = 256 * 1024;

struct BodyStream {
    VideoFileReader reader;
};

// Appends the next piece of the file, or ends the body. A file that shrank or can no longer be
// read ends the answer short: the write side is shut so the client sees the end at once rather
// than waiting for the promised length.
void append_next_chunk(SoupServerMessage* message, BodyStream& stream) {
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    if (stream.reader.remaining() == 0) {
        soup_message_body_complete(body);
        return;
    }
    auto* buffer = static_cast<char*>(g_malloc(BODY_CHUNK_BYTES));
    const auto read = stream.reader.read(buffer, BODY_CHUNK_BYTES);
    if (read && *read > 0) {
        soup_message_body_append_take(body, reinterpret_cast<guchar*>(buffer), *read);
        return;
    }
    g_free(buffer);
    if (GSocket* socket = soup_server_message_get_socket(message)) g_socket_shutdown(socket, FALSE, TRUE, nullptr);
    soup_message_body_complete(body);
}

void on_wrote_chunk(SoupServerMessage* message, gpointer data) {
    append_next_chunk(message, *static_cast<BodyStream*>(data));
}

}  // namespace

VideoServer::~VideoServer() {
    if (server_) {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
}

Status VideoServer::start() {
    std::array<std::uint8_t, 16> token{};
    if (auto random = secure_random_bytes(token); !random) return fail("unable to start video server: " + random.error());
    token_ = hex_encode(token);

    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, on_request, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return fail("unable to start video server: " + text);
    }
    GSList* uris = soup_server_get_uris(server_);
    const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    if (port <= 0) return fail("unable to start video server: no port");
    origin_ = fmt::format("http://127.0.0.1:{}", port);
    return {};
}

Result<std::string> VideoServer::admit(const std::filesystem::path& file) {
    if (origin_.empty()) return fail("video server is not running");
    auto admitted = files_.admit(file);
    if (!admitted) return fail(std::move(admitted.error()));
    return origin_ + video_file_url_path(token_, *admitted);
}

void VideoServer::on_request(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self) {
    auto* server = static_cast<VideoServer*>(self);
    SoupMessageHeaders* response_headers = soup_server_message_get_response_headers(message);
    const char* method = soup_server_message_get_method(message);
    if (g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0) {
        soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
        soup_message_headers_append(response_headers, "Allow", "GET, HEAD");
        return;
    }
    // The server has already percent-decoded the path, whatever the URI's flags say: it is
    // encoded again for the answer, which decodes it once, so a name holding "%41" is reached
    // by its own URL and "%2563" never reaches "c".
    char* encoded = g_uri_escape_string(g_uri_get_path(soup_server_message_get_uri(message)), "/", FALSE);
    const std::string path = encoded;
    g_free(encoded);

    const char* range = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Range");
    VideoAnswer answer = answer_video_request(server->files_, server->token_, path,
                                                    range ? std::optional<std::string_view>(range) : std::nullopt);
    for (const auto& [name, value] : answer.headers) {
        soup_message_headers_append(response_headers, name.c_str(), value.c_str());
    }
    if (!answer.file) {
        soup_server_message_set_status(message, answer.status, nullptr);
        soup_server_message_set_response(message, answer.content_type.c_str(), SOUP_MEMORY_COPY,
                                         answer.message.data(), answer.message.size());
        return;
    }
    const std::uint64_t length = answer.end - answer.start + 1;
    soup_server_message_set_status(message, answer.status, nullptr);
    soup_message_headers_set_content_type(response_headers, answer.content_type.c_str(), nullptr);
    soup_message_headers_set_content_length(response_headers, static_cast<goffset>(length));
    if (g_strcmp0(method, "HEAD") == 0) return;
    // The body is read in bounded pieces as the client takes them (an open-ended range is
    // answered to the end: the player does not ask again after a short answer).
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    soup_message_body_set_accumulate(body, FALSE);
    auto* stream = new BodyStream{std::move(*answer.file)};
    g_signal_connect_data(message, "wrote-chunk", G_CALLBACK(on_wrote_chunk), stream,
                          [](gpointer data, GClosure*) { delete static_cast<BodyStream*>(data); }, GConnectFlags{});
    append_next_chunk(message, *stream);
}

}  // namespace kestrova::app::shell
