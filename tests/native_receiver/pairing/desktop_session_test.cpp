// The desktop's own session: its token replaces the earlier one, lives in memory only, and a
// session that cannot be written leaves the desktop with the one it had.

#include <cerrno>

#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "common/identifiers.hpp"
#include "native_receiver/store/sqlite_fault_seam.hpp"
#include "pairing_fixtures.hpp"

namespace kestrova::native_receiver::testing {
namespace {

using pairing::authorize_desktop_session;

TEST_F(PairingTest, ANewDesktopSessionReplacesTheEarlierToken) {
    reload("space-3");
    auto first = authorize_desktop_session(*core);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->client_device_id, "desktop-ui");
    EXPECT_EQ(first->receiver_name, "Studio Mac");
    EXPECT_EQ(first->desktop_name, "Studio Mac");
    EXPECT_EQ(first->backup_space_name, "Family Photos");
    EXPECT_EQ(first->backup_space_id, "space-3");
    EXPECT_EQ(first->base_url, "https://127.0.0.1:7000");
    EXPECT_EQ(first->token.size(), 47u);
    EXPECT_EQ(authorize(first->token), "desktop-ui");

    const auto& record = core->devices.at("desktop-ui");
    EXPECT_EQ(record.client_device_name, "Kestrova Desktop UI");
    EXPECT_EQ(record.paired_at, first->paired_at);
    EXPECT_FALSE(record.device_info);

    auto second = authorize_desktop_session(*core);
    ASSERT_TRUE(second);
    EXPECT_EQ(authorize(first->token), std::nullopt);
    EXPECT_EQ(authorize(second->token), "desktop-ui");
    EXPECT_EQ(second->paired_at, first->paired_at);

    // The record is stored, the token's hash is not; the index files leave the desktop out.
    const auto state = persisted_state(root());
    EXPECT_NE(state.base_payload.find("\"desktop-ui\""), std::string::npos);
    EXPECT_EQ(state.base_payload.find(token_hash(second->token)), std::string::npos);
    EXPECT_EQ(state.devices_json->find("desktop-ui"), std::string::npos);
    EXPECT_NE(file_bytes(metadata() / "logs" / "receiver.log")
                  .find("desktop_session_authorized client_device_id=desktop-ui backup_space=Family Photos"),
              std::string::npos);

    // After a restart no desktop token works until the desktop asks again.
    reload("space-3");
    EXPECT_EQ(authorize(second->token), std::nullopt);
    EXPECT_TRUE(core->devices.contains("desktop-ui"));
}

TEST_F(PairingTest, ABlankPairingTimeOfTheDesktopRecordIsRenewed) {
    auto record = device("desktop-ui");
    record.paired_at = "   ";
    core->devices.emplace("desktop-ui", record);
    auto session = authorize_desktop_session(*core);
    ASSERT_TRUE(session);
    EXPECT_NE(session->paired_at, "   ");
    EXPECT_EQ(session->paired_at, *core->devices.at("desktop-ui").last_seen_at);
}

// Each write, sync, rename and open failed in turn: a failed session leaves the earlier token
// working, and the next successful call issues a working one.
TEST_F(PairingTest, AFailedDesktopSessionKeepsTheEarlierOne) {
    sqlite::route_sqlite_io_through_fault_seam();
    auto earlier = authorize_desktop_session(*core);
    ASSERT_TRUE(earlier);
    int failures = 0;
    for (const auto op : {sys::Op::write, sys::Op::sync, sys::Op::rename, sys::Op::open}) {
        for (std::uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(op) << " call " << nth);
            const auto record = core->devices.at("desktop-ui");
            Result<pairing::NativeDesktopSession> session;
            bool fired = false;
            {
                sys::FaultScope fault(op, nth, EIO);
                session = authorize_desktop_session(*core);
                fired = fault.fired();
            }
            if (session) {
                EXPECT_EQ(authorize(session->token), "desktop-ui");
                earlier = std::move(session);
                if (!fired) break;
                continue;
            }
            ++failures;
            EXPECT_EQ(core->devices.at("desktop-ui"), record) << session.error();
            EXPECT_EQ(authorize(earlier->token), "desktop-ui");
        }
    }
    EXPECT_GT(failures, 3);
}

}  // namespace
}  // namespace kestrova::native_receiver::testing
