// The reset for a change of backup directory: the default receiver stops (a real one, started
// here) and the desktop's receiver session is forgotten; a poisoned lock gives its own text and
// changes nothing behind that lock.

#include "desktop/receivers/receiver_reset.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/receivers/test_receiver.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/receiver_handle.hpp"
#include "support/scratch_folder.hpp"
#include "support/scratch_home.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using native_receiver::NativeReceiverHandle;
using native_receiver::NativeReceiverServices;
using testing::ScratchFolder;
using testing::ScratchHome;

// Fills each field that is_cleared looks at, so a reset that leaves one of them behind is noticed.
ReceiverSessionState authorized_session() {
    return ReceiverSessionState{.allowed_roots = {"/srv/photos", "/srv/videos"},
                                .base_url = "https://127.0.0.1:8765",
                                .token = "kestrova_token",
                                .client_device_id = "desktop-ui",
                                .backup_space_id = "legacy-default"};
}

// A field added to ReceiverSessionState needs a check here and a value in authorized_session, or a
// reset that forgets it would still pass.
bool is_cleared(const ReceiverSessionState& state) {
    return state.allowed_roots.empty() && !state.base_url && !state.token && !state.client_device_id &&
           !state.backup_space_id;
}

class ReceiverResetTest : public ::testing::Test {
protected:
    // The lock is held only until the return, so the reset called afterwards can take it. A
    // poisoned lock gives no value to dereference, which is why the tests clear the poison before
    // they call this.
    ReceiverSessionState& session_value() { return **session.lock(); }

    ScratchFolder scratch;
    // Built from scratch, so it has to be declared after it: members are constructed in
    // declaration order.
    ScratchHome home{scratch};
    DefaultReceiver receiver;
    ReceiverSession session{authorized_session()};
};

TEST_F(ReceiverResetTest, WithoutARunningReceiverTheSessionIsStillCleared) {
    // No handle at all, and a handle that holds no running receiver.
    for (const bool with_handle : {false, true}) {
        SCOPED_TRACE(with_handle);
        **receiver.lock() = with_handle ? testing::new_test_handle() : nullptr;
        // Filled again in each round, because the reset of the round before has emptied it.
        session_value() = authorized_session();
        const auto reset = reset_receiver_for_backup_directory_change(receiver, session);
        ASSERT_TRUE(reset) << reset.error();
        EXPECT_TRUE(is_cleared(session_value()));
    }
}

// With the session lock poisoned the reset fails, but the receiver stays stopped.
TEST_F(ReceiverResetTest, StopsTheRunningReceiver) {
    for (const bool session_poisoned : {false, true}) {
        SCOPED_TRACE(session_poisoned);
        auto handle = testing::new_test_handle();
        const auto started = testing::start_test_receiver(*handle, scratch / "space", std::nullopt);
        ASSERT_TRUE(started) << started.error();
        // Taken before the handle moves into the default receiver. The checks after the reset read
        // through this pointer, so they rely on the reset stopping the handle without destroying
        // it.
        NativeReceiverHandle* running = handle.get();
        **receiver.lock() = std::move(handle);
        session_value() = authorized_session();
        // Poisoned only after the session is filled, since filling it needs the lock.
        if (session_poisoned) session.poison();

        const auto reset = reset_receiver_for_backup_directory_change(receiver, session);
        if (session_poisoned) {
            ASSERT_FALSE(reset);
            EXPECT_EQ(reset.error(), "receiver session lock failed");
            // The value behind the lock can be read again only without the poison; it must still
            // hold the address set above.
            session.mutex().clear_poison();
            EXPECT_EQ(session_value().base_url, authorized_session().base_url);
        } else {
            ASSERT_TRUE(reset) << reset.error();
            EXPECT_TRUE(is_cleared(session_value()));
        }
        // Reached in both rounds: a failure at the session lock does not bring the receiver back.
        EXPECT_FALSE(running->is_running());
        EXPECT_FALSE(running->status());
        // The folder is free again: another receiver can claim it at once.
        EXPECT_TRUE(native_receiver::lock_backup_folder(scratch / "space"));
    }
}

TEST_F(ReceiverResetTest, PoisonedLocks) {
    struct Case {
        bool receiver_poisoned;
        bool session_poisoned;
        std::string error;
    };
    // The case with both locks poisoned fixes the order: it gives the receiver's text, so the
    // receiver lock is tried before the session lock.
    for (const auto& c : {Case{true, false, "native receiver lock failed"},
                          Case{true, true, "native receiver lock failed"},
                          Case{false, true, "receiver session lock failed"}}) {
        SCOPED_TRACE(c.error);
        // The fixture's locks live through all three rounds, so poison from the last one is
        // removed first; otherwise session_value could not refill the session.
        receiver.mutex().clear_poison();
        session.mutex().clear_poison();
        session_value() = authorized_session();
        if (c.receiver_poisoned) receiver.poison();
        if (c.session_poisoned) session.poison();

        const auto reset = reset_receiver_for_backup_directory_change(receiver, session);
        ASSERT_FALSE(reset);
        EXPECT_EQ(reset.error(), c.error);
        // In the first case the session lock was usable, yet the session must be unchanged: the
        // reset gives up at the receiver lock before it clears anything.
        session.mutex().clear_poison();
        EXPECT_EQ(session_value().allowed_roots, authorized_session().allowed_roots);
        EXPECT_EQ(session_value().token, authorized_session().token);
    }
}

}  // namespace
}  // namespace kestrova::desktop
