/*
 * Puts an indicator with a menu in the desktop's tray and keeps its status line, tooltip, pause
 * and resume items in step with the presented state. install_system_tray builds the menu, makes an
 * indicator only when a session bus address is known, and then attaches a callback for later
 * states. Those may arrive from another thread, so redraw carries them to the main context, where
 * apply changes the widgets. Choices travel the other way, from a GTK signal to
 * handle_tray_menu_event with the item's id. SystemTrayDeleter cuts these links before freeing the
 * object they point to.
 */
#include "app/shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/session_bus_address.hpp"
#include "app/tray_icon.hpp"
#include "app/tray_menu.hpp"
#include "app/tray_receivers.hpp"
#include "common/atomic_text_write.hpp"

namespace kestrova::app::shell {

namespace fs = std::filesystem;

// A theme icon when ours cannot be written: the tray is still worth having.
constexpr const char* FALLBACK_ICON_NAME = "drive-harddisk";
constexpr std::string_view TRAY_UNAVAILABLE_LINE =
    "system tray unavailable: no status notifier host on the session bus; launch Kestrova Desktop again to show the "
    "window";

// The widgets the drawing touches, kept alive by every pending redraw.
struct TrayWidgets {
    // Each non-null pointer here is a counted reference that the destructor gives back. The
    // indicator stays null when there is no session bus.
    AppIndicator* indicator = nullptr;
    GtkWidget* status = nullptr;
    GtkWidget* pause = nullptr;
    GtkWidget* resume = nullptr;

    TrayWidgets() = default;
    // A copy would give back the same references a second time, so the struct is shared through
    // shared_ptr instead.
    TrayWidgets(const TrayWidgets&) = delete;
    TrayWidgets& operator=(const TrayWidgets&) = delete;
    ~TrayWidgets() {
        for (GtkWidget* widget : {status, pause, resume}) {
            if (widget != nullptr) g_object_unref(widget);
        }
        if (indicator != nullptr) g_object_unref(indicator);
    }
};

// Signal handlers receive this object's address as their data, so it must not move and must
// outlive those connections; the deleter disconnects them first. A connection_handler of 0 means
// the indicator's signal was not connected.
class SystemTray {
public:
    ReceiverAppHandle app;
    std::shared_ptr<TrayWidgets> widgets = std::make_shared<TrayWidgets>();
    GtkWidget* menu = nullptr;
    gulong connection_handler = 0;
    // The items' ids, pointed at by the items; sized once before that.
    std::vector<std::string> item_ids;
};

namespace {

// Touches GTK directly, so it has to run on the main loop's thread. The status, pause and resume
// widgets are used without a null check: the menu entries must have supplied all three before the
// first call.
void apply(const TrayWidgets& widgets, const TrayPresentation& shown) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(widgets.status), shown.status_text.c_str());
    gtk_widget_set_sensitive(widgets.pause, shown.pause_enabled ? TRUE : FALSE);
    gtk_widget_set_sensitive(widgets.resume, shown.resume_enabled ? TRUE : FALSE);
    // AppIndicator's title is what hosts show as the tooltip.
    if (widgets.indicator != nullptr) app_indicator_set_title(widgets.indicator, shown.tooltip.c_str());
}

struct PendingRedraw {
    std::shared_ptr<TrayWidgets> widgets;
    TrayPresentation shown;
};

// Runs at once on the main thread, else queued to the main context.
void redraw(std::shared_ptr<TrayWidgets> widgets, const TrayPresentation& shown) {
    // The call owns a heap copy of the presentation and a share of the widgets, so neither the
    // caller's argument nor the tray has to live until it runs. The last function frees that copy
    // once the callback is finished.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            const auto* pending = static_cast<PendingRedraw*>(data);
            apply(*pending->widgets, pending->shown);
            return G_SOURCE_REMOVE;
        },
        new PendingRedraw{std::move(widgets), shown},
        [](gpointer data) { delete static_cast<PendingRedraw*>(data); });
}

