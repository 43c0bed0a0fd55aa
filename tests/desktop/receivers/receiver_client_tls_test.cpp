// The desktop's client over TLS to a receiver of its own: trusted by the key in the user's TLS
// folder, refused once that key is no longer there, and never by switching verification off.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/receivers/receiver_client.hpp"
#include "desktop/receivers/test_receiver.hpp"
#include "native_receiver/server/receiver_handle.hpp"
#include "support/scratch_folder.hpp"
#include "support/scratch_home.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using native_receiver::NativeReceiverHandle;

TEST(ReceiverClientTls, TrustsTheUsersOwnReceiverKeyOnly) {
    testing::ScratchFolder scratch;
    testing::ScratchHome home(scratch);

    auto handle = testing::new_test_handle();
    auto status = testing::start_test_receiver(*handle, scratch / "space", std::string("space-1"));
    ASSERT_TRUE(status) << status.error();
    const std::string base_url = status->receiver_url;
    const std::uint16_t port = status->port;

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

    handle->stop();
}

}  // namespace
}  // namespace kestrova::desktop
