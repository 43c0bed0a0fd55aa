#pragma once
// The platform name the desktop's checks report.

#include <string_view>

namespace kestrova::diagnostics {

inline constexpr std::string_view DIAGNOSTICS_PLATFORM = "linux";

}  // namespace kestrova::diagnostics
