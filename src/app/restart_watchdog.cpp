/*
 * Replaces this process with a newly installed release while a forked watcher stands ready to
 * bring back the previous one. restart_watched prepares the watcher's data, forks twice and execs;
 * the two sides then share only a pipe, whose write end the new program inherits. One byte on it
 * ends the watcher, while its closing or the time limit leads to the switch back, the record and
 * the exec of the previous release. The new program has to call take_from_environment and later
 * confirm on the result.
 */
#include "app/restart_watchdog.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/encoding.hpp"
#include "common/fault_injection.hpp"
#include "common/io_error.hpp"
#include "common/secure_random.hpp"

extern char** environ;

namespace kestrova::app_updates {
namespace {

namespace fs = std::filesystem;

// After the program it starts has been killed, the watcher waits this long for it to be gone
// (its end of the pipe closed) before starting the previous release.
constexpr int KILLED_PROGRAM_GONE_MS = 5000;

// Texts and argument vectors for execve, kept alive by their owner.
struct ExecVector {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    // The pointers are rebuilt at each call and end with the null that execve requires. Adding to
    // `texts` afterwards may move the strings and leave the earlier array dangling, so call this
    // after the last change.
    char** get() {
        pointers.clear();
        for (auto& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

// Everything the watcher uses, made before the fork.
struct Watch {
    int pipe_fd = -1;
    int root_fd = -1;
    pid_t program = 0;
    int bound_ms = 0;
    std::string previous_target;
    std::string link_temporary;
    std::string record_temporary;
    std::string record_text;
    std::string previous_executable;
    char** argv = nullptr;
    char** envp = nullptr;
};

// The monotonic clock keeps the bound unaffected when the wall clock is set.
long long now_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// `closed` also stands for a poll or read that failed for a reason other than an interruption.
enum class Seen { byte, closed, nothing };

// One byte or the end of the pipe, within `ms`.
Seen wait_on_pipe(int fd, int ms) {
    // The deadline is fixed once, so interruptions do not extend it: with 60000 ms, a signal after
    // 10000 ms leaves 50000 for the next poll.
    const long long until = now_ms() + ms;
    for (;;) {
        const long long left = until - now_ms();
        if (left <= 0) return Seen::nothing;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ready == 0 ? Seen::nothing : Seen::closed;
        char byte = 0;
        // poll also reports a hang-up with no data; read then returns 0, which means closed. A
        // byte written just before the close is still read first.
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        return got == 1 ? Seen::byte : Seen::closed;
    }
}

// Continues after short writes and interruptions, and gives up silently on other failures, so
// callers learn nothing of a lost write.
void write_all_raw(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        done += static_cast<std::size_t>(put);
    }
}

[[noreturn]] void watch(const Watch& w) {
    // Its own session: a terminal's hang-up or Ctrl+C for the old program does not end it.
    ::setsid();
    // Nothing of the old program stays open here (listening sockets, the display, the bus).
    unsigned from = 3;
    // Closes the gaps around the two kept descriptors. With 5 and 9 it closes 3 to 4, then 6 to 8,
    // and the call after the loop closes 10 and up. Descriptors 0 to 2 stay open.
    for (const int kept : {std::min(w.pipe_fd, w.root_fd), std::max(w.pipe_fd, w.root_fd)}) {
        const auto fd = static_cast<unsigned>(kept);
        if (fd < from) continue;
        if (fd > from) ::close_range(from, fd - 1, 0);
        from = fd + 1;
    }
    ::close_range(from, ~0U, 0);
    // A blocked or ignored signal stays so across fork and exec, and the previous release would
    // start with it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal, SIG_DFL);

    const Seen seen = wait_on_pipe(w.pipe_fd, w.bound_ms);
    // _exit rather than exit, because this process holds a copy of the old program's memory: exit
    // would run its exit handlers and flush its buffered output a second time.
    if (seen == Seen::byte) ::_exit(0);
    // Only a silent program is killed; a closed pipe is taken as its end. The result of the second
    // wait is ignored, since after the kill a late byte no longer counts.
    if (seen == Seen::nothing) {
        ::kill(w.program, SIGKILL);
        (void)wait_on_pipe(w.pipe_fd, KILLED_PROGRAM_GONE_MS);
    }
    // symlinkat cannot replace an existing name, so the link is made under a temporary name and
    // renamed over the current one. If either step fails, the watcher ends without starting a
    // program.
    if (::symlinkat(w.previous_target.c_str(), w.root_fd, w.link_temporary.c_str()) != 0) ::_exit(1);
    if (::renameat(w.root_fd, w.link_temporary.c_str(), w.root_fd, CURRENT_RELEASE_LINK.data()) != 0) {
        ::unlinkat(w.root_fd, w.link_temporary.c_str(), 0);
        ::_exit(1);
    }
    ::fsync(w.root_fd);
    // The record comes after the switch and is optional: if it cannot be opened, the previous
    // release still starts. It is synced before the rename, so the final name does not appear
    // ahead of its content.
    const int record = ::openat(w.root_fd, w.record_temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (record >= 0) {
        write_all_raw(record, w.record_text);
        ::fsync(record);
        ::close(record);
        ::renameat(w.root_fd, w.record_temporary.c_str(), w.root_fd, ROLLED_BACK_UPDATE_FILE.data());
        ::fsync(w.root_fd);
    }
    ::execve(w.previous_executable.c_str(), w.argv, w.envp);
    ::_exit(127);
}

Result<std::string> random_suffix() {
    std::array<std::uint8_t, 8> bytes{};
    if (auto random = secure_random_bytes(bytes); !random) return fail(std::move(random.error()));
    return hex_encode(bytes);
}

}  // namespace

Status restart_watched(const RestartPlan& plan) {
    const auto failed = [](std::string why) { return fail(fmt::format("unable to restart the application: {}", why)); };
    // Drawn before any descriptor is opened, so a failure here has nothing to release.
    auto suffix = random_suffix();
    if (!suffix) return failed(suffix.error());

    ExecVector arguments{plan.arguments, {}};
    // Programs expect their own path as the first argument, so an empty list gets the new
    // executable's.
    if (arguments.texts.empty()) arguments.texts.push_back(plan.installed.executable.string());
    ExecVector previous_environment;
    const std::string variable_prefix = fmt::format("{}=", RESTART_CONFIRMATION_VARIABLE);
    for (char** entry = environ; entry && *entry; ++entry) {
        // A variable left from an earlier restart is dropped, since its number would name an
        // unrelated descriptor. The prefix ends in "=", so a longer name that merely begins the
        // same is kept.
        if (!std::string_view(*entry).starts_with(variable_prefix)) previous_environment.texts.emplace_back(*entry);
    }
    ExecVector new_environment = previous_environment;

    Watch w;
    // With zero or less, the watcher would time out before polling once.
    w.bound_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, plan.bound.count()));
    w.previous_target = plan.installation.current_target;
    w.link_temporary = fmt::format(".{}-{}", CURRENT_RELEASE_LINK, *suffix);
    w.record_temporary = fmt::format("{}-{}", ROLLED_BACK_UPDATE_FILE, *suffix);
    w.record_text = json::write(RolledBackUpdate{plan.version, plan.installed.folder.filename().string()});
    // The path runs through the current link, so it leads to the previous release only after the
    // watcher has switched that link.
    w.previous_executable = (plan.installation.root / CURRENT_RELEASE_LINK / plan.installation.executable_in_release).string();
    w.argv = arguments.get();
    w.envp = previous_environment.get();
    // An exec keeps the process id, so this is also the id of the new program.
    w.program = ::getpid();