// Where a tray host (another process) can read the icon: the session's runtime folder, else
// the user's cache.
fs::path icon_folder() {
    // An empty variable counts as unset, since joining the folder name to it would give a path
    // relative to the working directory.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        return fs::path(runtime) / "kestrova-desktop";
    }
    return fs::path(g_get_user_cache_dir()) / "kestrova-desktop";
}

Result<std::string> write_icon_file() {
    const TrayIconImage image = kestrova_tray_icon();
    // The pixbuf borrows the pixels rather than copying them, so image has to stay alive until the
    // pixbuf is encoded and released. A row takes four bytes per pixel: a width of 32 would give a
    // stride of 128.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width), static_cast<int>(image.height),
                                                 static_cast<int>(image.width * 4), nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!encoded) {
        std::string text = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return fail(fmt::format("unable to encode the tray icon: {}", text));
    }
    // PNG data can contain zero bytes, so the string is built from the reported size and not up to
    // a terminator.
    const std::string bytes(buffer, size);
    g_free(buffer);

    const fs::path folder = icon_folder();
    std::error_code created;
    fs::create_directories(folder, created);
    if (created) return fail(fmt::format("unable to create the tray icon folder: {}", created.message()));
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, created);
    const fs::path file = folder / "kestrova-tray.png";
    if (auto written = write_text_atomically(file, bytes); !written) {
        return fail(fmt::format("unable to write the tray icon: {}", written.error().text()));
    }
    return file.string();
}

void on_item_activated(GtkMenuItem* item, gpointer data) {
    const auto* tray = static_cast<const SystemTray*>(data);
    // The id is a borrowed pointer into item_ids, put on the item when the menu was built.
    const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(item), "kestrova-id"));
    if (id != nullptr) handle_tray_menu_event(tray->app, *id);
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* tray = static_cast<SystemTray*>(data);
    TrayMenuItems& items = *tray->app.tray_menu_items;
    const TrayAvailability now = connected ? TrayAvailability::available : TrayAvailability::unavailable;
    const TrayAvailability before = items.availability();
    items.set_availability(now);
    // Only a change is printed, so repeated reports of one state stay quiet. Becoming available
    // from a state other than unavailable prints nothing either, as no earlier line needs taking
    // back.
    if (now == TrayAvailability::unavailable && before != TrayAvailability::unavailable) {
        print_console_line(tray->app, TRAY_UNAVAILABLE_LINE);
    } else if (now == TrayAvailability::available && before == TrayAvailability::unavailable) {
        print_console_line(tray->app, "system tray available again");
    }
}

}  // namespace

// Also handles a tray that was only partly built, which is why each link is tested first.
// Detaching and disconnecting come before the status change and the delete, so that no handler is
// left holding a pointer to the freed tray.
void SystemTrayDeleter::operator()(SystemTray* tray) const {
    if (tray == nullptr) return;
    if (tray->app.tray_menu_items != nullptr) tray->app.tray_menu_items->detach();
    if (tray->connection_handler != 0) g_signal_handler_disconnect(tray->widgets->indicator, tray->connection_handler);
    // The indicator may keep the menu a little longer than this object lives.
    if (tray->menu != nullptr) {
        gtk_container_foreach(
            GTK_CONTAINER(tray->menu),
            [](GtkWidget* item, gpointer data) { g_signal_handlers_disconnect_by_data(item, data); }, tray);
    }
    // Off the bus with the last reference to the indicator; pending redraws hold their own.
    if (tray->widgets->indicator != nullptr) {
        app_indicator_set_status(tray->widgets->indicator, APP_INDICATOR_STATUS_PASSIVE);
    }
    if (tray->menu != nullptr) g_object_unref(tray->menu);
    delete tray;
}

