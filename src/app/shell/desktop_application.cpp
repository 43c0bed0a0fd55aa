#include "app/shell/desktop_application.hpp"

#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "app/app_menu.hpp"
#include "app/app_setup.hpp"
#include "app/background_runtime.hpp"
#include "app/background_status_texts.hpp"
#include "app/context_thread.hpp"
#include "app/home_instance_lock.hpp"
#include "app/shell/app_scheme.hpp"
#include "app/shell/desktop_notification.hpp"
#include "app/shell/main_loop_call.hpp"
#include "app/shell/running_instance.hpp"
#include "app/shell/ui_assets.hpp"
#include "app/shell/update_restart.hpp"
#include "app/tray_receivers.hpp"
#include "app/web_painting.hpp"
#include "desktop/upkeep/transient_storage_prune.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::app::shell {

namespace {

// Without composited layers the engine paints no backdrop filter: the page's stylesheet then
// frosts its sheets and bubbles with denser tints instead of a blur (the class on the root).
void mark_pages_without_backdrop_blur(WebKitUserContentManager* content) {
    WebKitUserScript* script = webkit_user_script_new(
        "document.documentElement.classList.add('without-backdrop-blur')", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

void console(std::string_view line) {
    std::fputs(fmt::format("[Kestrova Desktop] {}\n", line).c_str(), stderr);
}

// Only the app origin may be shown, in the main frame and in every subframe. Not even a blank
// document: the page has no frames of its own, and a main frame moved to about:blank would be a
// window with no bridge and no way back.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri ? uri : "";
    const bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page(target);
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page asks for nothing of the system (location, notifications, camera): refused.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

// No second window: window.open and target=_blank open nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// A web process that ends takes the page with it; the log says why.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    console(fmt::format("the web view's web process {}", why));
}

// The application icon the page shows, also as the window's icon (task switchers, docks).
void set_window_icon(GtkWindow* window, AssetTable assets) {
    for (const AssetRecord& record : assets) {
        if (!record.path.starts_with("/assets/128x128@2x") || record.mime != "image/png") continue;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, record.bytes.data(), record.bytes.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
        return;
    }
}

std::filesystem::path webview_folder(const char* base) {
    return std::filesystem::path(base) / "Kestrova" / "webview";
}

// A managed value of the application's own type, made empty and put in its slot of the state.
template <class T>
T& fill_slot(commands::ApplicationSlot& slot) {
    auto value = std::make_shared<T>();
    T& held = *value;
    slot.fill(std::move(value));
    return held;
}

// `--quit`: this launch only asks the running instance to quit, and says when there is none.
int quit_running(std::string_view application_id) {
    const auto outcome = quit_running_instance(application_id);
    if (!outcome) {
        console(outcome.error());
        return 1;
    }
    if (*outcome == QuitOutcome::none_running) {
        console("no running instance to quit");
        return 1;
    }
    console("the running instance quit");
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--quit") return quit_running(APPLICATION_ID);
    }
    // Before the first thread: the web processes inherit the environment of their start.
    if (choose_web_painting()) console("GL is software only here: the web view paints on the CPU");
    auto restart_confirmation = app_updates::RestartConfirmation::take_from_environment();
    std::vector<std::string> arguments(argv, argv + argc);
    std::optional<Result<AppContext>> context;
    if (auto thread = run_on_large_stack([&] { context = build_app_context(ui_asset_table()); }); !thread) {
        console(thread.error());
        return 101;
    }
    if (!context || !*context) {
        console(fmt::format("the generated application context failed during creation: {}",
                            context ? context->error() : "no context"));
        return 101;
    }
    DesktopApplication application(std::move(**context), std::move(arguments));
    application.confirm_restart_when_up(std::move(restart_confirmation));
    return application.run(argc, argv);
}

DesktopApplication::DesktopApplication(AppContext context, std::vector<std::string> arguments)
    : context_(std::move(context)),
      arguments_(std::move(arguments)),
      choosers_([this] { return window_ ? window_->gtk_window() : nullptr; }),
      save_panel_(choosers_),
      calling_window_(video_),
      state_(commands::build_managed_state(arguments_)),
      placement_(fill_slot<WindowPlacement>(state_->window_placement)),
      command_state_(install_application_state(
          *state_, ApplicationFacts{context_.updater, context_.product.version, context_.update_ca_file, arguments_})),
      app_(command_state_.app),
      events_{window_state(), hooks_, [] { desktop::prune_all_kestrova_transient_storage(); }} {
    app_.tray_menu_items = &tray_menu_items_;
    // The tray's Open: an explicit request, so it shows even a window closed to the background.
    app_.show_main_window = [this] { (void)show_or_create_main_window(window_state(), true); };
    app_.reveal_main_window = [this] { return reveal_main_window(window_state()); };
    app_.quit = [this] { request_exit(); };
    hooks_ = DesktopRuntimeHooks{
        .install_system_tray = [this] { return install_tray(); },
        .start_background_transfer_runtime = [this] { start_background_transfer_runtime(app_); },
        .stop_background_transfer_runtime = [this] { stop_background_transfer_runtime(app_); },
        .stop_all_receivers = [this] { stop_all_receivers(app_); },
    };
    g_set_application_name(context_.product.product_name.c_str());
    application_ = gtk_application_new(std::string(APPLICATION_ID).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(application_, "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);
    g_signal_connect(application_, "shutdown", G_CALLBACK(on_shutdown), this);
}

DesktopApplication::~DesktopApplication() {
    // Nothing may run on while the window and the toolkit's objects go: the commands' tasks, the
    // background thread, the tray. Waits of the tasks on the stopped loop are answered first.
    main_loop_quitting() = true;
    sync_worker_.stop();
    state_->tasks.stop();
    stop_background_transfer_runtime(app_);
    tray_.reset();
    window_.reset();
    bridge_.reset();
    if (content_) g_object_unref(content_);
    if (web_context_) g_object_unref(web_context_);
    // The lock goes before the bus name, so a `--quit` that has seen the name go is followed by
    // a launch that finds the home free.
    home_lock_.reset();
    g_object_unref(application_);
}

int DesktopApplication::run(int argc, char** argv) {
    // The window's placement needs global positions, which only X11 gives (XWayland on a
    // Wayland desktop); without an X server the toolkit takes what there is.
    gdk_set_allowed_backends("x11,*");
    const int status = g_application_run(G_APPLICATION(application_), argc, argv);
    return exit_status_ != 0 ? exit_status_ : status;
}

void DesktopApplication::on_startup(GApplication*, gpointer self) {
    static_cast<DesktopApplication*>(self)->start();
}

int DesktopApplication::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
    auto* app = static_cast<DesktopApplication*>(self);
    if (!g_application_command_line_get_is_remote(command_line)) return 0;
    // A second launch of the program: a login launch never brings the window forward.
    int count = 0;
    char** argv = g_application_command_line_get_arguments(command_line, &count);
    const std::vector<std::string> second(argv, argv + count);
    g_strfreev(argv);
    if (!commands::launched_in_background(second)) (void)show_or_create_main_window(app->window_state(), true);
    return 0;
}

void DesktopApplication::on_shutdown(GApplication*, gpointer self) {
    auto* app = static_cast<DesktopApplication*>(self);
    if (app->started_) handle_run_event(app->events_, ExitEvent{});
}

void DesktopApplication::request_exit() {
    // No worker may wait on a loop that is about to stop: an open dialog answers cancelled.
    main_loop_quitting() = true;
    choosers_.cancel_open();
    handle_run_event(events_, ExitRequestedEvent{});
    g_application_quit(G_APPLICATION(application_));
}

bool DesktopApplication::take_home_lock() {
    auto lock = take_home_instance_lock(home_instance_lock_path(), this_instance());
    if (!lock) {
        // A home where no lock can be taken (a file system without them) runs unguarded, as it
        // would without the lock; the backup folders keep locks of their own.
        console(fmt::format("{}; starting without the check for another instance", lock.error()));
        return true;
    }
    if (const auto* other = std::get_if<InstanceHolder>(&*lock)) {
        console(another_instance_text(*other));
        return false;
    }
    home_lock_ = std::move(std::get<sys::Fd>(*lock));
    return true;
}

void DesktopApplication::start() {
    // This process owns the name on its session bus; an instance of another session may still
    // run on this home. Refused, nothing starts and the loop ends at once without a hold.
    if (!take_home_lock()) {
        exit_status_ = 1;
        return;
    }
    // The process lives until Quit or the system ends it, whether a window is open or not.
    g_application_hold(G_APPLICATION(application_));
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        g_unix_signal_add(signal, [](gpointer self) -> gboolean {
            static_cast<DesktopApplication*>(self)->request_exit();
            return G_SOURCE_REMOVE;
        }, this);
    }

    if (auto video = video_.start(); !video) console(video.error());

#ifdef KESTROVA_WEBVIEW_AUTOMATION
    // WebKitWebDriver announces itself through this variable; only test builds listen to it.
    automation_ = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
#endif
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", webview_folder(g_get_user_data_dir()).c_str(), "base-cache-directory",
        webview_folder(g_get_user_cache_dir()).c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_app_scheme(web_context_, context_, video_.origin());
    if (automation_) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
                                                  auto* app = static_cast<DesktopApplication*>(self);
                                                  return app->window_ ? app->window_->view() : nullptr;
                                              }),
                                              self);
                         }),
                         this);
    }

    content_ = webkit_user_content_manager_new();
    if (software_gl_) mark_pages_without_backdrop_blur(content_);
    bridge_ = std::make_unique<WebviewBridge>(
        content_, [this] { return window_ ? window_->view() : nullptr; },
        [this](std::string_view command, const nlohmann::json& args, commands::Resolver& resolve) {
            restart_confirmation_.confirm();
            return shell_command(command, args, resolve);
        });
    // The page's first call through the bridge: the front end has loaded and runs, which is
    // what a restart into a new release waits for before it counts as done.
    bridge_->set_dispatcher([this](std::string_view command, nlohmann::json args, commands::Resolver resolve) {
        restart_confirmation_.confirm();
        return dispatch(command, std::move(args), std::move(resolve));
    });

    // The window of the context record, created hidden before setup runs.
    const WindowRecord& record = context_.window;
    WebKitWebView* view = new_view();
    window_ = std::make_unique<GtkMainWindow>(
        application_, view, WindowGeometry{record.width, record.height, record.min_width, record.min_height, record.center},
        record.title, [this](WindowEventKind kind) { return window_event(kind); });
    g_object_unref(view);
    set_window_icon(window_->gtk_window(), context_.assets);
    load_start_page(window_->view());
    install_app_menu();
    install_quit_action();

    SetupContext setup{window_state(), hooks_, [this] { return register_updater(); }, *state_->login_items,
                       settings::settings_file_path()};
    if (auto done = run_setup_step(setup); !done) {
        console(fmt::format("error while setting up Kestrova Desktop: {}", done.error()));
        exit_status_ = 1;
        g_application_release(G_APPLICATION(application_));
        g_application_quit(G_APPLICATION(application_));
        return;
    }
    started_ = true;
    handle_run_event(events_, ReadyEvent{});
}

