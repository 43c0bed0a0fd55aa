#pragma once
// POST /api/v1/backup-directories/list and /create: a paired phone lists and makes folders
// below the one folder the desktop granted it. The route table calls both after bearer
// authentication with the core mutex held and the raw body; the folder work itself is the
// managed directories' (native_receiver/folders/managed_directories.hpp). A phone without a grant is refused
// before its body is looked at.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver {

// {"directories": [names, sorted]} of the visible sub-folders of the body's "parent".
HttpResult<nlohmann::json> list_backup_directories(NativeReceiverCore& core, std::string_view body,
                                                   const std::string& device);

// {"name": ...} of the folder the request made, or made earlier under the same request id:
// the creation is stored with the grant before the folder is published, so a repeated request
// publishes or confirms that one folder instead of making a second.
HttpResult<nlohmann::json> create_backup_directory(NativeReceiverCore& core, std::string_view body,
                                                   const std::string& device);

}  // namespace kestrova::native_receiver
