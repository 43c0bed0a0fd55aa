// The loopback video server as the player meets it: a file's own URL (also with "%" in its name),
// a body read through a file that shrinks while it is sent, and connections that idle or crowd.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    VideoServer server{VideoServerLimits{.idle_timeout = std::chrono::milliseconds(1000), .max_connections = 4}};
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

// A connection that sends nothing, or never finishes its request, is closed after the bound; one
// beyond the cap is closed at once. The server answers again as soon as they are gone.
TEST_F(VideoServerTest, IdleAndSurplusConnectionsAreClosed) {
    std::ofstream(root / "clip.mov") << "video";
    const std::string target = target_of(root / "clip.mov");
    Client first(port), second(port), partial(port), fourth(port);
    partial.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    ASSERT_TRUE(pump([&] { return server.open_connections() == 4; })) << server.open_connections();
    const auto start = std::chrono::steady_clock::now();
    Client surplus(port);
    EXPECT_TRUE(pump([&] { surplus.take(); return surplus.closed; }, 2s));
    EXPECT_TRUE(surplus.received.empty());

    EXPECT_TRUE(pump([&] {
        for (Client* client : {&first, &second, &partial, &fourth}) client->take();
        return first.closed && second.closed && partial.closed && fourth.closed;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(pump([&] { return server.open_connections() == 0; }));
    EXPECT_TRUE(get(target).ends_with("\r\n\r\nvideo"));
}

// A long answer is not an idle connection: it runs past the bound while the client reads.
TEST_F(VideoServerTest, AnAnswerBeingSentIsNotTimedOut) {
    const fs::path clip = root / "long.mov";
    std::ofstream(clip).close();
    fs::resize_file(clip, 64u << 20);
    Client client(port);
    client.send("GET " + target_of(clip) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(pump([&] { client.take(); return client.body_size() > 0; }));
    std::this_thread::sleep_for(100ms);
    while (g_main_context_iteration(nullptr, FALSE)) {}
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(pump([&] { client.take(); return client.closed; }, 30s));
    EXPECT_EQ(client.body_size(), 64u << 20);
}

// With every descriptor taken, a waiting client cannot be accepted; once some are free again the
// server accepts it and answers.
TEST_F(VideoServerTest, AcceptingResumesAfterADescriptorShortage) {
    std::ofstream(root / "clip.mov") << "video";
    const std::string target = target_of(root / "clip.mov");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    ::close(taken.back());
    taken.pop_back();
    auto client = std::make_unique<Client>(port);  // the last free descriptor
    client->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    pump([] { return false; }, 300ms);
    const std::size_t accepted = server.open_connections();
    for (const int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(accepted, 0u);
    EXPECT_TRUE(pump([&] { client->take(); return client->closed; }));
    EXPECT_TRUE(client->received.ends_with("\r\n\r\nvideo")) << client->received;
}

}  // namespace
}  // namespace kestrova::app::shell
