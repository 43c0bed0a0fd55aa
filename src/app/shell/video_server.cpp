/*
 * Serves admitted video files over HTTP on a loopback port the system picks, with random access
 * through Range requests. admit turns a file into a URL made of the origin, a random token and the
 * file's path; on_request answers such URLs and streams the body chunk by chunk. Connections are
 * accepted from a GLib source, handed to libsoup and tracked in connections_ by the client's port,
 * so that they can be limited in number and shut when idle. The callbacks run on the default main
 * context, and start has to succeed before admit can give out URLs.
 */
#include "app/shell/video_server.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/secure_random.hpp"

namespace kestrova::app::shell {

namespace {

// The most that one read puts in memory for a body, 262144 bytes.
constexpr std::size_t BODY_CHUNK_BYTES = 256 * 1024;

// State of one streamed answer, owned by the message's wrote-chunk connection and deleted with it.
// The socket is null when the connection was not found, and a short answer then ends without the
// shutdown.
struct BodyStream {
    VideoFileReader reader;
    GSocket* socket = nullptr;  // held

    ~BodyStream() {
        if (socket) g_object_unref(socket);
    }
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
        // The body takes over the buffer here and frees it after use; only the path below, where
        // nothing was read, frees it by hand.
        soup_message_body_append_take(body, reinterpret_cast<guchar*>(buffer), *read);
        return;
    }
    g_free(buffer);
    if (stream.socket) g_socket_shutdown(stream.socket, FALSE, TRUE, nullptr);
    soup_message_body_complete(body);
}

// Each written chunk asks for the next one, so the client's pace sets the pace of reading from the
// file.
void on_wrote_chunk(SoupServerMessage* message, gpointer data) {
    append_next_chunk(message, *static_cast<BodyStream*>(data));
}

}  // namespace

