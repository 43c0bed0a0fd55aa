// The desktop's client over TLS to a receiver of its own: trusted by the key in the user's TLS
// folder, refused once that key is no longer there, and never by switching verification off.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/services/receiver_client.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/receiver_handle.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using native_receiver::NativeReceiverHandle;
using native_receiver::NativeReceiverServices;

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin6_port);
}

TEST(ReceiverClientTls, TrustsTheUsersOwnReceiverKeyOnly) {
    testing::ScratchFolder scratch;
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);

    NativeReceiverHandle handle(NativeReceiverServices{
        .connection_services = native_receiver::receiver_connection_services,
        .bonjour_hostname = [] { return std::optional<std::string>(); }});
    const std::uint16_t port = free_port();
    const std::string base_url = fmt::format("https://127.0.0.1:{}", port);
    auto status = handle.ensure(base_url, port, scratch / "space", "Desk", "Photos", std::string("space-1"), "yyyy-mm",
                                std::nullopt);
    ASSERT_TRUE(status) << status.error();

    // The public address itself (no control URL is remembered for it here).
    const auto health = get_json<ReceiverHealthResponse>(base_url, "/health");
    ASSERT_TRUE(health) << health.error();
    EXPECT_EQ(health->status, "ok");

    // The same server without its key in the TLS folder is a stranger with a self-signed
    // certificate.
    const fs::path tls = NativeReceiverHandle::tls_identity_root();
    fs::rename(tls, scratch / "tls-moved");
    const auto refused = get_json<ReceiverHealthResponse>(base_url, "/health");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::StartsWith("receiver request failed: "));
    fs::rename(scratch / "tls-moved", tls);

    // The key is trusted for the names its certificate carries, not for any name.
    const auto other_name = get_json<ReceiverHealthResponse>(fmt::format("https://localhost:{}", port), "/health");
    EXPECT_FALSE(other_name);

    handle.stop();
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kestrova