WebKitWebView* DesktopApplication::new_view() {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                              content_, "is-controlled-by-automation", automation_, nullptr));
    g_object_ref_sink(view);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // Where GL can only be Mesa's software rasterizer, composited layers cost a software GL pass
    // over the window for every frame the page changes (its blurred panels included), about ten
    // times what drawing the page without them costs at rest: there the page goes without them.
    if (software_gl_) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
#ifdef KESTROVA_WEBVIEW_AUTOMATION
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    // The page's window.close(), or the driver ending its session.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         auto* app = static_cast<DesktopApplication*>(self);
                         if (app->automation_) app->request_exit();
                         else app->window_event(WindowEventKind::close_requested);
                     }),
                     this);
    return view;
}

void DesktopApplication::load_start_page(WebKitWebView* view) {
    // Under the driver the client navigates itself.
    if (automation_) return;
    webkit_web_view_load_uri(view, fmt::format("{}{}", APP_PAGE_PREFIX, context_.window.url).c_str());
}

bool DesktopApplication::window_event(WindowEventKind kind) {
    // Without a tray a hidden window has no visible way back and no Quit: the first close of a
    // run says so before the window hides.
    if (kind == WindowEventKind::close_requested && !close_explained_ &&
        tray_menu_items_.availability() != TrayAvailability::available) {
        close_explained_ = true;
        explain_close_without_tray();
        return true;
    }
    return handle_run_event(events_, WindowEvent{std::string(MAIN_WINDOW_LABEL), kind});
}

