/*
 * Rasterises a fixed set of line segments into an RGBA buffer. For each pixel, kestrova_tray_icon
 * takes the smallest distance_to over the strokes and turns it into alpha, so overlapping strokes
 * merge without darker joints.
 */
#include "app/tray_icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace kestrova::app {
namespace {

struct Point {
    double x;
    double y;
};

struct Segment {
    Point from;
    Point to;
};

// Full coverage reaches 1.75 from a stroke's centre line and fades to nothing at 2.75, a one-pixel
// soft edge.
constexpr double PEN_HALF_WIDTH = 2.75;
constexpr std::array<std::uint8_t, 3> INK = {72, 69, 226};

// y grows downwards.
constexpr std::array<Segment, 8> STROKES = {{
    // roof
    {{4.5, 16.5}, {18, 4.5}},
    {{18, 4.5}, {31.5, 16.5}},
    // walls
    {{7.5, 14}, {7.5, 30.5}},
    {{28.5, 14}, {28.5, 30.5}},
    // floor
    {{7.5, 30.5}, {28.5, 30.5}},
    // the monogram, a "K" inside the box (12.5, 16.5) to (23.5, 26.5)
    {{14.5, 17.5}, {14.5, 25.5}},
    {{22.5, 17.5}, {15, 21.5}},
    {{17, 20.5}, {22.5, 25.5}},
}};

// To the nearest point of the segment: the projection, limited to the segment's ends.
double distance_to(const Segment& s, Point p) {
    const double dx = s.to.x - s.from.x;
    const double dy = s.to.y - s.from.y;
    const double length_squared = dx * dx + dy * dy;
    double t = 0;
    // A zero-length segment keeps t at 0 and counts as a point, avoiding a division by zero.
    if (length_squared > 0) t = std::clamp(((p.x - s.from.x) * dx + (p.y - s.from.y) * dy) / length_squared, 0.0, 1.0);
    const double nx = s.from.x + t * dx - p.x;
    const double ny = s.from.y + t * dy - p.y;
    return std::sqrt(nx * nx + ny * ny);
}

}  // namespace

TrayIconImage kestrova_tray_icon() {
    TrayIconImage image{.width = TRAY_ICON_SIZE, .height = TRAY_ICON_SIZE};
    image.rgba.reserve(TRAY_ICON_SIZE * TRAY_ICON_SIZE * 4);
    for (std::size_t row = 0; row < TRAY_ICON_SIZE; ++row) {
        for (std::size_t column = 0; column < TRAY_ICON_SIZE; ++column) {
            const Point centre{static_cast<double>(column) + 0.5, static_cast<double>(row) + 0.5};
            double nearest = std::numeric_limits<double>::infinity();
            for (const Segment& stroke : STROKES) nearest = std::min(nearest, distance_to(stroke, centre));
            // Row 20, column 9 has its centre at (9.5, 20.5), 2.0 from the left wall: coverage
            // 0.75, alpha 191.
            const double coverage = std::min(1.0, std::max(0.0, PEN_HALF_WIDTH - nearest));
            // Transparent pixels carry the ink too; the colour is not multiplied by alpha.
            image.rgba.insert(image.rgba.end(), INK.begin(), INK.end());
            image.rgba.push_back(static_cast<std::uint8_t>(std::lround(255.0 * coverage)));
        }
    }
    return image;
}

}  // namespace kestrova::app
