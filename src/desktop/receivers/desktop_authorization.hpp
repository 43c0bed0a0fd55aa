#pragma once
// Authorizing the desktop with a backup space's running receiver: the receiver issues a new
// desktop token (the earlier one stops working) and it becomes the desktop's session, whatever
// space the held one belonged to. This is how the front end moves to another space.

#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/receivers/receiver_session.hpp"

namespace kestrova::desktop {

// What the front end learns of the new session. The token stays on the native side.
struct DesktopReceiverSessionResult {
    std::string receiver_name;
    std::string desktop_name;
    std::optional<std::string> backup_space_name;
    std::optional<std::string> backup_space_id;
    std::string base_url;  // normalized: no surrounding blanks, no trailing "/"
    std::string client_device_id;
    std::string paired_at;

    bool operator==(const DesktopReceiverSessionResult&) const = default;
};

constexpr auto json_record(std::type_identity<DesktopReceiverSessionResult>) {
    using T = DesktopReceiverSessionResult;
    using json::field;
    return json::record<T>("DesktopReceiverSessionResult",
                           field("receiver_name", &T::receiver_name),
                           field("desktop_name", &T::desktop_name),
                           field("backup_space_name", &T::backup_space_name),
                           field("backup_space_id", &T::backup_space_id),
                           field("base_url", &T::base_url),
                           field("client_device_id", &T::client_device_id),
                           field("paired_at", &T::paired_at));
}

// Compact JSON in field order, absent values as null.
std::string desktop_receiver_session_result_text(const DesktopReceiverSessionResult& result);

// The space (id trimmed) must be configured, its folder available on its recorded volume and
// writable, and its receiver in the map; no receiver is started here. Errors: "backup space is
// not configured", the unavailable-folder text, the folder check's texts, "backup space
// receiver session lock failed", "backup space receiver is not running", the receiver's and the
// session's texts. A failure after the receiver issued the token leaves the held session stale
// until the next authorization or start.
Result<DesktopReceiverSessionResult> authorize_backup_space_desktop(std::string_view space_id,
                                                                    BackupSpaceReceiverSessions& receiver_sessions,
                                                                    ReceiverSession& session_state);

}  // namespace kestrova::desktop