Result<InstalledSystemTray> install_system_tray(const ReceiverAppHandle& app) {
    if (app.tray_menu_items == nullptr) return fail("unable to create the tray menu: the menu state is not registered");
    // Owned by the smart pointer from the start, so each early return below runs the deleter on
    // whatever has been built so far.
    InstalledSystemTray tray(new SystemTray{.app = app});
    TrayWidgets& widgets = *tray->widgets;

    tray->menu = gtk_menu_new();
    if (tray->menu == nullptr) return fail("unable to create the tray menu: no menu");
    // A new menu has a floating reference; sinking it makes it ours, to be given back by the
    // deleter.
    g_object_ref_sink(tray->menu);

    const std::vector<TrayMenuEntry> entries = tray_menu_entries();
    // Full size before the loop: growing the vector later could move the strings and leave the
    // items with dangling pointers. Separators keep an unused empty slot.
    tray->item_ids.resize(entries.size());
    GtkWidget* open_item = nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TrayMenuEntry& entry = entries[i];
        GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
        if (item == nullptr) return fail(fmt::format("unable to create the tray menu: no item {}", entry.id));
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);
        if (entry.separator) continue;
        tray->item_ids[i] = entry.id;
        g_object_set_data(G_OBJECT(item), "kestrova-id", &tray->item_ids[i]);
        gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
        g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), tray.get());
        // The menu owns its items, so the three that are redrawn later get an extra reference,
        // which the TrayWidgets destructor releases.
        if (entry.id == TRAY_RECEIVER_STATUS_ID) widgets.status = GTK_WIDGET(g_object_ref(item));
        if (entry.id == TRAY_PAUSE_ID) widgets.pause = GTK_WIDGET(g_object_ref(item));
        if (entry.id == TRAY_RESUME_ID) widgets.resume = GTK_WIDGET(g_object_ref(item));
        if (entry.id == TRAY_OPEN_ID) open_item = item;
    }
    gtk_widget_show_all(tray->menu);

    // Without a session bus no host can ever show the item, and asking GLib for one would start a
    // stray bus through X11: the menu stays unattached and the application runs on without it.
    if (!session_bus_address()) {
        // Still a success: the caller gets a tray without an indicator and with no drawing
        // attached.
        app.tray_menu_items->set_availability(TrayAvailability::unavailable);
        print_console_line(app, TRAY_UNAVAILABLE_LINE);
        return tray;
    }

    auto icon = write_icon_file();
    if (!icon) print_console_line(app, fmt::format("tray icon needs attention: {}", icon.error()));
    const std::string id(TRAY_ICON_ID);
    widgets.indicator = app_indicator_new(id.c_str(), icon ? icon->c_str() : FALLBACK_ICON_NAME,
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (widgets.indicator == nullptr) return fail("unable to create the tray menu: no indicator");

    // A host that is merely missing may come later; the indicator's signal tells either way.
    tray->connection_handler =
        g_signal_connect(widgets.indicator, "connection-changed", G_CALLBACK(on_connection_changed), tray.get());

    app_indicator_set_menu(widgets.indicator, GTK_MENU(tray->menu));
    // The target is the Open item itself, so this click goes through the same activate handler as
    // the menu choice.
    if (open_item != nullptr) app_indicator_set_secondary_activate_target(widgets.indicator, open_item);
    app_indicator_set_status(widgets.indicator, APP_INDICATOR_STATUS_ACTIVE);

    // The callback captures the widgets and not the tray, so a redraw still queued when the tray
    // is destroyed has valid widgets to work on.
    std::shared_ptr<TrayWidgets> shared = tray->widgets;
    app.tray_menu_items->attach([shared](const TrayPresentation& shown) { redraw(shared, shown); });
    // Gives the items a defined first look directly, before the refresh asks for the current
    // state.
    apply(widgets, tray_presentation(false));
    refresh_tray_presentation(tray->app);
    return tray;
}

}  // namespace kestrova::app::shell
