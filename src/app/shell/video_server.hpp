#pragma once
// The loopback HTTP server that plays admitted video files to the page (the webview's media
// player cannot read custom schemes). It listens on 127.0.0.1 at a free port; every URL begins
// with a random token of this run, and only admitted files are served, with byte ranges.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <libsoup/soup.h>

#include "app/video_preview_files.hpp"
#include "common/result.hpp"

namespace kestrova::app::shell {

// How long a connection may wait without a complete request, and how many may be open at once
// (a connection beyond that is closed as soon as it is accepted).
struct VideoServerLimits {
    std::chrono::milliseconds idle_timeout{20'000};
    std::size_t max_connections = 64;
};

class VideoServer {
public:
    explicit VideoServer(VideoServerLimits limits = {}) : limits_(limits) {}
    ~VideoServer();
    VideoServer(const VideoServer&) = delete;
    VideoServer& operator=(const VideoServer&) = delete;

    // Listens; runs on the main loop.
    Status start();
    // "http://127.0.0.1:PORT" once started, for the page's media policy.
    const std::string& origin() const { return origin_; }

    std::size_t open_connections() const { return connections_.size(); }

    // Admits one file and gives the URL the page loads it from. Thread-safe. Errors:
    // "unable to admit video file: {}", and "video server is not running".
    Result<std::string> admit(const std::filesystem::path& file);

private:
    struct Connection {
        GSocketConnection* stream = nullptr;
        GSocket* socket = nullptr;  // the stream's own
        // Since when it waits for a complete request; unset while one is answered.
        std::optional<std::chrono::steady_clock::time_point> waiting_since;
    };

    static void on_request(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self);
    static gboolean on_incoming(GSocket*, GIOCondition, gpointer self);
    static gboolean on_resume_accepting(gpointer self);
    static gboolean on_idle_check(gpointer self);
    static void on_request_read(SoupServer*, SoupServerMessage* message, gpointer self);
    static void on_request_done(SoupServer*, SoupServerMessage* message, gpointer self);
    static void on_connection_gone(gpointer self, GObject* stream);
    void accept_pending();
    void watch_listener();

    VideoServerLimits limits_;
    SoupServer* server_ = nullptr;
    GSocket* listener_ = nullptr;
    GSource* accept_source_ = nullptr;
    guint resume_timer_ = 0;
    guint idle_timer_ = 0;
    // By the client's port (all clients are on the loopback address).
    std::map<std::uint16_t, Connection> connections_;
    Connection* connection_of(SoupServerMessage* message);
    std::string token_;
    std::string origin_;
    AdmittedVideoFiles files_;
};

}  // namespace kestrova::app::shell
