// The loopback video server as the player meets it: a file's own URL (also with "%" in its name),
// a body read through a file that shrinks while it is sent, and connections that idle or crowd.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "app/shell/video_server.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::app::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A raw HTTP client on a non-blocking socket, read while the test turns the main loop.
struct Client {
    int fd = -1;
    std::string received;
    bool closed = false;

    explicit Client(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) closed = true;
    }
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    void send(const std::string& text) { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
    void take() {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                received.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
            return;
        }
    }
    std::string headers() const { return received.substr(0, received.find("\r\n\r\n")); }
    std::size_t body_size() const {
        const auto end = received.find("\r\n\r\n");
        return end == std::string::npos ? 0 : received.size() - end - 4;
    }
};

// Turns the main loop until `done` holds or the bound passes.
bool pump(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct VideoServerTest : ::testing::Test {
    kestrova::testing::ScratchFolder scratch;
    fs::path root = fs::canonical(scratch.path());
    VideoServer server;
    int port = 0;

    VideoServerTest() {
        EXPECT_TRUE(server.start());
        port = std::stoi(server.origin().substr(server.origin().rfind(':') + 1));
    }
    // The request line's target of an admitted file.
    std::string target_of(const fs::path& file) {
        auto url = server.admit(file);
        EXPECT_TRUE(url) << url.error();
        return url ? url->substr(server.origin().size()) : std::string();
    }
    std::string get(const std::string& target, const std::string& range = "") {
        Client client(port);
        client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    (range.empty() ? "" : "Range: " + range + "\r\n") + "\r\n");
        EXPECT_TRUE(pump([&] { client.take(); return client.closed; }));
        return client.received;
    }
};

TEST_F(VideoServerTest, AFileIsReachedByItsOwnUrlAlsoWithPercentInItsName) {
    for (const std::string name : {"clip.mov", "a%41b.mov", "100%25 done.mp4", "%2563.mov"}) {
        std::ofstream(root / name) << "video:" << name;
        const std::string answer = get(target_of(root / name));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << name << "\n" << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nvideo:" + name)) << name;
    }
    // What a once-decoded "%2563" names is another file, which is not admitted.
    std::ofstream(root / "c.mov") << "c";
    std::ofstream(root / "%63.mov") << "c";
    const std::string target = target_of(root / "c.mov");
    EXPECT_TRUE(get(target.substr(0, target.size() - 5) + "%2563.mov").starts_with("HTTP/1.1 403")) << target;
}

// The answer promises the range's length; a file cut while it is sent ends the body early and
// the connection with it, and the server lives on to answer from the file's new size.
TEST_F(VideoServerTest, AFileCutWhileStreamingEndsTheBodyShort) {
    constexpr std::uintmax_t SIZE = 256u << 20;
    const fs::path clip = root / "long.mov";
    std::ofstream(clip).close();
    fs::resize_file(clip, SIZE);
    const std::string target = target_of(clip);

    Client client(port);
    client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-\r\n\r\n");
    ASSERT_TRUE(pump([&] { client.take(); return client.body_size() > 0; }));
    EXPECT_NE(client.headers().find(fmt::format("Content-Length: {}", SIZE)), std::string::npos) << client.headers();
    fs::resize_file(clip, 1u << 20);
    ASSERT_TRUE(pump([&] { client.take(); return client.closed; }, 30s));
    EXPECT_LT(client.body_size(), SIZE);

    EXPECT_TRUE(get(target, "bytes=2000000-").starts_with("HTTP/1.1 416"));
    EXPECT_EQ(get(target).size() - get(target).find("\r\n\r\n") - 4, 1u << 20);
}

}  // namespace
}  // namespace kestrova::app::shell
