/*
 * Keeps a running receiver's LAN advertisement going, reports its status and ends its threads.
 * Shutdown sets the shared stop flag first, then wakes whatever may be blocked: the import thread
 * through its condition, the accept loops through a loopback connection. It joins the threads
 * last. Logging takes the core's lock, so callers of the advertisement methods must not hold it.
 */
#include "native_receiver/server/receiver_runtime.hpp"

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lan_discovery/advertisement_log.hpp"

namespace kestrova::native_receiver {

namespace {

// Upper limit of one wait, not a delay at shutdown, where the notification ends it early.
constexpr auto MEDIA_IMPORT_WAIT = std::chrono::seconds(300);
constexpr auto POISONED_SIGNAL_PAUSE = std::chrono::milliseconds(50);

}  // namespace

void NativeReceiverRuntime::log(std::string_view line) const {
    // The line is dropped if the lock cannot be had.
    if (auto held = core->lock()) (*held)->append_log(line);
}

void NativeReceiverRuntime::poll_lan_advertisement() {
    lan_discovery::poll_lan_advertisement(lan_advertisement, [this](std::string_view line) { log(line); });
}

void NativeReceiverRuntime::retry_lan_advertisement() {
    poll_lan_advertisement();
    // An advertisement still held after the poll is kept and not published twice.
    if (lan_advertisement) return;
    lan_advertisement = lan_discovery::publish_lan_advertisement(base_url, port, tls_public_key_sha256,
                                                                 [this](std::string_view line) { log(line); });
}

NativeReceiverStatus NativeReceiverRuntime::status() const {
    const NativeReceiverStatusSource source{
        .base_url = base_url,
        .port = port,
        .tls_public_key_sha256 = tls_public_key_sha256,
        .started_at = started_at,
        .backup_root = backup_root,
        .desktop_name = desktop_name,
        .backup_space_name = backup_space_name,
        .backup_space_id = backup_space_id,
        .control_url = control_url,
    };
    return receiver_status(source, *core);
}

void NativeReceiverRuntime::shut_down() {
    lan_advertisement.reset();
    if (stop_flag) stop_flag->store(true);
    if (media_import_signal) {
        // Taking the signal's mutex between the flag and the notification closes the gap in
        // which the import thread has tested the flag but not yet started to wait.
        { auto held = media_import_signal->mutex.lock(); }
        media_import_signal->condition.notify_all();
    }
    // Port 0 marks a listener that is already closed, and an ended loop needs no wake-up.
    if (port != 0 && !tls_thread.has_ended()) wake_listener(port);
    if (control_port != 0 && !control_thread.has_ended()) wake_listener(control_port);
    tls_thread.join();
    control_thread.join();
    media_import_thread.join();
}

void media_import_wait_loop(StopFlag stop, std::shared_ptr<NativeMediaImportSignal> signal) {
    while (!stop->load()) {
        auto held = signal->mutex.lock();
        if (!held) {
            // A broken signal cannot be waited on; the flag is still watched.
            std::this_thread::sleep_for(POISONED_SIGNAL_PAUSE);
            continue;
        }
        // The predicate looks at the stop flag alone, so an import notification does not end the
        // wait.
        signal->condition.wait_for(held->native(), MEDIA_IMPORT_WAIT, [&] { return stop->load(); });
    }
}

// A loop blocked in accept returns for this connection and can then see the flag. Failures are
// ignored.
void wake_listener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
}

}  // namespace kestrova::native_receiver