void DesktopApplication::explain_close_without_tray() {
    const auto body = fmt::format("{} {}", CLOSE_TO_BACKGROUND_WITHOUT_TRAY, QUIT_WITHOUT_TRAY);
    send_desktop_notification(
        g_application_get_dbus_connection(G_APPLICATION(application_)), std::string(CLOSED_WITHOUT_TRAY_TITLE), body,
        [this](bool shown) {
            if (shown || !window_) {
                window_event(WindowEventKind::close_requested);
                return;
            }
            // No notification server: the page shows the explanation as a sheet, whose answer
            // hides the window (window_close) or quits; a page that takes no such event (its
            // listener cancels it) lets the window hide at once.
            webkit_web_view_evaluate_javascript(
                window_->view(), "!document.dispatchEvent(new CustomEvent('kestrova:explain-close', { cancelable: true }))",
                -1, nullptr, nullptr, nullptr,
                [](GObject* view, GAsyncResult* result, gpointer self) {
                    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                    const bool taken = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
                    if (value != nullptr) g_object_unref(value);
                    if (!taken) static_cast<DesktopApplication*>(self)->window_event(WindowEventKind::close_requested);
                },
                this);
        });
}

ShellWindow* DesktopApplication::find_window(std::string_view label) {
    return label == MAIN_WINDOW_LABEL ? window_.get() : nullptr;
}

