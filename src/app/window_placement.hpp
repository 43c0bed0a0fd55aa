#pragma once
// Where the main window was: its display, its offset in that display's work area, its inner
// size and whether it was maximized, kept in "desktop-window.json" beside the settings file.
// Saved after moves and resizes (350 ms after the last of a burst), when the window is closed to
// the background and at exit; applied to the hidden window before it is shown. Applying never
// trusts the file: the window always lands on a work area that exists now, at a size that fits.
//
// All lengths are logical points, as the windowing toolkit reports them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "common/poisonable.hpp"

namespace kestrova::app {

inline constexpr std::string_view WINDOW_PLACEMENT_FILE_NAME = "desktop-window.json";
inline constexpr std::chrono::milliseconds PLACEMENT_SAVE_DELAY{350};

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

inline constexpr Size MINIMUM_INNER_SIZE{860, 620};
inline constexpr Size DEFAULT_INNER_SIZE{1120, 760};

struct Display {
    std::optional<std::string> name;
    Point origin;  // top-left of the whole display in the desktop's space
    bool operator==(const Display&) const = default;
};

struct Placement {
    Display display;
    Point offset;  // frame's top-left relative to the work area's top-left
    Size size;     // inner size
    bool maximized = false;
    bool operator==(const Placement&) const = default;
};

// One display as seen now.
struct WorkArea {
    std::optional<std::string> name;
    Point origin;    // the display's top-left
    Point position;  // its work area's top-left (panels excluded)
    Size size;       // its work area's size
};

struct Displays {
    std::vector<WorkArea> areas;          // in the order the system lists them
    std::optional<std::size_t> primary;   // index into areas
};

constexpr auto json_record(std::type_identity<Point>) {
    using json::field;
    return json::record<Point>("Point", field("x", &Point::x), field("y", &Point::y));
}
constexpr auto json_record(std::type_identity<Size>) {
    using json::field;
    return json::record<Size>("Size", field("width", &Size::width), field("height", &Size::height));
}
constexpr auto json_record(std::type_identity<Display>) {
    using json::field;
    return json::record<Display>("Display", field("name", &Display::name, json::Presence::defaulted),
                                 field("origin", &Display::origin));
}
constexpr auto json_record(std::type_identity<Placement>) {
    using json::field;
    return json::record<Placement>("Placement", field("display", &Placement::display),
                                   field("offset", &Placement::offset), field("size", &Placement::size),
                                   field("maximized", &Placement::maximized));
}

// The window as the placement sees it. A query that fails answers none (or false).
class PlacementWindow {
public:
    virtual ~PlacementWindow() = default;
    // The work area of the display the window is on.
    virtual std::optional<WorkArea> current_work_area() = 0;
    virtual std::optional<Displays> displays() = 0;
    virtual std::optional<Size> inner_size() = 0;
    virtual std::optional<Size> outer_size() = 0;
    // Top-left of the frame.
    virtual std::optional<Point> outer_position() = 0;
    virtual std::optional<bool> is_visible() = 0;
    virtual std::optional<bool> is_maximized() = 0;
    virtual std::optional<bool> is_minimized() = 0;
    virtual std::optional<bool> is_fullscreen() = 0;
    virtual bool set_outer_position(Point position) = 0;
    virtual bool set_inner_size(Size size) = 0;
    virtual bool maximize() = 0;
};

// `settings_file_path()` with its file name replaced by "desktop-window.json".
std::filesystem::path window_placement_state_path();

// The file's text: compact, keys in declaration order, no trailing newline.
std::string placement_file_text(const Placement& placement);
// The placement of a file's text; none for anything unusable, a size not above 0 included.
std::optional<Placement> placement_from_file_text(std::string_view text);

// Runs a function on the main loop after a delay; the shell's timer.
using MainLoopTimer = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

class WindowPlacement {
public:
    // The file at window_placement_state_path(), looked up at each use.
    WindowPlacement() = default;
    // A file of the caller's choosing (tests).
    explicit WindowPlacement(std::filesystem::path state_path) : state_path_(std::move(state_path)) {}

    std::optional<Placement> capture(PlacementWindow& window);
    // Writes the window's placement when it changed; `window` null: no window "main".
    void save(PlacementWindow* window);
    // Applies the saved placement to the hidden window, once until clear_restored().
    void restore(PlacementWindow& window);
    // Asks for `save_now` 350 ms after the last call of a burst.
    void schedule(const MainLoopTimer& timer, std::function<void()> save_now);

    bool restored() const { return restored_.load(); }
    void clear_restored() { restored_.store(false); }
    std::optional<Placement> last();
    std::filesystem::path state_path() const;
    // The placement lock, for tests of its poisoned paths.
    PoisonableMutex& mutex() { return last_.mutex(); }

private:
    std::optional<std::filesystem::path> state_path_;
    Poisonable<std::optional<Placement>> last_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> restored_{false};
};

}  // namespace kestrova::app
