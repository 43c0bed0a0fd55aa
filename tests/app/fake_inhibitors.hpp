/*
 * Starts a throwaway message bus and puts fake services on it, so that a test can count the
 * inhibit requests made and those given back. PrivateBus yields the address that a
 * FakeInhibitorService connects to, so it is built first and has to outlive the service. The
 * service's thread runs a GLib main loop that answers calls and watches the pipes. Test threads
 * read the request list and release count under a mutex, and reach the loop's own state by posting
 * work to it and waiting.
 */
#pragma once
// A private D-Bus of the test's own (dbus-daemon --session, stopped at the end) and, answering
// on it from a thread of their own, fakes of the inhibitors sleep prevention asks for: login1's
// Inhibit (a pipe whose far end it keeps: the lock ends when our end closes) and the
// freedesktop screensaver's Inhibit and UnInhibit (a cookie).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>

extern char** environ;

namespace kestrova::testing {

// Polls `condition` every 10 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    // The steady clock keeps a change of wall time from stretching or cutting the wait. The
    // condition is tested before the deadline, so even a zero limit tests it once.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class PrivateBus {
public:
    PrivateBus() {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the daemon; the copy that dup2 makes on
        // descriptor 1 lacks the flag and survives. If no pipe can be made, pid_ stays -1 and
        // running() is false.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Its complaint that it may not raise its descriptor limit says nothing to a test.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char program[] = "dbus-daemon";
        char session[] = "--session";
        // Without a fork, pid_ is the daemon itself, which the destructor can then signal and
        // reap.
        char nofork[] = "--nofork";
        char print[] = "--print-address=1";
        char* argv[] = {program, session, nofork, print, nullptr};
        // A failed spawn may leave pid_ unspecified, so it is set back to -1.
        if (::posix_spawnp(&pid_, program, &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Reads up to the newline that ends the address, which also waits for the daemon to start.
        // Our copy of the write end is closed by now, so a daemon that dies early gives end of
        // file instead of a hang.
        char c = 0;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(out[0]);
    }
    ~PrivateBus() {
        // The guard matters: kill with -1 would signal every process we may signal. The wait reaps
        // the child.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // A daemon that started but exited before printing has a pid and no address, and counts as not
    // running.
    bool running() const { return pid_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

class FakeInhibitorService {
public:
    enum class Kind { login1, screensaver };

    struct Request {
        std::string what;  // login1 only
        std::string who;
        std::string why;
        std::string mode;  // login1 only
    };

    // Blocks until run() reports whether the name was obtained, so ready_ is settled, and context_
    // and loop_ are set, before a caller can use the object.
    FakeInhibitorService(std::string address, Kind kind) : address_(std::move(address)), kind_(kind) {
        std::promise<bool> owned;
        auto started = owned.get_future();
        thread_ = std::thread([this, &owned] { run(owned); });
        ready_ = started.get();
    }
    ~FakeInhibitorService() {
        // When not ready, run() never enters the loop and returns by itself, so there is nothing
        // to quit.
        if (ready_) on_service_thread([this] { g_main_loop_quit(loop_); });
        thread_.join();
    }
    FakeInhibitorService(const FakeInhibitorService&) = delete;
    FakeInhibitorService& operator=(const FakeInhibitorService&) = delete;

    bool ready() const { return ready_; }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Granted and not given back.
    std::size_t held() const {
        // Three requests with one released give 2.
        std::lock_guard lock(mutex_);
        return requests_.size() - released_;
    }
    std::size_t released() const {
        std::lock_guard lock(mutex_);
        return released_;
    }

    // login1 lets go of every lock it holds, as a restarted login manager does.
    void drop_all() {
        on_service_thread([this] {
            std::lock_guard lock(mutex_);
            // Counted here, before the list is cleared, because destroying a source means its
            // hang-up callback, which otherwise counts the release, never runs. With two locks
            // held, released_ rises by 2. The screensaver kind has no pipes, so nothing changes.
            released_ += far_ends_.size();
            close_far_ends();
        });
    }

private:
    // GDBus checks incoming arguments against this description, so on_call can unpack them without
    // checking types.
    static constexpr const char* LOGIN1_XML = R"(<node>
      <interface name="org.freedesktop.login1.Manager">
        <method name="Inhibit">
          <arg type="s" direction="in"/><arg type="s" direction="in"/>
          <arg type="s" direction="in"/><arg type="s" direction="in"/>
          <arg type="h" direction="out"/>
        </method>
      </interface></node>)";
    static constexpr const char* SCREENSAVER_XML = R"(<node>
      <interface name="org.freedesktop.ScreenSaver">
        <method name="Inhibit">
          <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/>
        </method>
        <method name="UnInhibit"><arg type="u" direction="in"/></method>
      </interface></node>)";

    void close_far_ends() {
        for (auto& [fd, source] : far_ends_) {
            // The source goes before its descriptor is closed, so the loop never polls a closed or
            // reused number. Destroying it also frees its Watch.
            g_source_destroy(source);
            g_source_unref(source);
            ::close(fd);
        }
        far_ends_.clear();
    }

    // Runs `work` on the service thread and waits for it.
    void on_service_thread(std::function<void()> work) {
        // Lives on the caller's stack, which is sound because the caller waits until the work is
        // done.
        struct Call {
            std::function<void()> work;
            std::promise<void> done;
        } call{std::move(work), {}};
        auto done = call.done.get_future();
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Call*>(data);
                c->work();
                // Comes last: once the waiter wakes, the Call may be gone.
                c->done.set_value();
                return G_SOURCE_REMOVE;
            },
            &call);
        done.wait();
    }

    // Runs on the service thread. Each path answers the invocation exactly once, which also gives
    // up our hold on it.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeInhibitorService*>(data);
        if (self->kind_ == Kind::login1) {
            const gchar *what, *who, *why, *mode;
            // The & forms borrow the strings from parameters; Request makes its own copies.
            g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                g_dbus_method_invocation_return_error(invocation, G_IO_ERROR, G_IO_ERROR_FAILED, "no pipe");
                return;
            }
            {
                // Recorded before the reply, so a client that has its answer is already in
                // requests().
                std::lock_guard lock(self->mutex_);
                self->requests_.push_back(Request{what, who, why, mode});
            }
            // The read end stays here; it hangs up when the client closes its end.
            GSource* source = g_unix_fd_source_new(ends[0], G_IO_HUP);
            // Carries what the C callback needs; the source frees it when it is destroyed.
            struct Watch {
                FakeInhibitorService* self;
                int fd;
            };
            g_source_set_callback(
                source,
                G_SOURCE_FUNC(+[](gint fd, GIOCondition, gpointer watch) -> gboolean {
                    auto* self = static_cast<Watch*>(watch)->self;
                    // Drops our reference and the entry, so close_far_ends cannot close this
                    // descriptor again. The loop keeps its own reference while the callback runs.
                    std::erase_if(self->far_ends_, [fd](const auto& entry) {
                        if (entry.first == fd) g_source_unref(entry.second);
                        return entry.first == fd;
                    });
                    ::close(fd);
                    std::lock_guard lock(self->mutex_);
                    ++self->released_;
                    return G_SOURCE_REMOVE;
                }),
                new Watch{self, ends[0]}, [](gpointer watch) { delete static_cast<Watch*>(watch); });
            g_source_attach(source, self->context_);
            self->far_ends_.emplace_back(ends[0], source);  // our reference
            GUnixFDList* list = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes ends[1]
            // The handle 0 is an index into the descriptor list, not a descriptor number.
            g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
            // When the last reference to the list goes, ends[1] is closed on our side. The client
            // then has the only write end, which the hang-up depends on.
            g_object_unref(list);
        } else if (g_strcmp0(method, "Inhibit") == 0) {
            const gchar *who, *why;
            g_variant_get(parameters, "(&s&s)", &who, &why);
            // Held through the reply so the size still belongs to this request. Cookies run 1, 2,
            // 3, and none repeats because requests_ never shrinks.
            std::lock_guard lock(self->mutex_);
            self->requests_.push_back(Request{"", who, why, ""});
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(u)", static_cast<guint32>(self->requests_.size())));
        } else {
            // UnInhibit is the only other method the interface declares. The null reply value
            // means an empty result.
            std::lock_guard lock(self->mutex_);
            ++self->released_;
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    void run(std::promise<bool>& owned) {
        context_ = g_main_context_new();
        // Has to precede the registration, because GDBus delivers an object's calls to the context
        // that is the thread's default at that time.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kind_ == Kind::login1 ? LOGIN1_XML : SCREENSAVER_XML, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        bool answered = false;
        if (connection != nullptr) {
            // Registered before the name is requested, so whoever sees the name finds the object
            // there.
            g_dbus_connection_register_object(connection,
                                              kind_ == Kind::login1 ? "/org/freedesktop/login1"
                                                                    : "/org/freedesktop/ScreenSaver",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
            // Flag 4 asks the bus not to queue us. A second service of the same kind on one bus
            // therefore gets a result other than 1 and is not ready.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", kind_ == Kind::login1 ? "org.freedesktop.login1" : "org.freedesktop.ScreenSaver",
                              4U),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply != nullptr) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                answered = result == 1;  // primary owner
                g_variant_unref(reply);
            }
        }
        // Lets the constructor return. Work posted before the loop starts waits in the context
        // until it does.
        owned.set_value(answered);
        if (answered) g_main_loop_run(loop_);
        // Locks still held at shutdown are closed here without being added to released_.
        close_far_ends();
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::string address_;
    Kind kind_;
    std::thread thread_;
    bool ready_ = false;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::vector<std::pair<int, GSource*>> far_ends_;  // service thread only
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::size_t released_ = 0;
};

}  // namespace kestrova::testing
