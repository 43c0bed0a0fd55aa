#pragma once
// The front end's commands that open or reveal a file or folder of the backup library with the
// desktop's own programs. Paths come from the web page: only a path inside an allowed root is
// opened (allowed_roots.hpp).
//
// Files under a backup space came from a phone: open_filesystem_file hands only photos and
// videos (file_opening_for) to the default application; any other file is revealed in its
// folder instead, so nothing the phone sent is ever launched or handed to an interpreter.

#include <string_view>

#include "common/result.hpp"
#include "desktop/receivers/receiver_session.hpp"
#include "platform/process_launcher.hpp"

namespace kestrova::desktop {

// The commands; each answers null (success) or the error text.
Status open_filesystem_file(std::string_view path, ReceiverSession& state,
                            platform::SystemLauncher& launcher = platform::system_launcher());
Status open_filesystem_path(std::string_view path, ReceiverSession& state,
                            platform::SystemLauncher& launcher = platform::system_launcher());
Status reveal_filesystem_file(std::string_view path, ReceiverSession& state,
                              platform::SystemLauncher& launcher = platform::system_launcher());

}  // namespace kestrova::desktop
