#pragma once
// The loopback HTTP server that plays admitted video files to the page (the webview's media
// player cannot read custom schemes). It listens on 127.0.0.1 at a free port; every URL begins
// with a random token of this run, and only admitted files are served, with byte ranges.

#include <filesystem>
#include <string>

#include <libsoup/soup.h>

#include "app/video_preview_files.hpp"
#include "common/result.hpp"

namespace kestrova::app::shell {

class VideoServer {
public:
    VideoServer() = default;
    ~VideoServer();
    VideoServer(const VideoServer&) = delete;
    VideoServer& operator=(const VideoServer&) = delete;

    // Listens; runs on the main loop.
    Status start();
    // "http://127.0.0.1:PORT" once started, for the page's media policy.
    const std::string& origin() const { return origin_; }

    // Admits one file and gives the URL the page loads it from. Thread-safe. Errors:
    // "unable to admit video file: {}", and "video server is not running".
    Result<std::string> admit(const std::filesystem::path& file);

private:
    static void on_request(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self);

    SoupServer* server_ = nullptr;
    std::string token_;
    std::string origin_;
    AdmittedVideoFiles files_;
};

}  // namespace kestrova::app::shell
