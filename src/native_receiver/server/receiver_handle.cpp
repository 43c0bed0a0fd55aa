/*
 * Starts, reuses, re-addresses and tears down one receiver, and passes pairing and folder grant
 * requests to its core. `ensure` compares the wanted settings with the running ones and then
 * returns the status, swaps the TLS certificate, or stops and calls `start`, which builds a
 * complete runtime before the handle takes it. The runtime keeps its own copies of the address,
 * archive rule and desktop session, so code that changes one of these must keep runtime and core
 * in step. Core state is reached through `core->lock()`. The advertisement's log callback takes
 * that same lock, so advertisement calls are made while it is not held.
 */
#include "native_receiver/server/receiver_handle.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/receiver_time.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "native_receiver/folders/directory_error.hpp"
#include "native_receiver/folders/managed_directories.hpp"
#include "lan_discovery/advertisable_host.hpp"
#include "lan_discovery/advertisement_log.hpp"
#include "lan_discovery/bonjour_hostname.hpp"
#include "native_receiver/core/directory_access.hpp"
#include "native_receiver/pairing/pairing.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace kestrova::native_receiver {

namespace fs = std::filesystem;

namespace {

// The folder grant operations answer with these texts instead of RECEIVER_NOT_RUNNING and
// "receiver lock failed", so a caller matching on text meets two sets.
constexpr std::string_view GRANT_RECEIVER_NOT_RUNNING = "Backup receiver is not running";
constexpr std::string_view GRANT_LOCK_FAILED = "Receiver lock failed";
constexpr std::string_view GRANT_CHANGED = "Backup space or device pairing changed";
// Starts the errors from making the metadata folder up to opening the lock file. A failing flock
// or backup folder has its own wording.
constexpr std::string_view LOCK_PREFIX = "unable to open backup receiver lock: ";

// Absent, empty and blank ids all become nullopt, so they compare equal in the reuse test of
// `ensure`; " a1 " becomes "a1".
std::optional<std::string> trimmed_space_id(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    const std::string_view trimmed = trim(*id);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string error_code_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// The base URL with the bound port, without trailing "/".
Result<std::string> base_url_with_port(std::string_view base_url, std::uint16_t port) {
    auto url = parse_url(base_url);
    if (!url) return fail("invalid receiver HTTPS endpoint");
    if (url->host.empty()) return fail("invalid receiver HTTPS port");
    // A scheme other than "https" is given 80 as its default port.
    const std::uint16_t default_port = url->scheme == "https" ? 443 : 80;
    // The scheme's default port is left out of the URL: for https, 443 clears the port while 8444
    // is written out.
    url->port = port == default_port ? std::nullopt : std::optional<std::uint16_t>(port);
    std::string text = url->href();
    while (text.ends_with('/')) text.pop_back();
    return text;
}

// Runs the body, then marks the thread ended, whatever the body did.
template <class Body>
auto ending_with(std::shared_ptr<std::atomic<bool>> ended, Body body) {
    // `mutable` lets the body move its captured listener out when it runs. The shared flag is
    // owned by the closure too, so it outlives the store in the destructor.
    return [ended = std::move(ended), body = std::move(body)]() mutable {
        struct Mark {
            std::atomic<bool>* flag;
            // Runs after `body()` returns but before the closure's captures are destroyed, so a
            // set flag does not replace joining the thread.
            ~Mark() { flag->store(true); }
        } mark{ended.get()};
        body();
    };
}

}  // namespace

// The returned descriptor is the claim on the folder: closing it releases the flock. Such a lock
// belongs to the open file description, so a second open in the same process conflicts just as one
// from another process does.
Result<sys::Fd> lock_backup_folder(const fs::path& backup_root) {
    std::error_code ec;
    fs::create_directories(backup_root, ec);
    // A folder that already exists is no error here.
    if (ec) return fail("unable to create backup folder: " + error_code_text(ec));
    // Device names, paths and token hashes live in there: the owner's alone when made here.
    const fs::path metadata = backup_root / metadata_folder_name;
    if (auto made = sys::create_private_directory(metadata); !made) {
        return fail(std::string(LOCK_PREFIX) + made.error().text());
    }

    struct stat info {};
    // lstat does not follow links, so a symbolic link in place of the metadata folder fails the
    // directory test below even if it points to a directory.
    if (::lstat(metadata.c_str(), &info) != 0) return fail(std::string(LOCK_PREFIX) + os_error_text(errno));
    if (!S_ISDIR(info.st_mode)) return fail(std::string(LOCK_PREFIX) + "invalid backup metadata directory");

    const fs::path lock_path = metadata / RECEIVER_LOCK_FILE_NAME;
    // An existing entry must be a regular file. ENOENT is the normal first start, where the open
    // below creates the file; other errors end the attempt.
    if (::lstat(lock_path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) return fail(std::string(LOCK_PREFIX) + "invalid backup receiver lock file");
    } else if (errno != ENOENT) {
        return fail(std::string(LOCK_PREFIX) + os_error_text(errno));
    }

    // O_NOFOLLOW: a link put in place since the check is refused rather than followed.
    sys::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return fail(std::string(LOCK_PREFIX) + os_error_text(errno));
    int locked = 0;
    // A signal can interrupt flock, and without the retry that would be reported as a failed lock.
    do {
        locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // With LOCK_NB this is how flock says that someone else holds the lock, so it gets the
        // message that names that case.
        if (errno == EWOULDBLOCK) return fail(std::string(RECEIVER_LOCK_HELD));
        return fail("unable to lock backup folder: " + os_error_text(errno));
    }
    return lock;
}

// Compares the text of the components and never asks the file system: links and ".." are not
// resolved, and "/a/./b" differs from "/a/b". The trailing separator of "/a/b/" yields an empty
// last component, which is skipped, so it equals "/a/b".
bool same_path_components(const fs::path& a, const fs::path& b) {
    auto next = [](fs::path::const_iterator& it, const fs::path::const_iterator& end) {
        while (it != end && it->empty()) ++it;
    };
    auto ia = a.begin();
    auto ib = b.begin();
    while (true) {
        next(ia, a.end());
        next(ib, b.end());
        // Equal only if both paths run out together: "/a" against "/a/b" ends on one side and
        // gives false.
        if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
        if (*ia != *ib) return false;
        ++ia;
        ++ib;
    }
}

NativeReceiverHandle::NativeReceiverHandle(NativeReceiverServices services) : services_(std::move(services)) {
    // Filled in once, so that `start` can hand the source on without testing for an empty
    // function.
    if (!services_.bonjour_hostname) services_.bonjour_hostname = [] { return lan_discovery::bonjour_hostname(); };
}

NativeReceiverHandle::~NativeReceiverHandle() { stop(); }

fs::path NativeReceiverHandle::tls_identity_root() { return native_receiver::tls_identity_root(); }

// Taking the runtime out of the member first makes the handle read as stopped during the teardown
// and turns a second call into a no-op.
void NativeReceiverHandle::stop() {
    if (!runtime_) return;
    std::unique_ptr<NativeReceiverRuntime> runtime = std::move(runtime_);
    runtime->shut_down();
    // The core, and with it the folder lock, goes with the runtime: the threads that shared it
    // have all been joined.
}

// Does upkeep as well as reporting, hence not const: it clears away a receiver whose accept loop
// has ended, and otherwise polls the LAN advertisement.
std::optional<NativeReceiverStatus> NativeReceiverHandle::status() {
    if (!runtime_) return std::nullopt;
    if (runtime_->accept_thread_ended()) {
        stop();
        return std::nullopt;
    }
    runtime_->poll_lan_advertisement();
    return runtime_->status();
}

// Gives the stored copy without taking the core's lock. `start`, `refresh_public_endpoint` and
// `authorize_desktop_session` keep that copy current.
Result<pairing::NativeDesktopSession> NativeReceiverHandle::desktop_session() const {
    if (!runtime_) return fail(std::string(RECEIVER_NOT_RUNNING));
    return runtime_->desktop_session;
}

Result<NativeReceiverStatus> NativeReceiverHandle::ensure(std::string_view base_url, std::uint16_t preferred_port,
                                                          const fs::path& backup_root, std::string_view desktop_name,
                                                          std::string_view backup_space_name,
                                                          const std::optional<std::string>& backup_space_id,
                                                          std::string_view archive_rule,
                                                          std::optional<PortRange> fallback_ports) {
    // The id and rule are normalized before the comparison because the runtime stores them in that
    // form; raw values could force a needless restart.
    const std::optional<std::string> space_id = trimmed_space_id(backup_space_id);
    const std::string rule(normalize_archive_rule(archive_rule));

    if (runtime_) {
        // An ended accept loop counts as not running, whatever the settings, and leads to a fresh
        // start.
        if (runtime_->accept_thread_ended()) {
            stop();
        } else {
            runtime_->poll_lan_advertisement();
            const NativeReceiverRuntime& running = *runtime_;
            // The folder is compared as text, so "/b" and "/b/" count as different here and lead
            // to a restart. The port compared is the bound one: a receiver that fell back from
            // 8443 to 8444 is not reusable for a request preferring 8443.
            const bool reusable = running.backup_root.string() == backup_root.string() &&
                                  running.port == preferred_port && running.desktop_name == desktop_name &&
                                  running.backup_space_name == backup_space_name &&
                                  running.backup_space_id == space_id && running.archive_rule == rule;
            if (reusable) {
                if (running.base_url == base_url) return running.status();
                // Everything but the address matches, so the listeners and threads can stay.
                return refresh_public_endpoint(base_url);
            }
            // The old receiver must be gone before `start`, since its flock would refuse the new
            // one even within this process, and its port would still be taken.
            stop();
        }
    }

    auto started = start(base_url, preferred_port, backup_root, desktop_name, backup_space_name, space_id, rule,
                         fallback_ports);
    // `runtime_` is still null here, so a failed start leaves the handle stopped.
    if (!started) return fail(started.error());
    runtime_ = std::move(*started);
    // Going through `status` catches an accept loop that has already ended; it also tears that
    // receiver down.
    auto now = status();
    if (!now) return fail("native receiver stopped before it became ready");
    return std::move(*now);
}

// Works on locals and hands over the runtime at the end. Until the threads start, an early return
// needs no cleanup beyond the destructors, which close the sockets and release the folder lock;
// after that, `shut_down` has to join what runs.
Result<std::unique_ptr<NativeReceiverRuntime>> NativeReceiverHandle::start(
    std::string_view base_url, std::uint16_t preferred_port, const fs::path& backup_root,
    std::string_view desktop_name, std::string_view backup_space_name, const std::optional<std::string>& space_id,
    std::string_view rule, std::optional<PortRange> fallback_ports) {
    // Taken before the core is loaded, so a second receiver is refused before it loads anything
    // from the folder.
    auto lock = lock_backup_folder(backup_root);
    if (!lock) return fail(lock.error());

    auto loaded = NativeReceiverCore::load_with_archive_rule(base_url, backup_root,
                                                             receiver_metadata_folder(backup_root) / "tmp", desktop_name,
                                                             backup_space_name, space_id, rule);
    if (!loaded) return fail(loaded.error());
    // From here the lock lives as long as the core, including the references held by the threads.
    loaded->receiver_lock = std::move(*lock);

    auto listener = bind_public_listener(preferred_port, fallback_ports);
    if (!listener) return fail(listener.error());
    // The port is read back from the socket because a fallback port may have been bound.
    const auto bound = local_port(listener->get());
    if (!bound) return fail("unable to inspect native receiver listener: " + bound.error());
    const std::uint16_t port = *bound;

    std::string final_url(base_url);
    // The address is rewritten only after a fallback: preferring 8443 and getting 8444 puts 8444
    // in the URL, while getting 8443 keeps the given text unchanged.
    if (port != preferred_port) {
        auto rewritten = base_url_with_port(base_url, port);
        if (!rewritten) return fail(rewritten.error());
        final_url = std::move(*rewritten);
    }
    loaded->base_url = final_url;

    if (auto configured = configure_public_listener(listener->get()); !configured) return fail(configured.error());
    // Port 0 leaves the choice to the system, which is why the control port is read back below.
    auto control = bind_control_listener(0);
    if (!control) return fail(control.error());
    const auto control_port = local_port(control->get());
    if (!control_port) return fail("unable to inspect internal receiver listener: " + control_port.error());

    auto runtime = std::make_unique<NativeReceiverRuntime>();
    runtime->base_url = final_url;
    runtime->control_url = fmt::format("http://127.0.0.1:{}", *control_port);
    runtime->backup_root = backup_root;
    runtime->desktop_name = std::string(desktop_name);
    runtime->backup_space_name = std::string(backup_space_name);
    runtime->archive_rule = std::string(rule);
    runtime->backup_space_id = space_id;
    runtime->bonjour_hostname = services_.bonjour_hostname;
    // `loaded` is moved from here on; the core is now reached through its lock.
    runtime->core = share_core(std::move(*loaded));
    const SharedCore& core = runtime->core;

    std::string receiver_id;
    {
        // The id is copied in a short scope so that the lock is free during the key and
        // certificate work, and free again for the next `lock()` on this thread.
        auto held = core->lock();
        if (!held) return fail("receiver lock failed while configuring TLS");
        receiver_id = (*held)->receiver_id;
    }

    const auto url = parse_url(final_url);
    if (!url) return fail("invalid receiver HTTPS endpoint");
    const auto host = receiver_tls_host(*url, port);
    if (!host) return fail(host.error());
    // The key belongs to this folder and receiver id, the same pair `refresh_public_endpoint` uses
    // to find it again.
    auto identity = load_or_create_tls_identity(tls_identity_root(), receiver_id, *host, services_.bonjour_hostname);
    if (!identity) return fail(identity.error());
    runtime->tls_public_key_sha256 = identity->fingerprint;

    if (auto held = core->lock()) (*held)->tls_public_key_sha256 = identity->fingerprint;
    {
        auto held = core->lock();
        if (!held) return fail("receiver lock failed while authorizing Desktop");
        auto session = pairing::authorize_desktop_session(**held);
        if (!session) return fail(session.error());
        runtime->desktop_session = std::move(*session);
    }

    runtime->stop_flag = std::make_shared<std::atomic<bool>>(false);
    {
        auto held = core->lock();
        if (!held) return fail("receiver lock failed while starting media discovery");
        // The core's own signal is shared, not a new one, so `shut_down` notifies the condition
        // the import thread waits on.
        runtime->media_import_signal = (*held)->media_import_signal;
    }
    // Kept behind a lock so that a new certificate can be swapped in while the TLS loop is
    // running.
    runtime->tls_config = std::make_shared<TlsConfigurationLock>(identity->server_config);

    // The three long-lived threads. The ports are noted first, so that a teardown after a
    // refused thread wakes the loops already running; a loop never started has closed its
    // listener with the refused thread's state.
    runtime->port = port;
    runtime->control_port = *control_port;
    const auto refused = [this](std::size_t index) { return services_.refuse_thread && services_.refuse_thread(index); };
    // Turns both a refusal by the test seam and the std::system_error of a failed thread creation
    // into false, so the caller has one failure path.
    auto spawn = [&](std::size_t index, ReceiverThread& slot, auto body) -> bool {
        if (refused(index)) return false;
        try {
            slot.thread = std::thread(ending_with(slot.ended, std::move(body)));
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    };
    // Shared ownership lets this function close a listener whose thread never started, while a
    // loop that does start moves the socket out.
    auto tls_listener = std::make_shared<OwnedSocket>(std::move(*listener));
    auto control_listener = std::make_shared<OwnedSocket>(std::move(*control));
    // The chain stops at the first refusal. If thread 1 is refused, the TLS loop is running, the
    // control listener is still here and the import thread was never tried.
    const bool spawned =
        spawn(0, runtime->tls_thread,
              [listener = tls_listener, services = services_.connection_services(core), stop = runtime->stop_flag,
               config = runtime->tls_config, options = services_.accept_options]() mutable {
                  tls_accept_loop(std::move(*listener), std::move(services), stop, config, options);
              }) &&
        spawn(1, runtime->control_thread,
              [listener = control_listener, services = services_.connection_services(core),
               stop = runtime->stop_flag, options = services_.accept_options]() mutable {
                  http_accept_loop(std::move(*listener), std::move(services), stop, options);
              }) &&
        spawn(2, runtime->media_import_thread,
              [loop = services_.media_import_loop, core, stop = runtime->stop_flag,
               signal = runtime->media_import_signal] {
                  if (loop) {
                      loop(core, stop, signal);
                  } else {
                      media_import_wait_loop(stop, signal);
                  }
              });
    if (!spawned) {
        // A loop that never ran still holds its listener here; close it before waking the others.
        if (!runtime->tls_thread.thread.joinable()) {
            *tls_listener = OwnedSocket();
            // Zero makes `shut_down` skip the wake-up for a port that no longer has a listener.
            runtime->port = 0;
        }
        if (!runtime->control_thread.thread.joinable()) {
            *control_listener = OwnedSocket();
            runtime->control_port = 0;
        }
        // Joins the threads that did start before the runtime they belong to is destroyed.
        runtime->shut_down();
        return fail(std::string(THREAD_SPAWN_FAILED));
    }
    tls_listener.reset();
    control_listener.reset();

    if (auto held = core->lock()) {
        (*held)->append_log(fmt::format("receiver started protocol={} tls_port={} backup_root={} backup_space={}",
                                        lan_discovery::ADVERTISED_PROTOCOL_VERSION, port, backup_root.string(),
                                        (*held)->backup_space_name));
    }

    // Published after the threads are started, so the port is not announced before its accept loop
    // exists. The callback holds its own reference to the core and does not depend on the runtime.
    runtime->lan_advertisement = lan_discovery::publish_lan_advertisement(
        runtime->base_url, port, runtime->tls_public_key_sha256,
        [core](std::string_view line) {
            if (auto held = core->lock()) (*held)->append_log(line);
        });
    runtime->started_at = std::chrono::steady_clock::now();
    return runtime;
}

// Steps that can fail come first and the new values are written together at the end, so an error
// up to that point leaves the old address and certificate in use.
Result<NativeReceiverStatus> NativeReceiverHandle::refresh_public_endpoint(std::string_view base_url) {
    const fs::path tls_folder = tls_identity_root();
    if (!runtime_) return fail(std::string(RECEIVER_NOT_RUNNING));
    NativeReceiverRuntime& runtime = *runtime_;

    const auto url = parse_url(base_url);
    if (!url) return fail("invalid receiver HTTPS endpoint");
    // The listener is not rebound, so the host is worked out with the port already in use.
    const auto host = receiver_tls_host(*url, runtime.port);
    if (!host) return fail(host.error());

    {
        // Held until the new address is in place, so others who lock the core see the old address
        // or the new one. The TLS configuration lock is taken inside it; keep that order.
        auto held = runtime.core->lock();
        if (!held) return fail("receiver lock failed");
        NativeReceiverCore& core = **held;
        auto key = read_tls_key(tls_private_key_path(tls_folder, core.receiver_id));
        if (!key) return fail(key.error());
        auto identity = tls_identity_from_key(std::move(*key), *host, runtime.bonjour_hostname);
        if (!identity) return fail(identity.error());
        // A different fingerprint means the key on disk is not the one this receiver started with
        // and advertised.
        if (identity->fingerprint != runtime.tls_public_key_sha256) {
            return fail("Kestrova TLS identity changed; keeping the current receiver endpoint");
        }
        auto config = runtime.tls_config->write();
        if (!config) return fail("receiver TLS config lock failed");
        config->config() = identity->server_config;
        core.base_url = std::string(base_url);
        runtime.desktop_session.base_url = std::string(base_url);
        runtime.base_url = std::string(base_url);
        core.append_log("receiver TLS address updated without restarting listeners");
    }

    // Placed after the block because publishing may log, and the log callback locks the core.
    if (lan_discovery::is_advertisable_host(*host)) {
        runtime.retry_lan_advertisement();
    } else {
        runtime.lan_advertisement.reset();
    }
    return runtime.status();
}

void NativeReceiverHandle::update_archive_rule(std::string_view archive_rule) {
    const std::string rule(normalize_archive_rule(archive_rule));
    // Compares normalized rules, so another spelling of the current rule writes and logs nothing.
    if (!runtime_ || runtime_->archive_rule == rule) return;
    // Without this copy the next `ensure` with the new rule would see a difference and restart the
    // receiver.
    runtime_->archive_rule = rule;
    auto held = runtime_->core->lock();
    if (!held) return;
    (*held)->archive_rule = rule;
    (*held)->append_log(fmt::format("archive_rule_updated archive_rule={}", rule));
    (void)(*held)->write_device_indexes();
}

Result<std::optional<nlohmann::json>> NativeReceiverHandle::set_pairing_invitation(bool enabled) {
    if (!runtime_) {
        // Enabling needs a receiver, but disabling without one succeeds with no payload, as
        // nothing is open.
        if (enabled) return fail(std::string(RECEIVER_NOT_RUNNING));
        return std::optional<nlohmann::json>();
    }
    // Must precede the core lock, which the advertisement's logging takes itself.
    if (enabled) runtime_->retry_lan_advertisement();
    auto held = runtime_->core->lock();
    if (!held) return fail("receiver lock failed");
    if (auto set = pairing::set_pairing_invitation(**held, enabled); !set) return fail(set.error());
    if (!enabled) return std::optional<nlohmann::json>();
    // Built under the same lock as the change, so no other holder can alter the invitation in
    // between.
    auto info = pairing::pairing_info(**held, /*include_code=*/true, /*include_owner=*/true,
                                      pairing::DISCOVERY_MODE_DESKTOP);
    if (!info) return fail(info.error());
    return std::optional<nlohmann::json>(std::move(*info));
}

Result<pairing::NativeDesktopSession> NativeReceiverHandle::authorize_desktop_session() {
    if (!runtime_) return fail(std::string(RECEIVER_NOT_RUNNING));
    // The lambda limits the lock to the core's work. On failure the stored session stays as it
    // was.
    Result<pairing::NativeDesktopSession> session = [&]() -> Result<pairing::NativeDesktopSession> {
        auto held = runtime_->core->lock();
        if (!held) return fail("receiver lock failed");
        return pairing::authorize_desktop_session(**held);
    }();
    if (!session) return session;
    runtime_->desktop_session = *session;
    return session;
}

Result<nlohmann::json> NativeReceiverHandle::refresh_pairing_credentials() {
    if (!runtime_) return fail(std::string(RECEIVER_NOT_RUNNING));
    // Before the lock for the same reason as in `set_pairing_invitation`.
    runtime_->retry_lan_advertisement();
    auto held = runtime_->core->lock();
    if (!held) return fail("receiver lock failed");
    return pairing::refresh_pairing_credentials(**held);
}

Result<bool> NativeReceiverHandle::revoke_ios_devices() {
    // Stopped is a success with nothing removed, unlike the pairing calls that report an error.
    if (!runtime_) return false;
    auto held = runtime_->core->lock();
    if (!held) return fail("receiver lock failed");
    return pairing::revoke_ios_devices(**held);
}

// The value a caller passes back as `expected_binding` to `set_directory_grant`, which can then
// tell whether the pairing has changed since.
Result<std::string> NativeReceiverHandle::directory_pairing_binding(std::string_view client_device_id) {
    if (!runtime_) return fail(std::string(GRANT_RECEIVER_NOT_RUNNING));
    auto held = runtime_->core->lock();
    if (!held) return fail(std::string(GRANT_LOCK_FAILED));
    return (*held)->directory_pairing_binding(client_device_id);
}

Result<std::optional<std::string>> NativeReceiverHandle::directory_grant_name(std::string_view client_device_id) {
    if (!runtime_) return fail(std::string(GRANT_RECEIVER_NOT_RUNNING));
    auto held = runtime_->core->lock();
    if (!held) return fail(std::string(GRANT_LOCK_FAILED));
    NativeReceiverCore& core = **held;
    // Checked first so that a device without a binding gets an error and is not mistaken for one
    // without a grant.
    if (auto binding = core.directory_pairing_binding(client_device_id); !binding) return fail(binding.error());
    // Any refusal of the grant (none held, or no longer the same folder) reads as no grant.
    const auto grant = directory_grant(core, client_device_id);
    if (!grant) return std::optional<std::string>();
    return folders::display_name(*grant);
}

// Checks and stores under one lock, so the pairing cannot change between the comparison and the
// write. Without a `granted_folder` an empty grant is stored and no name is returned.
Result<std::optional<std::string>> NativeReceiverHandle::set_directory_grant(
    std::string_view client_device_id, std::string_view expected_binding, const fs::path& backup_root,
    const std::optional<fs::path>& granted_folder) {
    if (!runtime_) return fail(std::string(GRANT_RECEIVER_NOT_RUNNING));
    auto held = runtime_->core->lock();
    if (!held) return fail(std::string(GRANT_LOCK_FAILED));
    NativeReceiverCore& core = **held;
    // Guards against a request made for another backup space than the one now running.
    if (!same_path_components(backup_root, core.backup_root)) return fail(std::string(GRANT_CHANGED));
    auto binding = core.directory_pairing_binding(client_device_id);
    if (!binding) return fail(binding.error());
    if (*binding != expected_binding) return fail(std::string(GRANT_CHANGED));

    std::optional<DirectoryGrant> grant;
    std::optional<std::string> name;
    if (granted_folder) {
        auto made = folders::new_directory_grant(backup_root, *granted_folder);
        if (!made) return fail(folders::directory_http_error(made.error()).message);
        // Read before the grant is moved away on the next line.
        name = folders::display_name(*made);
        grant = std::move(*made);
    }
    if (auto stored = core.store_directory_grant(client_device_id, std::move(grant)); !stored) {
        return fail(stored.error());
    }
    return name;
}

}  // namespace kestrova::native_receiver
