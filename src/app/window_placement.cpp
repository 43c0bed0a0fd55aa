/*
 * Saves the main window's place as JSON and puts a hidden window back from it. Saving makes the
 * window's position relative to its display's work area and writes only when the result differs
 * from `last_`. Restoring runs the other way: it reads the file, picks a display that exists now,
 * shrinks the size to fit and turns the offset back into a desktop position. Both meet in `last_`,
 * which stays locked while a save compares and writes, and changes only once the write or the
 * restore has succeeded.
 */
#include "app/window_placement.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_text_write.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::app {

namespace fs = std::filesystem;

namespace {

// The placement file is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t PLACEMENT_FILE_LIMIT = 64 * 1024;

std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    // One byte more than the limit is asked for, so a full buffer shows that the file is too
    // large. A shorter file ends the read with eof and fail set but not bad, and gcount gives its
    // real length.
    text.resize(PLACEMENT_FILE_LIMIT + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > PLACEMENT_FILE_LIMIT) return std::nullopt;
    return text;
}

bool fits(const WorkArea& area, Size frame) {
    return area.size.width >= MINIMUM_INNER_SIZE.width + frame.width &&
           area.size.height >= MINIMUM_INNER_SIZE.height + frame.height;
}

// The saved display among the work areas: same name and origin; else the only one of that name;
// for a display without a name, the unnamed one at the same origin.
std::optional<std::size_t> saved_work_area(const std::vector<WorkArea>& areas, const Display& saved) {
    if (saved.name) {
        for (std::size_t i = 0; i < areas.size(); ++i) {
            if (areas[i].name == saved.name && areas[i].origin == saved.origin) return i;
        }
        // No area has both the name and the origin, as when displays were rearranged. Two areas
        // sharing the name are ambiguous and give none.
        std::optional<std::size_t> only;
        for (std::size_t i = 0; i < areas.size(); ++i) {
            if (areas[i].name != saved.name) continue;
            if (only) return std::nullopt;
            only = i;
        }
        return only;
    }
    for (std::size_t i = 0; i < areas.size(); ++i) {
        if (!areas[i].name && areas[i].origin == saved.origin) return i;
    }
    return std::nullopt;
}

}  // namespace

fs::path window_placement_state_path() {
    return settings::settings_file_path().replace_filename(WINDOW_PLACEMENT_FILE_NAME);
}

std::string placement_file_text(const Placement& placement) {
    return json::write(placement);
}

std::optional<Placement> placement_from_file_text(std::string_view text) {
    auto placement = json::read<Placement>(text);
    if (!placement) return std::nullopt;
    // The negated comparison also refuses a NaN, which `<= 0` would let through.
    if (!(placement->size.width > 0) || !(placement->size.height > 0)) return std::nullopt;
    return std::move(*placement);
}

fs::path WindowPlacement::state_path() const {
    return state_path_ ? *state_path_ : window_placement_state_path();
}

std::optional<Placement> WindowPlacement::last() {
    auto guard = last_.lock();
    if (!guard) return std::nullopt;
    return **guard;
}

std::optional<Placement> WindowPlacement::capture(PlacementWindow& window) {
    const auto area = window.current_work_area();
    if (!area) return std::nullopt;
    const auto inner = window.inner_size();
    const auto position = window.outer_position();
    const auto maximized = window.is_maximized();
    if (!inner || !position || !maximized) return std::nullopt;

    Placement placement;
    placement.display = Display{area->name, area->origin};
    // A frame at x 2020 on a work area starting at x 1920 is kept as offset 100.
    placement.offset = Point{position->x - area->position.x, position->y - area->position.y};
    placement.size = *inner;
    placement.maximized = *maximized;
    if (*maximized) {
        // A maximized window keeps the frame it had before maximizing.
        auto guard = last_.lock();
        if (!guard) return std::nullopt;
        // Without an earlier placement the maximized frame's own size and offset stay. When the
        // last placement was on another display only its size is taken, since its offset is
        // measured from another work area.
        if (const auto& last = **guard) {
            placement.size = last->size;
            if (last->display == placement.display) placement.offset = last->offset;
        }
    }
    if (!(placement.size.width > 0) || !(placement.size.height > 0)) return std::nullopt;
    return placement;
}