// Callbacks hold a bare pointer to this object, so the sources, timers, weak references and
// signals go before the server is disconnected. Dropping connections would otherwise call
// on_connection_gone while the object is being torn down. Null or zero members are skipped, which
// also covers a start that failed halfway.
VideoServer::~VideoServer() {
    if (accept_source_) {
        g_source_destroy(accept_source_);
        g_source_unref(accept_source_);
    }
    if (resume_timer_) g_source_remove(resume_timer_);
    if (idle_timer_) g_source_remove(idle_timer_);
    for (auto& [port, connection] : connections_) {
        g_object_weak_unref(G_OBJECT(connection.socket), on_connection_gone, this);
    }
    if (server_) {
        g_signal_handlers_disconnect_by_data(server_, this);
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    if (listener_) {
        g_socket_close(listener_, nullptr);
        g_object_unref(listener_);
    }
}

Status VideoServer::start() {
    std::array<std::uint8_t, 16> token{};
    // Without random bytes the server does not start, as the token is part of each URL. The 16
    // bytes become 32 hexadecimal digits.
    if (auto random = secure_random_bytes(token); !random) return fail("unable to start video server: " + random.error());
    token_ = hex_encode(token);

    // Paths reach the handler still percent-encoded: the answer decodes them exactly once.
    server_ = static_cast<SoupServer*>(g_object_new(SOUP_TYPE_SERVER, "raw-paths", TRUE, nullptr));
    // A null path registers the handler for all paths, leaving the decision about each one to
    // answer_video_request.
    soup_server_add_handler(server_, nullptr, on_request, this, nullptr);
    g_signal_connect(server_, "request-read", G_CALLBACK(on_request_read), this);
    g_signal_connect(server_, "request-finished", G_CALLBACK(on_request_done), this);
    g_signal_connect(server_, "request-aborted", G_CALLBACK(on_request_done), this);

    // The server's connections are accepted here rather than by the server itself, so that
    // they can be counted and timed out, and accepting resumes after a descriptor shortage.
    GError* error = nullptr;
    // Builds the failure from the GLib error and clears it. What was already created stays in the
    // members for the destructor to release.
    const auto failed = [&error] {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return fail("unable to start video server: " + text);
    };
    listener_ = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
    if (!listener_) return failed();
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system choose a free port, which is read back from the bound socket below.
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    const bool bound = g_socket_bind(listener_, address, FALSE, &error);
    g_object_unref(address);
    if (!bound || !g_socket_listen(listener_, &error)) return failed();
    // accept_pending loops until accepting would block; on a blocking listener that last call
    // would stall the main loop.
    g_socket_set_blocking(listener_, FALSE);
    GSocketAddress* local = g_socket_get_local_address(listener_, &error);
    if (!local) return failed();
    const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
    g_object_unref(local);
    if (port <= 0) return fail("unable to start video server: no port");
    // Set only once the listener is bound and listening, because admit takes a non-empty origin_
    // as the sign that the server runs.
    origin_ = fmt::format("http://127.0.0.1:{}", port);
    watch_listener();
    // Checks come four times per timeout, within 10 to 1000 ms: a count of 2000 gives 500, 20
    // gives 5 and is raised to 10, and 20000 gives 5000 and is lowered to 1000.
    const auto period = std::clamp<std::int64_t>(limits_.idle_timeout.count() / 4, 10, 1000);
    idle_timer_ = g_timeout_add(static_cast<guint>(period), on_idle_check, this);
    return {};
}

void VideoServer::watch_listener() {
    // The member keeps its own reference besides the main context's, so stopping takes both a
    // destroy and an unref.
    accept_source_ = g_socket_create_source(listener_, G_IO_IN, nullptr);
    g_source_set_callback(accept_source_, reinterpret_cast<GSourceFunc>(on_incoming), this, nullptr);
    g_source_attach(accept_source_, nullptr);
}

gboolean VideoServer::on_incoming(GSocket*, GIOCondition, gpointer self) {
    static_cast<VideoServer*>(self)->accept_pending();
    return G_SOURCE_CONTINUE;
}

// Takes all waiting connections in one go and returns when the queue is empty or accepting fails.
void VideoServer::accept_pending() {
    for (;;) {
        GError* error = nullptr;
        GSocket* socket = g_socket_accept(listener_, nullptr, &error);
        if (!socket) {
            const bool drained = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            g_clear_error(&error);
            if (drained) return;
            // Out of descriptors (or another passing failure): the listener stays readable, so
            // it is left alone for a while and accepting resumes once the shortage has passed.
            if (accept_source_) {
                g_source_destroy(accept_source_);
                g_source_unref(accept_source_);
                accept_source_ = nullptr;
            }
            // Retries in 200 ms. With the source left in place, the readable listener would wake
            // the main loop again and again to no effect.
            resume_timer_ = g_timeout_add(200, on_resume_accepting, this);
            return;
        }
        // At the limit a connection is accepted and closed at once; left in the queue it would
        // keep the listener readable.
        if (connections_.size() >= limits_.max_connections) {
            g_socket_close(socket, nullptr);
            g_object_unref(socket);
            continue;
        }
        GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
        GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
        GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
        const auto port = remote ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote)) : 0;
        // The port is the key by which a message finds its connection, so a second connection with
        // the same port is refused rather than allowed to replace the first entry.
        if (!remote || connections_.contains(port)) {
            g_object_unref(stream);
            if (local) g_object_unref(local);
            if (remote) g_object_unref(remote);
            g_socket_close(socket, nullptr);
            g_object_unref(socket);
            continue;
        }
        // The entry's pointers own nothing, since both references are given up below. The weak
        // reference removes the entry when the socket goes, also when the server refuses the
        // stream. The idle clock starts now, so a client that connects and sends nothing is timed
        // out too.
        connections_[port] = Connection{stream, socket, std::chrono::steady_clock::now()};
        g_object_weak_ref(G_OBJECT(socket), on_connection_gone, this);
        if (!soup_server_accept_iostream(server_, G_IO_STREAM(stream), local, remote, &error)) g_clear_error(&error);
        if (local) g_object_unref(local);
        if (remote) g_object_unref(remote);
        // The server holds the connection from here; it ends when the server lets it go.
        g_object_unref(stream);
        g_object_unref(socket);
    }
}

gboolean VideoServer::on_resume_accepting(gpointer self) {
    auto* server = static_cast<VideoServer*>(self);
    // Cleared first because accept_pending may fail again and store a new timer here; returning
    // G_SOURCE_REMOVE ends only the old one.
    server->resume_timer_ = 0;
    server->watch_listener();
    server->accept_pending();
    return G_SOURCE_REMOVE;
}

// The socket is already being disposed of, so its address is only compared and not used as an
// object.
void VideoServer::on_connection_gone(gpointer self, GObject* gone) {
    auto& connections = static_cast<VideoServer*>(self)->connections_;
    std::erase_if(connections, [gone](const auto& entry) { return G_OBJECT(entry.second.socket) == gone; });
}

