#pragma once
// The tray icon's image, drawn here so it needs no file of its own: a house outline with a "K"
// inside, in one colour whose alpha is the coverage of a round pen.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova::app {

inline constexpr std::size_t TRAY_ICON_SIZE = 36;

struct TrayIconImage {
    std::size_t width = 0;
    std::size_t height = 0;
    // RGBA, 8 bits per channel, rows from top to bottom.
    std::vector<std::uint8_t> rgba;
};

// 36 x 36 pixels, every one red 72, green 69, blue 226; alpha 255 x min(1, max(0, 2.75 - d))
// rounded, d being the distance from the pixel's centre to the nearest stroke.
TrayIconImage kestrova_tray_icon();

}  // namespace kestrova::app
