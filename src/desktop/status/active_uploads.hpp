#pragma once
// How many resources are being received right now over every configured backup space, read
// from the folders without asking the receivers: the background runtime keeps the computer
// awake while it is above 0, and an update is refused while uploads run.

#include <chrono>
#include <cstdint>

#include "settings/desktop_settings.hpp"

namespace kestrova::desktop {

// A resource counts while its record was updated within this many seconds.
inline constexpr std::uint64_t ACTIVE_UPLOAD_WINDOW_SECONDS = 300;

// The sum over `backup_spaces`, in order. Never fails: a space that cannot be read counts 0.
std::uint64_t active_upload_count_from_settings(const settings::DesktopSettings& settings);

// The same at a given clock reading, for every space.
std::uint64_t active_upload_count_from_settings_at(const settings::DesktopSettings& settings,
                                                   std::chrono::system_clock::time_point now);

}  // namespace kestrova::desktop
