/*
 * Builds the frameless toplevel around the web view and translates both ways: GTK signals become
 * window events for the sink, and the shell's calls become GTK requests. Pointer events on the
 * view are examined before the page gets them, so that a margin along the edges resizes the
 * window, while a press elsewhere is remembered for a move the page may ask for later. Between
 * events only the last seen position, size, press and cursor edge are kept.
 */
#include "app/shell/gtk_main_window.hpp"

#include <cmath>
#include <string>

namespace kestrova::app::shell {

namespace {

// How close to an edge a press resizes the window instead of reaching the page.
constexpr double RESIZE_MARGIN = 6;

int whole(double value) {
    return static_cast<int>(std::lround(value));
}

// Combines two rectangles: the origin is the whole monitor's, position and size are those of the
// part that panels leave free. A 1920x1080 monitor at 0,0 with a 30 pixel panel on top gives
// origin 0,0, position 0,30 and size 1920x1050.
WorkArea work_area_of(GdkMonitor* monitor) {
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    WorkArea area;
    if (const char* model = gdk_monitor_get_model(monitor)) area.name = model;
    area.origin = Point{double(geometry.x), double(geometry.y)};
    area.position = Point{double(work.x), double(work.y)};
    area.size = Size{double(work.width), double(work.height)};
    return area;
}

const char* cursor_name(GdkWindowEdge edge) {
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH: return "n-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
        case GDK_WINDOW_EDGE_WEST: return "w-resize";
        case GDK_WINDOW_EDGE_EAST: return "e-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    }
    return "default";
}

}  // namespace

// The page widget is shown here but the toplevel is not, so nothing appears until show() is
// called. The signals are connected last, so no handler runs while the widgets are still being put
// together.
GtkMainWindow::GtkMainWindow(GtkApplication* application, WebKitWebView* view, const WindowGeometry& geometry,
                             std::string_view title, EventSink events)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))), events_(std::move(events)) {
    window_ = GTK_WINDOW(gtk_application_window_new(application));
    // The application menu is exported to desktops that show one; the window never draws it.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
    gtk_window_set_title(window_, std::string(title).c_str());
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_default_size(window_, whole(geometry.width), whole(geometry.height));
    GdkGeometry hints{};
    hints.min_width = whole(geometry.min_width);
    hints.min_height = whole(geometry.min_height);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (geometry.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

    GtkWidget* page = GTK_WIDGET(view_);
    // The margin needs pointer moves without a held button, for the cursor, and presses, for the
    // resize.
    gtk_widget_add_events(page, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
    gtk_container_add(GTK_CONTAINER(window_), page);
    gtk_widget_show(page);

    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_factor), this);
    g_signal_connect(page, "button-press-event", G_CALLBACK(on_view_press), this);
    g_signal_connect(page, "motion-notify-event", G_CALLBACK(on_view_motion), this);
}

// The handlers go first, because destroying the window can still emit signals that would reach
// this object while it is being torn down. The reference taken in the constructor keeps the view
// alive through that destruction and is dropped at the end.
GtkMainWindow::~GtkMainWindow() {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(view_);
}

gboolean GtkMainWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
    auto* window = static_cast<GtkMainWindow*>(self);
    const Point position{double(event->x), double(event->y)};
    const Size size{double(event->width), double(event->height)};
    // The first event only sets the baseline, as there is nothing to compare with. A change of
    // both counts as a resize alone: dragging the left edge from x 100, width 800 to x 90, width
    // 810 reports resized and not moved. Repeated values report nothing.
    const bool resized = window->last_size_ && !(*window->last_size_ == size);
    const bool moved = window->last_position_ && !(*window->last_position_ == position);
    window->last_position_ = position;
    window->last_size_ = size;
    if (resized) window->events_(WindowEventKind::resized);
    else if (moved) window->events_(WindowEventKind::moved);
    // FALSE lets GTK's own handling go on, which lays out the content for the new size.
    return FALSE;
}

gboolean GtkMainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkMainWindow*>(self)->events_(WindowEventKind::close_requested);
    // The window is never destroyed by a close; the run event hides it.
    return TRUE;
}

void GtkMainWindow::on_scale_factor(GObject*, GParamSpec*, gpointer self) {
    static_cast<GtkMainWindow*>(self)->events_(WindowEventKind::scale_factor_changed);
}

// Coordinates are relative to the view. Corners are tested before sides, since a corner point also
// passes two of the side tests. In an 800x600 view, (3, 200) is west, (797, 598) is south-east and
// (793, 300) is no edge, as east starts at 794. A maximized or fullscreen window has no resize
// edges.
std::optional<GdkWindowEdge> GtkMainWindow::edge_at(double x, double y) const {
    if (gtk_window_is_maximized(window_) || is_fullscreen_state()) return std::nullopt;
    const double width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
    const double height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
    const bool west = x < RESIZE_MARGIN, east = x >= width - RESIZE_MARGIN;
    const bool north = y < RESIZE_MARGIN, south = y >= height - RESIZE_MARGIN;
    if (north && west) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (north && east) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (south && west) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (south && east) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (north) return GDK_WINDOW_EDGE_NORTH;
    if (south) return GDK_WINDOW_EDGE_SOUTH;
    if (west) return GDK_WINDOW_EDGE_WEST;
    if (east) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

gboolean GtkMainWindow::on_view_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* window = static_cast<GtkMainWindow*>(self);
    if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
    // The extra events GDK sends for double and triple clicks skip the edge test, so they start no
    // second resize.
    if (event->type == GDK_BUTTON_PRESS) {
        if (const auto edge = window->edge_at(event->x, event->y)) {
            gtk_window_begin_resize_drag(window->window_, *edge, int(event->button), int(event->x_root),
                                         int(event->y_root), event->time);
            // TRUE keeps the press from the page, and it is not remembered either, so it cannot
            // start a move later.
            return TRUE;
        }
    }
    // Kept in root coordinates with its time, as start_dragging has to pass them on after this
    // event is gone. FALSE then lets the page see the press.
    window->last_press_ = Press{event->button, event->x_root, event->y_root, event->time};
    return FALSE;
}