// The result points into connections_ and is good only until that entry is erased, so callers use
// it at once. Null means that the address or the entry is not there.
VideoServer::Connection* VideoServer::connection_of(SoupServerMessage* message) {
    GSocketAddress* remote = soup_server_message_get_remote_address(message);
    if (!remote || !G_IS_INET_SOCKET_ADDRESS(remote)) return nullptr;
    const auto found = connections_.find(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote)));
    return found == connections_.end() ? nullptr : &found->second;
}

void VideoServer::on_request_read(SoupServer*, SoupServerMessage* message, gpointer self) {
    if (Connection* connection = static_cast<VideoServer*>(self)->connection_of(message)) {
        // An empty waiting_since stops the idle clock while a request is being answered, so a long
        // playback is not cut off.
        connection->waiting_since.reset();
    }
}

void VideoServer::on_request_done(SoupServer*, SoupServerMessage* message, gpointer self) {
    if (Connection* connection = static_cast<VideoServer*>(self)->connection_of(message)) {
        // Finished and aborted requests both restart the clock for a connection kept open for
        // another request.
        connection->waiting_since = std::chrono::steady_clock::now();
    }
}

gboolean VideoServer::on_idle_check(gpointer self) {
    auto* server = static_cast<VideoServer*>(self);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [port, connection] : server->connections_) {
        // Shut rather than closed: the server notices, ends the connection and lets it go.
        if (connection.waiting_since && now - *connection.waiting_since >= server->limits_.idle_timeout) {
            g_socket_shutdown(connection.socket, TRUE, TRUE, nullptr);
            // Keeps the next checks from shutting the same socket again. The entry itself stays
            // until on_connection_gone removes it, so the map does not change during this loop.
            connection.waiting_since.reset();
        }
    }
    return G_SOURCE_CONTINUE;
}

// origin_ and token_ are read here without a lock, so start must have returned before another
// thread calls this.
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
    const std::string path = g_uri_get_path(soup_server_message_get_uri(message));

    const char* range = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Range");
    // Decides status, headers and byte range in one place; a missing Range header is passed as
    // nullopt, distinct from an empty one.
    VideoAnswer answer = answer_video_request(server->files_, server->token_, path,
                                              range ? std::optional<std::string_view>(range) : std::nullopt);
    for (const auto& [name, value] : answer.headers) {
        soup_message_headers_append(response_headers, name.c_str(), value.c_str());
    }
    if (!answer.file) {
        soup_server_message_set_status(message, answer.status, nullptr);
        // The text is copied because answer is gone when this handler returns, before the response
        // has been written.
        soup_server_message_set_response(message, answer.content_type.c_str(), SOUP_MEMORY_COPY,
                                         answer.message.data(), answer.message.size());
        return;
    }
    // Both ends are inclusive: start 500 and end 999 make 500 bytes.
    const std::uint64_t length = answer.end - answer.start + 1;
    soup_server_message_set_status(message, answer.status, nullptr);
    soup_message_headers_set_content_type(response_headers, answer.content_type.c_str(), nullptr);
    soup_message_headers_set_content_length(response_headers, static_cast<goffset>(length));
    // HEAD gets the same status and headers as GET, including the length, but no body.
    if (g_strcmp0(method, "HEAD") == 0) return;
    // The body is read in bounded pieces as the client takes them (an open-ended range is
    // answered to the end: the player does not ask again after a short answer).
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    // Written chunks are dropped instead of collected, otherwise the whole file would build up in
    // memory.
    soup_message_body_set_accumulate(body, FALSE);
    Connection* connection = server->connection_of(message);
    // The stream takes its own reference to the socket, so it can still shut it down after the
    // server has let the connection go.
    auto* stream = new BodyStream{std::move(*answer.file),
                                  connection ? static_cast<GSocket*>(g_object_ref(connection->socket)) : nullptr};
    g_signal_connect_data(message, "wrote-chunk", G_CALLBACK(on_wrote_chunk), stream,
                          [](gpointer data, GClosure*) { delete static_cast<BodyStream*>(data); }, GConnectFlags{});
    // The first chunk is appended by hand, since wrote-chunk fires only after something has been
    // written.
    append_next_chunk(message, *stream);
}

}  // namespace kestrova::app::shell