void WindowPlacement::save(PlacementWindow* window) {
    if (!window) return;
    const auto visible = window->is_visible();
    const auto minimized = window->is_minimized();
    const auto fullscreen = window->is_fullscreen();
    // A query that failed counts like a wrong state: nothing is saved unless the window is known
    // to be visible, not minimized and not fullscreen.
    if (!visible || !minimized || !fullscreen) return;
    if (!*visible || *minimized || *fullscreen) return;
    // Comes before the lock below, because capture takes the same lock itself for a maximized
    // window.
    const auto placement = capture(*window);
    if (!placement) return;

    auto guard = last_.lock();
    if (!guard) return;
    if (**guard == placement) return;
    const fs::path path = state_path();
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    Status written;
    if (error) {
        written = failure("unable to create window placement folder", error.message());
    } else if (auto result = write_text_atomically(path, placement_file_text(*placement)); !result) {
        written = fail(result.error().text());
    }
    if (!written) {
        std::fputs(fmt::format("[Kestrova Desktop] unable to save window placement: {}\n", written.error()).c_str(),
                   stderr);
        // `last_` keeps its old value, so the next save still sees a difference and writes again.
        return;
    }
    **guard = placement;
}

void WindowPlacement::schedule(const MainLoopTimer& timer, std::function<void()> save_now) {
    // Each call takes the next number, and its timer acts only if the counter still holds it:
    // after calls 1, 2 and 3, only the third runs `save_now`. Timers are not cancelled and hold
    // `this`, so the object must outlive them.
    const std::uint64_t generation = generation_.fetch_add(1) + 1;
    timer(PLACEMENT_SAVE_DELAY, [this, generation, save_now = std::move(save_now)] {
        if (generation_.load() == generation) save_now();
    });
}

void WindowPlacement::restore(PlacementWindow& window) {
    if (restored_.load()) return;
    if (window.is_visible().value_or(false)) return;

    std::optional<Placement> saved;
    if (auto text = read_small_file(state_path())) saved = placement_from_file_text(*text);

    const auto displays = window.displays();
    if (!displays || displays->areas.empty()) return;
    const auto& areas = displays->areas;
    const std::size_t fallback =
        displays->primary && *displays->primary < areas.size() ? *displays->primary : 0;

    // The frame's allowance: title bar and borders, when the window has them.
    Size frame;
    const auto outer = window.outer_size();
    const auto inner = window.inner_size();
    if (outer && inner) {
        frame = Size{std::max(0.0, outer->width - inner->width), std::max(0.0, outer->height - inner->height)};
    }

    const std::optional<std::size_t> saved_area = saved ? saved_work_area(areas, saved->display) : std::nullopt;

    // The rightmost display that can hold the minimum window; the fallback when none can.
    std::optional<std::size_t> target;
    if (fits(areas[fallback], frame)) target = fallback;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        if (i == fallback || !fits(areas[i], frame)) continue;
        if (!target || areas[i].origin.x > areas[*target].origin.x) target = i;
    }
    const WorkArea& area = areas[target.value_or(fallback)];
    const std::size_t target_index = target.value_or(fallback);

    const Size wanted = saved ? saved->size : DEFAULT_INNER_SIZE;
    // With an area 1000 high and a frame allowance of 40, a saved height of 1200 becomes 960. The
    // floor of 1 keeps the size positive where the frame alone fills the area.
    const Size size{std::min(wanted.width, std::max(1.0, area.size.width - frame.width)),
                    std::min(wanted.height, std::max(1.0, area.size.height - frame.height))};
    const Size free{std::max(0.0, area.size.width - (frame.width + size.width)),
                    std::max(0.0, area.size.height - (frame.height + size.height))};
    Point position;
    // The offset has meaning only on the display it was measured on; on another one the window is
    // centred. With 800 points free, an offset of 900 is clamped to 800, which keeps the right
    // edge inside.
    if (saved && saved_area == target_index) {
        position = Point{area.position.x + std::clamp(saved->offset.x, 0.0, free.width),
                         area.position.y + std::clamp(saved->offset.y, 0.0, free.height)};
    } else {
        position = Point{area.position.x + free.width / 2, area.position.y + free.height / 2};
    }

    // The second move puts the frame back if resizing shifted it. A failure leaves `restored_`
    // false, so a later call can try again.
    if (!window.set_outer_position(position) || !window.set_inner_size(size) || !window.set_outer_position(position)) {
        return;
    }
    if (saved && saved->maximized) window.maximize();
    restored_.store(true);
    // This is the file's placement, not the fitted one, so a later capture of the maximized window
    // still finds the saved size.
    if (auto guard = last_.lock()) **guard = saved;
}

}  // namespace kestrova::app
