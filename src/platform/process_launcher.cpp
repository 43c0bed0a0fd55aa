/*
 * Starts programs with posix_spawn, waits for them or leaves them to a reaping thread, and
 * searches PATH. Each start goes through SpawnSetup, which prepares the child's streams,
 * descriptors and signals before spawn() hands over the arguments. A started pid has one waiter:
 * the detached thread or its fallback for spawn_detached(), wait_until() for run_quietly() and
 * run_program_captured(). Keep it so, because once a child is reaped its pid may belong to another
 * process. A captured run drains both pipes first and then waits, both against one deadline.
 */
#include "platform/process_launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/fault_injection.hpp"
#include "common/io_error.hpp"

extern char** environ;

namespace kestrova::platform {

namespace fs = std::filesystem;

namespace {

// Where a started program's standard streams go: ours; the null device; or input from the null
// device and both outputs into the write ends of two pipes.
struct ChildStreams {
    enum class Kind { inherited, quiet, captured } kind = Kind::inherited;
    int output = -1;
    int error = -1;
};

// Owns the spawn attributes and file actions of one start.
class SpawnSetup {
public:
    explicit SpawnSetup(bool quiet)
        : SpawnSetup(ChildStreams{.kind = quiet ? ChildStreams::Kind::quiet : ChildStreams::Kind::inherited}) {}
    // File actions run in the child in the order added, so the streams must be in place before the
    // closing step: it would otherwise close the pipe ends that dup2 copies.
    explicit SpawnSetup(const ChildStreams& streams) {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
        if (streams.kind != ChildStreams::Kind::inherited) {
            ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        if (streams.kind == ChildStreams::Kind::quiet) {
            ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        } else if (streams.kind == ChildStreams::Kind::captured) {
            ::posix_spawn_file_actions_adddup2(&actions_, streams.output, STDOUT_FILENO);
            ::posix_spawn_file_actions_adddup2(&actions_, streams.error, STDERR_FILENO);
        }
        // A program that outlives us must not hold our sockets or the receiver's lock file.
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec, whereas a handled one returns to its
        // default by itself. SIGPIPE is named here so that the child ends on a broken pipe even if
        // we ignore it.
        sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // `search_path`: a name without "/" is looked up through PATH.
    Result<pid_t> spawn(const std::vector<std::string>& argv, bool search_path = true) {
        if (argv.empty() || argv.front().empty()) return fail(os_error_text(ENOENT));
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& arg : argv) {
            // The C argument vector ends each text at its first NUL.
            if (arg.find('\0') != std::string::npos) return fail(sys::nul_in_path_error().text());
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        pid_t pid = -1;
        const int rc = search_path ? ::posix_spawnp(&pid, args.front(), &actions_, &attributes_, args.data(), environ)
                                   : ::posix_spawn(&pid, args.front(), &actions_, &attributes_, args.data(), environ);
        // The posix_spawn calls return the error number itself; errno is not the place to look.
        if (rc != 0) return fail(os_error_text(rc));
        return pid;
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

void wait_for_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct WaitOutcome {
    std::optional<int> status;  // none when the wait failed or the time ran out
    bool timed_out = false;
};

// Waits for the child until the deadline, then kills and reaps it.
WaitOutcome wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    for (;;) {
        // Asked before the clock is checked, so a child that has already ended reports its status
        // even when the deadline has passed.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WaitOutcome{.status = status};
        if (done < 0 && errno != EINTR) return {};
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this blocking wait is expected to be short;
            // without it the child would stay a zombie.
            wait_for_child(pid);
            return WaitOutcome{.timed_out = true};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

Result<pid_t> spawn_detached(const std::vector<std::string>& argv) {
    SpawnSetup setup(false);
    auto pid = setup.spawn(argv);
    if (!pid) return pid;
    const pid_t child = *pid;
    try {
        std::thread([child] { wait_for_child(child); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: reap it here rather than leave a zombie behind.
        wait_for_child(child);
    }
    return child;
}

Status ProcessLauncher::start(const std::vector<std::string>& argv) {
    auto pid = spawn_detached(argv);
    if (!pid) return fail(std::move(pid.error()));
    return {};
}

Result<bool> ProcessLauncher::run_quietly(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    SpawnSetup setup(true);
    auto pid = setup.spawn(argv);
    if (!pid) return fail(std::move(pid.error()));
    const auto ended = wait_until(*pid, std::chrono::steady_clock::now() + limit);
    // Running out of time, death by a signal and a non-zero exit all give false; an error means
    // the program could not be started.
    return ended.status && WIFEXITED(*ended.status) && WEXITSTATUS(*ended.status) == 0;
}

Result<ProgramOutput> run_program_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                           std::size_t max_output_bytes) {
    // Both pipes close on exec; the child's copies on its standard streams do not.
    std::array<int, 2> out_pipe{-1, -1};
    std::array<int, 2> err_pipe{-1, -1};
    if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return fail(os_error_text(errno));
    sys::Fd out_read(out_pipe[0]);
    sys::Fd out_write(out_pipe[1]);
    if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return fail(os_error_text(errno));
    sys::Fd err_read(err_pipe[0]);
    sys::Fd err_write(err_pipe[1]);

    SpawnSetup setup(ChildStreams{.kind = ChildStreams::Kind::captured, .output = out_write.get(), .error = err_write.get()});
    auto pid = setup.spawn(argv);
    // Our write ends must go before reading starts: while we hold one, the pipe never reports end
    // of file and the loop would last until the deadline.
    out_write.reset();
    err_write.reset();
    if (!pid) return fail(std::move(pid.error()));

    ProgramOutput output;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto remaining_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll() wait without limit, so overdue time becomes 0. With
        // 2500 ms left it waits at most 1000 and the loop comes round again, which keeps the value
        // within int.
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000));
    };
    // Reads until both outputs end or the time is up; bytes past the bound are read and dropped,
    // so a chatty program never blocks on a full pipe.
    std::array<pollfd, 2> watched{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&output.standard_output, &output.standard_error};
    char buffer[16 * 1024];
    while ((watched[0].fd >= 0 || watched[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
        const int ready = ::poll(watched.data(), watched.size(), remaining_ms());
        if (ready < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < watched.size(); ++i) {
            // Takes any event, not just POLLIN: a closed write end can show as POLLHUP alone, and
            // the read turns it into end of file.
            if (watched[i].fd < 0 || watched[i].revents == 0) continue;
            const ssize_t n = ::read(watched[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll() skips negative descriptors, so a finished output no longer wakes it, and
                // the loop ends when both are -1.
                watched[i].fd = -1;
                continue;
            }
            // With a bound of 10 and 8 bytes kept, a read of 5 appends 2; at the bound, room is 0.
            // The inner min keeps the unsigned subtraction from wrapping.
            const std::size_t room = max_output_bytes - std::min(max_output_bytes, sinks[i]->size());
            sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
        }
    }

    // The child may close its outputs and run on, so it is still waited for. If instead a program
    // it started keeps a pipe open to the deadline, a child that has already ended still reports
    // its status.
    const auto ended = wait_until(*pid, deadline);
    output.timed_out = ended.timed_out;
    if (ended.status && WIFEXITED(*ended.status)) {
        output.exited = true;
        output.exit_status = WEXITSTATUS(*ended.status);
    } else if (ended.status && WIFSIGNALED(*ended.status)) {
        output.signal = WTERMSIG(*ended.status);
    }
    return output;
}

bool ProcessLauncher::has_program(std::string_view name) { return find_program_on_path(name).has_value(); }

SystemLauncher& system_launcher() {
    static ProcessLauncher launcher;
    return launcher;
}

std::optional<fs::path> find_program_on_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const char* variable = std::getenv("PATH");
    const std::string_view search = variable ? variable : "/usr/local/bin:/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= search.size()) {
        std::size_t end = search.find(':', begin);
        if (end == std::string_view::npos) end = search.size();
        const std::string_view folder = search.substr(begin, end - begin);
        begin = end + 1;
        // An empty item conventionally means the current folder; here it is passed over, so a PATH
        // set to nothing finds no program.
        if (folder.empty()) continue;
        const fs::path candidate = fs::path(std::string(folder)) / std::string(name);
        struct stat info {};
        // Folders can pass the X_OK test as well, hence the regular-file check; stat() follows
        // links, so a link to a program counts.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace kestrova::platform
