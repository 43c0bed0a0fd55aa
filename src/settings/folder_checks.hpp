#pragma once
// The check of a folder the user is about to confirm as a backup folder.

#include <string_view>

#include "common/result.hpp"

namespace kestrova::settings {

// The folder (surrounding Unicode white space trimmed) must be an existing directory, symbolic
// links followed, in which this process can create, write and remove a file: the 8 bytes
// "kestrova" in ".kestrova_write_test.{pid}.{counter}". Nothing is synced and no test file is
// left unless its removal failed. The folder is neither canonicalized nor checked for its
// volume; callers do that. Errors, shown to the user as they are:
//   "backup directory is required"
//   "The backup folder is unavailable. Connect the drive or choose an existing folder."
//   "backup directory is not writable: {}"
//   "unable to clean up backup directory test file: {}"
Status validate_backup_root_for_confirmation(std::string_view text);

}  // namespace kestrova::settings