Result<ShellWindow*> DesktopApplication::build_main_window() {
    if (!web_context_) return fail("the web view is not ready");
    WebKitWebView* view = new_view();
    window_ = std::make_unique<GtkMainWindow>(
        application_, view,
        WindowGeometry{DEFAULT_INNER_SIZE.width, DEFAULT_INNER_SIZE.height, MINIMUM_INNER_SIZE.width,
                       MINIMUM_INNER_SIZE.height, false},
        MAIN_WINDOW_TITLE, [this](WindowEventKind kind) { return window_event(kind); });
    g_object_unref(view);
    set_window_icon(window_->gtk_window(), context_.assets);
    load_start_page(window_->view());
    return window_.get();
}

void DesktopApplication::run_later(std::chrono::milliseconds delay, std::function<void()> task) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(delay.count()),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Status DesktopApplication::register_updater() {
    // The installer is wired to the handle with the state (install_application_state); the
    // shell's part is the restart. The new release replaces this process without an exit, so
    // what the exit saves is saved first (on the main loop, where the window is; the installer
    // calls from its task), unless quitting has begun.
    command_state_.updates.restart = [this](const app_updates::RestartPlan& plan) {
        return restart_after_saving(
            loop_thread_, [this] { save_main_window_placement(window_state()); },
            [&] { return app_updates::restart_watched(plan); });
    };
    // A download still running at Quit ends with it rather than holding up the join.
    command_state_.updates.transport.abandoned = [] { return main_loop_quitting().load(); };
    return {};
}

