#pragma once
// Text helpers shared by the receiver and the desktop: trimming of Unicode white space,
// ASCII case, and a display form of file-system paths.

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova {

// Remove characters with the Unicode White_Space property (U+0020, U+00A0, U+0085, U+3000,
// the line and paragraph separators, …) from both ends, from the start or from the end.
// Bytes that are not valid UTF-8 count as non-space, so trimming stops at them.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Only A-Z change; every other byte is kept as it is.
std::string ascii_lowercase(std::string_view text);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// A path's bytes as UTF-8 for messages and logs; invalid sequences become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace kestrova
