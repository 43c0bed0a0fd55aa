#pragma once
// A real receiver in the test's own process, as the desktop's command tests need one: a handle
// wired with the full route table and no Bonjour name, started on a free loopback port with an
// https://127.0.0.1 base URL. Use with ScratchHome so its TLS folder is the test's own.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/receiver_handle.hpp"

namespace kestrova::testing {

// A port nothing listens on right now (the system's choice, released again).
inline std::uint16_t free_port() {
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

inline std::unique_ptr<native_receiver::NativeReceiverHandle> new_test_handle() {
    return std::make_unique<native_receiver::NativeReceiverHandle>(native_receiver::NativeReceiverServices{
        .connection_services = native_receiver::receiver_connection_services,
        .bonjour_hostname = [] { return std::optional<std::string>(); }});
}

inline Result<native_receiver::NativeReceiverStatus> start_test_receiver(
    native_receiver::NativeReceiverHandle& handle, const std::filesystem::path& backup_root,
    const std::optional<std::string>& space_id, std::string_view space_name = "Photos",
    std::string_view archive_rule = "yyyy-mm") {
    const std::uint16_t port = free_port();
    return handle.ensure(fmt::format("https://127.0.0.1:{}", port), port, backup_root, "Desk", space_name, space_id,
                         archive_rule, std::nullopt);
}

}  // namespace kestrova::testing