Status DesktopApplication::install_tray() {
    auto tray = shell::install_system_tray(app_);
    if (!tray) return fail(std::move(tray.error()));
    tray_ = std::move(*tray);
    return {};
}

void DesktopApplication::install_app_menu() {
    // A Help menu with the privacy policy, for desktops that show application menus; the window
    // itself shows the page's own title bar.
    GSimpleAction* action = g_simple_action_new(std::string(PRIVACY_POLICY_ITEM_ID).c_str(), nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer) {
                         handle_app_menu_event(PRIVACY_POLICY_ITEM_ID);
                     }),
                     nullptr);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
    g_object_unref(action);
    GMenu* help = g_menu_new();
    g_menu_append(help, std::string(PRIVACY_POLICY_ITEM_TEXT).c_str(),
                  fmt::format("app.{}", PRIVACY_POLICY_ITEM_ID).c_str());
    GMenu* menubar = g_menu_new();
    g_menu_append_submenu(menubar, "Help", G_MENU_MODEL(help));
    gtk_application_set_menubar(application_, G_MENU_MODEL(menubar));
    g_object_unref(help);
    g_object_unref(menubar);
}

void DesktopApplication::install_quit_action() {
    // The exit path of the tray's Quit, reached by Ctrl+Q in the window and, since the
    // application exports its actions on its bus name, by `kestrova-desktop --quit`.
    GSimpleAction* action = g_simple_action_new(std::string(QUIT_ACTION).c_str(), nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                         static_cast<DesktopApplication*>(self)->request_exit();
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
    g_object_unref(action);
    const char* accels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(application_, fmt::format("app.{}", QUIT_ACTION).c_str(), accels);
}

bool DesktopApplication::dispatch(std::string_view command, nlohmann::json args, commands::Resolver resolve) {
    const commands::InvokeContext context{
        .state = *state_,
        .folder_picker = &choosers_,
        .save_panel = &save_panel_,
        .window = &calling_window_,
        .application_rows = application_rows(),
        .sync_worker = &sync_worker_,
    };
    return commands::invoke(command, std::move(args), context, std::move(resolve));
}

bool DesktopApplication::shell_command(std::string_view command, const nlohmann::json& args,
                                       commands::Resolver& resolve) {
    const auto done = [&resolve] { resolve(commands::AnswerValue(nullptr)); };
    if (command == "window_minimize") {
        if (window_) window_->minimize();
        done();
    } else if (command == "window_toggle_maximize") {
        if (window_) window_->toggle_maximize();
        done();
    } else if (command == "window_close") {
        window_event(WindowEventKind::close_requested);
        done();
    } else if (command == "app_quit") {
        done();
        request_exit();
    } else if (command == "window_start_dragging") {
        if (window_) window_->start_dragging();
        done();
    } else if (command == "window_set_theme") {
        const auto theme = args.find("theme");
        if (theme == args.end() || !theme->is_string() || *theme != "light") {
            resolve(std::unexpected(std::string("invalid args `theme` for command `window_set_theme`: expected \"light\"")));
        } else {
            if (window_) window_->set_light_theme();
            done();
        }
#ifdef KESTROVA_WEBVIEW_AUTOMATION
    } else if (automation_ && command == "test_admit_video_file") {
        // Test builds under the driver: the video preview command's admission, without the receiver
        // whose verified video it checks first.
        const auto path = args.find("path");
        if (path == args.end() || !path->is_string()) {
            resolve(std::unexpected(std::string("invalid args `path` for command `test_admit_video_file`")));
        } else if (auto url = calling_window_.admit_video_preview(path->get<std::string>()); url) {
            resolve(commands::AnswerValue(*url));
        } else {
            resolve(std::unexpected(url.error()));
        }
#endif
    } else {
        return false;
    }
    return true;
}

}  // namespace kestrova::app::shell
