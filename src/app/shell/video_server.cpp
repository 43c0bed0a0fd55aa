#include "app/shell/video_server.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/secure_random.hpp"

namespace kestrova::app::shell {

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
    // The path still percent-encoded: the answer decodes it once.
    GUri* uri = soup_server_message_get_uri(message);
    std::string path;
    if (g_uri_get_flags(uri) & G_URI_FLAGS_ENCODED_PATH) {
        path = g_uri_get_path(uri);
    } else {
        char* encoded = g_uri_escape_string(g_uri_get_path(uri), "/", FALSE);
        path = encoded;
        g_free(encoded);
    }

    const char* range = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Range");
    const VideoAnswer answer = answer_video_request(server->files_, server->token_, path,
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
    GError* error = nullptr;
    GMappedFile* mapped = g_mapped_file_new(answer.file->c_str(), FALSE, &error);
    if (!mapped) {
        g_clear_error(&error);
        soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
        return;
    }
    GBytes* whole = g_mapped_file_get_bytes(mapped);
    g_mapped_file_unref(mapped);
    const std::uint64_t size = g_bytes_get_size(whole);
    if (answer.end >= size) {
        // The file shrank since it was measured.
        g_bytes_unref(whole);
        soup_server_message_set_status(message, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
        return;
    }
    // An open-ended range is answered to the end: the player does not ask again after a short
    // answer, and the mapped file makes the whole rest cheap.
    GBytes* part = g_bytes_new_from_bytes(whole, answer.start, answer.end - answer.start + 1);
    g_bytes_unref(whole);
    soup_server_message_set_status(message, answer.status, nullptr);
    soup_message_headers_set_content_type(response_headers, answer.content_type.c_str(), nullptr);
    soup_message_body_append_bytes(soup_server_message_get_response_body(message), part);
    g_bytes_unref(part);
}

}  // namespace kestrova::app::shell