gboolean GtkMainWindow::on_view_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self) {
    auto* window = static_cast<GtkMainWindow*>(self);
    const auto edge = window->edge_at(event->x, event->y);
    // With the edge unchanged the cursor is left alone, but the move is still withheld from the
    // page inside the margin and passed on outside it.
    if (edge == window->cursor_edge_) return edge ? TRUE : FALSE;
    window->cursor_edge_ = edge;
    GdkWindow* surface = gtk_widget_get_window(widget);
    if (!surface) return FALSE;
    if (edge) {
        GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(surface), cursor_name(*edge));
        gdk_window_set_cursor(surface, cursor);
        // The GDK window holds its own reference. The cursor is null when the theme lacks that
        // name, hence the check.
        if (cursor) g_object_unref(cursor);
        return TRUE;
    }
    // Back over the page: the page's own cursor follows with the next move.
    gdk_window_set_cursor(surface, nullptr);
    return FALSE;
}

// Read from the GDK window's state bits. Before the toplevel is realized there is no GDK window,
// and it counts as not fullscreen.
bool GtkMainWindow::is_fullscreen_state() const {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
    return surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

std::optional<WorkArea> GtkMainWindow::current_work_area() {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!surface) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface);
    if (!monitor) return std::nullopt;
    return work_area_of(monitor);
}

std::optional<Displays> GtkMainWindow::displays() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    if (!display) return std::nullopt;
    Displays displays;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor) continue;
        // The index is the place in the collected list, taken just before the push, and not GDK's
        // number: if monitor 0 were skipped as null and monitor 1 were primary, the index would be
        // 0.
        if (monitor == primary) displays.primary = displays.areas.size();
        displays.areas.push_back(work_area_of(monitor));
    }
    return displays;
}

std::optional<Size> GtkMainWindow::inner_size() {
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    return Size{double(width), double(height)};
}

std::optional<Size> GtkMainWindow::outer_size() {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
    // Frame extents are asked only of a mapped window; before that the inner size stands in.
    if (!surface || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return inner_size();
    GdkRectangle frame{};
    gdk_window_get_frame_extents(surface, &frame);
    return Size{double(frame.width), double(frame.height)};
}

std::optional<Point> GtkMainWindow::outer_position() {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return Point{double(x), double(y)};
}

std::optional<bool> GtkMainWindow::is_visible() {
    return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
}

std::optional<bool> GtkMainWindow::is_maximized() {
    return gtk_window_is_maximized(window_) != FALSE;
}

std::optional<bool> GtkMainWindow::is_minimized() {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
    return surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::optional<bool> GtkMainWindow::is_fullscreen() {
    return is_fullscreen_state();
}

// As with the size and maximize calls below, true means the request was made, not that the window
// manager granted it. What really happened arrives later through GTK's events.
bool GtkMainWindow::set_outer_position(Point position) {
    gtk_window_move(window_, whole(position.x), whole(position.y));
    return true;
}

bool GtkMainWindow::set_inner_size(Size size) {
    // GTK refuses sizes below 1, and rounding can give 0: a width of 0.4 becomes 0 and is raised
    // to 1.
    gtk_window_resize(window_, std::max(1, whole(size.width)), std::max(1, whole(size.height)));
    return true;
}

bool GtkMainWindow::maximize() {
    gtk_window_maximize(window_);
    return true;
}

void GtkMainWindow::show() {
    gtk_widget_show(GTK_WIDGET(window_));
}

void GtkMainWindow::unminimize() {
    gtk_window_deiconify(window_);
}

// Presenting raises the window, and the grab then sends key presses to the page.
void GtkMainWindow::focus() {
    gtk_window_present(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

Status GtkMainWindow::hide() {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
}

void GtkMainWindow::minimize() {
    gtk_window_iconify(window_);
}

void GtkMainWindow::toggle_maximize() {
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
}

// The page asks after its press event is over, so the stored press supplies the button, position
// and time that a move drag needs. The button's present state is read from the pointer device,
// because the stored press cannot tell whether it was released since.
void GtkMainWindow::start_dragging() {
    if (!last_press_) return;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(view_));
    if (!surface) return;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
    GdkModifierType buttons{};
    gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &buttons);
    // A click that has ended already must not leave the window stuck to the pointer.
    if ((buttons & GDK_BUTTON1_MASK) == 0) return;
    gtk_window_begin_move_drag(window_, int(last_press_->button), int(last_press_->root_x),
                               int(last_press_->root_y), last_press_->time);
}

// The default settings object is shared, so this reaches the dialogs too and not just this window.
void GtkMainWindow::set_light_theme() {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

}  // namespace kestrova::app::shell
