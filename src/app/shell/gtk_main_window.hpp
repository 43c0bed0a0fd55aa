#pragma once
// The window "main" on GTK: a toplevel holding the web view, without the system's frame (the
// page draws its own title bar with the window buttons and moves the window through the
// bridge). Its edges resize it, as a frame's would. It reports its moves, resizes, scale changes
// and close requests to the run events; the close itself never destroys it.

#include <functional>
#include <string_view>
#include <optional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_context.hpp"
#include "app/main_window.hpp"
#include "app/run_events.hpp"

namespace kestrova::app::shell {

struct WindowGeometry {
    double width = 0;
    double height = 0;
    double min_width = 0;
    double min_height = 0;
    bool center = false;
};

class GtkMainWindow final : public ShellWindow {
public:
    using EventSink = std::function<bool(WindowEventKind)>;

    // Takes a reference on the view; the window starts hidden.
    GtkMainWindow(GtkApplication* application, WebKitWebView* view, const WindowGeometry& geometry,
                  std::string_view title, EventSink events);
    ~GtkMainWindow() override;
    GtkMainWindow(const GtkMainWindow&) = delete;
    GtkMainWindow& operator=(const GtkMainWindow&) = delete;

    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* view() const { return view_; }

    // PlacementWindow, in GDK's logical coordinates.
    std::optional<WorkArea> current_work_area() override;
    std::optional<Displays> displays() override;
    std::optional<Size> inner_size() override;
    std::optional<Size> outer_size() override;
    std::optional<Point> outer_position() override;
    std::optional<bool> is_visible() override;
    std::optional<bool> is_maximized() override;
    std::optional<bool> is_minimized() override;
    std::optional<bool> is_fullscreen() override;
    bool set_outer_position(Point position) override;
    bool set_inner_size(Size size) override;
    bool maximize() override;

    // ShellWindow.
    void show() override;
    void unminimize() override;
    void focus() override;
    Status hide() override;

    // The page's title bar.
    void minimize();
    void toggle_maximize();
    // Starts a move with the button the user still holds down on the title bar; nothing once
    // it was released.
    void start_dragging();
    void set_light_theme();

private:
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_scale_factor(GObject*, GParamSpec*, gpointer self);
    static gboolean on_view_press(GtkWidget*, GdkEventButton*, gpointer self);
    static gboolean on_view_motion(GtkWidget*, GdkEventMotion*, gpointer self);
    std::optional<GdkWindowEdge> edge_at(double x, double y) const;
    bool is_fullscreen_state() const;

    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    EventSink events_;
    std::optional<Point> last_position_;
    std::optional<Size> last_size_;
    // The last primary-button press on the page, for a move that the page asks for after it.
    struct Press {
        guint button;
        double root_x, root_y;
        guint32 time;
    };
    std::optional<Press> last_press_;
    std::optional<GdkWindowEdge> cursor_edge_;
};

}  // namespace kestrova::app::shell
