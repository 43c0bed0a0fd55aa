#pragma once
// The body of the `save_desktop_settings` command: the one way the front end changes the
// configuration. It answers with the settings as actually stored.

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "platform/launch_at_login.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::desktop {

// Checks every space of `next` whose id and path are not both those of a stored space: its
// folder must pass the confirmation check and resolve to a folder no other space uses.
// Unchanged spaces whose folder cannot be resolved (an unplugged drive) do not block.
Status validate_backup_space_changes(const std::vector<settings::BackupSpace>& next,
                                     const std::vector<settings::BackupSpace>& stored);

// `known_backup_space_ids` given: stored spaces the front end never saw are kept (a phone may
// have added them meanwhile). The whole read-validate-write holds DESKTOP_SETTINGS_WRITE_LOCK;
// the archive rule is pushed to the receivers afterwards.
Result<settings::DesktopSettings> save_desktop_settings(
    const settings::DesktopSettings& settings, const std::optional<std::vector<std::string>>& known_backup_space_ids,
    platform::LoginItems& login_items, DefaultReceiver& default_receiver, BackupSpaceReceiverSessions& receiver_sessions);

}  // namespace kestrova::desktop
