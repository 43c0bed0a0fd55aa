#pragma once
// Which folder a paired phone may work in: the grant kept in its device record, as long as it
// still belongs to this backup space. The desktop's own session never has one.

#include <string_view>

#include "common/http_error.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/records/directory_grant.hpp"

namespace kestrova::native_receiver {

inline constexpr std::string_view DIRECTORY_ACCESS_UNAVAILABLE = "Backup directory access is unavailable";

// A copy of the device's grant, or 403 "Backup directory access is unavailable" (no error
// code) for the desktop session (its id trimmed), an unknown device (the id as given), a
// device without a grant, or a grant that no longer matches the receiver's backup folder.
// Runs with the core mutex held.
HttpResult<DirectoryGrant> directory_grant(const NativeReceiverCore& core, std::string_view client_device_id);

}  // namespace kestrova::native_receiver