    w.root_fd = ::open(plan.installation.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (w.root_fd < 0) return failed(fmt::format("{}: {}", plan.installation.root.string(), os_error_text(errno)));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(w.root_fd);
        return failed(os_error_text(error));
    }
    w.pipe_fd = ends[0];

    // Two forks: the watcher is nobody's child in the new program, which never waits for it.
    const pid_t middle = ::fork();
    // The write end is closed before the second fork. A watcher holding a copy of it would never
    // see the pipe close.
    if (middle == 0) {
        ::close(ends[1]);
        if (::fork() == 0) watch(w);
        ::_exit(0);
    }
    // Saved at once, because the closes below may change errno.
    const int fork_error = errno;
    ::close(ends[0]);
    ::close(w.root_fd);
    if (middle < 0) {
        ::close(ends[1]);
        return failed(os_error_text(fork_error));
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }

    // The new program's end of the pipe must outlive the exec: a copy without close-on-exec.
    const int passed = ::fcntl(ends[1], F_DUPFD, 3);
    ::close(ends[1]);
    if (passed < 0) return failed(os_error_text(errno));
    new_environment.texts.push_back(fmt::format("{}{}", variable_prefix, passed));
    ::execve(plan.installed.executable.c_str(), arguments.get(), new_environment.get());
    // Reached only when execve failed. Any byte dismisses the watcher, "0" as well as "1", and it
    // has to go out before the close, which alone would read as the program's end.
    const int exec_error = errno;
    // The watcher stands down: this process runs on, and the installer switches back itself.
    write_all_raw(passed, "0");
    ::close(passed);
    return failed(os_error_text(exec_error));
}

// Gives an empty confirmation when the variable is missing or unusable. Setting close-on-exec
// again keeps programs started from here from holding the pipe open after this one ends.
RestartConfirmation RestartConfirmation::take_from_environment() {
    const char* text = std::getenv(RESTART_CONFIRMATION_VARIABLE.data());
    if (text == nullptr) return {};
    // Copied first, because unsetenv may invalidate the text getenv returned.
    const std::string value = text;
    ::unsetenv(RESTART_CONFIRMATION_VARIABLE.data());
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(value.c_str(), &end, 10);
    // The whole text must be a number, so "7x" and "" are refused. The bounds exclude the standard
    // streams and keep the value within int.
    if (errno != 0 || end == value.c_str() || *end != '\0' || fd < 3 || fd > 1'000'000) return {};
    struct stat info {};
    // Only a pipe is ours to write to; a stale number names something else.
    if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISFIFO(info.st_mode)) return {};
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return RestartConfirmation(static_cast<int>(fd));
}

RestartConfirmation& RestartConfirmation::operator=(RestartConfirmation&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closing without confirm looks to the watcher like the program's end and triggers the switch
// back, so the object must live until confirm is called.
RestartConfirmation::~RestartConfirmation() {
    if (fd_ >= 0) ::close(fd_);
}

void RestartConfirmation::confirm() {
    if (fd_ < 0) return;
    write_all_raw(fd_, "1");
    ::close(std::exchange(fd_, -1));
}

// A missing, empty or malformed record gives nullopt alike. Only the first 4096 bytes are
// considered.
std::optional<RolledBackUpdate> read_rolled_back_update(const fs::path& root) {
    auto fd = sys::open(root / ROLLED_BACK_UPDATE_FILE, O_RDONLY);
    if (!fd) return std::nullopt;
    std::string text(4096, '\0');
    const ssize_t got = ::read(fd->get(), text.data(), text.size());
    if (got <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(got));
    auto record = json::read<RolledBackUpdate>(text, json::ReadOptions{.max_bytes = 4096, .max_depth = 4});
    if (!record) return std::nullopt;
    return *record;
}

}  // namespace kestrova::app_updates
