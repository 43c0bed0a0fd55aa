/*
 * Keeps one instance per home by taking an exclusive flock on a file beside the settings file. A
 * launch opens the file, retries the lock until its patience runs out, and ends with either the
 * locked descriptor or the facts the holder wrote. The lock is tied to that open descriptor, so
 * the caller has to keep the returned value. The text that instance_holder_text writes and
 * parse_instance_holder reads serves only messages; the lock alone decides who may run.
 */
#include "app/home_instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/session_bus_address.hpp"
#include "common/io_error.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOCK_ACTION = "unable to lock this home's settings";
constexpr std::chrono::milliseconds RETRY_INTERVAL{50};

// One line per value: a value never carries a line break into the file.
std::string one_line(std::string_view value) {
    std::string line(value);
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// 0 when taken, EWOULDBLOCK when another open file holds it, else the errno of the failure.
int try_lock(int fd) {
    // A signal can interrupt flock, so EINTR tries again. EWOULDBLOCK goes back to the caller,
    // which waits on it instead of failing.
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

InstanceHolder this_instance() {
    InstanceHolder self{.pid = static_cast<long>(::getpid())};
    self.display = environment("DISPLAY");
    if (self.display.empty()) self.display = environment("WAYLAND_DISPLAY");
    self.session_bus = session_bus_address().value_or("");
    return self;
}

fs::path home_instance_lock_path() {
    return settings::settings_file_path().replace_filename(HOME_INSTANCE_LOCK_FILE_NAME);
}

std::string instance_holder_text(const InstanceHolder& holder) {
    return fmt::format("pid={}\ndisplay={}\nsession_bus={}\n", holder.pid, one_line(holder.display),
                       one_line(holder.session_bus));
}

InstanceHolder parse_instance_holder(std::string_view text) {
    // Starts as an unknown holder, so an empty text gives pid 0 and empty strings. When a key
    // repeats, the last line wins.
    InstanceHolder holder;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a line break ends the loop here. Without this case npos + 1 would
        // wrap to 0 and the same text would be read forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // Splits at the first '=' only, so a bus address such as "unix:path=/run/bus" keeps its
        // own '='.
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (key == "pid") {
            long pid = 0;
            const auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
            // The whole value must be a positive number: "4242" gives 4242, while "42x", "-5" and
            // an empty value give 0.
            holder.pid = error == std::errc() && rest == value.data() + value.size() && pid > 0 ? pid : 0;
        } else if (key == "display") {
            holder.display = value;
        } else if (key == "session_bus") {
            holder.session_bus = value;
        }
    }
    return holder;
}

std::string another_instance_text(const InstanceHolder& holder) {
    std::vector<std::string> known;
    if (holder.pid > 0) known.push_back(fmt::format("pid {}", holder.pid));
    if (!holder.display.empty()) known.push_back(fmt::format("display {}", holder.display));
    const std::string who = known.empty() ? "" : fmt::format(" ({})", fmt::join(known, ", "));
    return fmt::format("another instance{} is using this home's settings; quit it first", who);
}

Result<HomeInstanceLock> take_home_instance_lock(const fs::path& file, const InstanceHolder& self,
                                                 std::chrono::milliseconds patience) {
    if (auto made = sys::create_directories(file.parent_path(), 0777); !made) {
        return failure(LOCK_ACTION, made.error().text());
    }
    // Close-on-exec (sys::open always adds it): no program started from here keeps the lock, and
    // the restart's exec lets go of it.
    auto opened = sys::open(file, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!opened) return failure(LOCK_ACTION, opened.error().text());
    sys::Fd fd = std::move(*opened);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int refused = try_lock(fd.get());
        if (refused == 0) break;
        if (refused != EWOULDBLOCK) return failure(LOCK_ACTION, os_error_text(refused));
        // Checked after a failed try, so a patience of 0 still makes one attempt.
        if (std::chrono::steady_clock::now() >= deadline) {
            // What the holder wrote; unreadable, it is an instance not named.
            const auto text = sys::read_file(file, O_NOFOLLOW);
            return HomeInstanceLock(parse_instance_holder(text ? std::string_view(*text) : std::string_view()));
        }
        std::this_thread::sleep_for(RETRY_INTERVAL);
    }
    // The facts only serve the message of a refused launch: failing to write them keeps the lock.
    const std::string facts = instance_holder_text(self);
    // Written only once the lock is held, so a refused launch leaves the holder's facts alone.
    // Truncating first removes the tail of a longer earlier record.
    if (::ftruncate(fd.get(), 0) == 0) (void)sys::pwrite_all(fd.get(), facts.data(), facts.size(), 0);
    return HomeInstanceLock(std::move(fd));
}

}  // namespace kestrova::app
