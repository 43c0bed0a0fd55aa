#pragma once
// What the tray, its pause and resume, the exit's stop of every receiver and the background
// transfer runtime reach of the application: its managed state and the few actions only the
// application can take. The application builds one at start-up, once its managed state exists,
// and hands copies around; every copy points at the same state.
//
// A null pointer is managed state that is not registered: the functions that take this handle
// answer for it as for state that is missing (an error text or a skipped step).
//
// What the application wires:
//   tray_runtime, receiver_sessions,   the managed TrayReceiverRuntime, BackupSpaceReceiverSessions,
//   default_receiver, receiver_session the default receiver and ReceiverSession
//   tray_menu_items                    the managed TrayMenuItems (shell::install_system_tray
//                                      attaches the menu it draws)
//   background_runtime                 the managed BackgroundTransferRuntime
//   show_main_window                   show_or_create_main_window(app, reveal on), its error
//                                      ignored; called on the main thread
//   reveal_main_window                 reveal_main_window(app) of main_window.hpp, the front end's
//                                      reveal; called on the main thread; empty: no window, and
//                                      the reveal fails with "main window is not available"
//   quit                               ends the application with exit code 0 (the exit request
//                                      follows and stops the runtime and the receivers)
//   lan_host                           empty: receivers find the host themselves
//                                      (desktop::local_lan_host); tests give a fixed one
//   console                            empty: standard error
//
// Where the application calls in:
//   setup (after the main window)      shell::install_system_tray(app); keep what it returns for
//                                      the process's life; its error is setup's
//   Ready                              start_background_transfer_runtime(app)
//   exit requested, exit               after saving the placement: stop_background_transfer_runtime(app),
//                                      then stop_all_receivers(app) (both may run twice)
//   environment check                  background_runtime_snapshot(&app) for its report keys, and
//                                      the sentences of background_status_texts.hpp:
//                                      tray_background_status(settings.keep_receiver_available_from_tray,
//                                        snapshot.running, app.tray_menu_items->availability()),
//                                      sleep_prevention_status(settings.warn_before_sleep_interrupts,
//                                        snapshot.running, snapshot.active_upload_count,
//                                        snapshot.sleep_prevention_active, snapshot.sleep_prevention_error)
//   update installer                   see tray_receivers.hpp and background_runtime.hpp

#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/receivers/receiver_session.hpp"

namespace kestrova::app {

class TrayMenuItems;
struct BackgroundTransferRuntimeState;
using BackgroundTransferRuntime = Poisonable<BackgroundTransferRuntimeState>;

struct ReceiverAppHandle {
    desktop::TrayReceiverRuntime* tray_runtime = nullptr;
    desktop::BackupSpaceReceiverSessions* receiver_sessions = nullptr;
    desktop::DefaultReceiver* default_receiver = nullptr;
    desktop::ReceiverSession* receiver_session = nullptr;
    TrayMenuItems* tray_menu_items = nullptr;
    BackgroundTransferRuntime* background_runtime = nullptr;

    std::function<void()> show_main_window;
    std::function<Status()> reveal_main_window;
    std::function<void()> quit;
    std::function<Result<std::string>()> lan_host;
    // One console line without its "[Kestrova Desktop] " prefix and line break.
    std::function<void(std::string_view line)> console;
};

// "[Kestrova Desktop] {line}\n" through the handle's console, or on standard error in one write.
void print_console_line(const ReceiverAppHandle& app, std::string_view line);

}  // namespace kestrova::app
