#include "platform/process_launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Owns the spawn attributes and file actions of one start.
class SpawnSetup {
public:
    // `quiet`: the standard streams on /dev/null; `output`, when not -1, then becomes standard
    // output.
    explicit SpawnSetup(bool quiet, int output = -1) {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
        if (quiet) {
            ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        if (output >= 0) ::posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO);
        // A program that outlives us must not hold our sockets or the receiver's lock file.
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(*pid, &status, WNOHANG);
        if (done == *pid) break;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(*pid, SIGKILL);
            wait_for_child(*pid);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<BoundedRun> run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               std::size_t max_output) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    sys::Fd reader(ends[0]);
    sys::Fd writer(ends[1]);
    Result<pid_t> pid = [&] {
        SpawnSetup setup(true, writer.get());
        return setup.spawn(argv, false);
    }();
    // Only the child may hold the writing end, or the pipe never reports its end.
    writer.reset();
    if (!pid) return fail(std::move(pid.error()));

    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto remaining_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        return std::max<long long>(0, left.count());
    };
    BoundedRun run;
    char buffer[4096];
    bool open = true;
    while (open && remaining_ms() > 0) {
        pollfd watched{reader.get(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(remaining_ms(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open = false;
            break;
        }
        const std::size_t room = max_output - std::min(max_output, run.output.size());
        run.output.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }

    // The output has ended (or the time is up); the program may still be on its way out.
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(*pid, &status, WNOHANG);
        if (done == *pid) break;
        if (done < 0 && errno != EINTR) return fail(os_error_text(errno));
        if (remaining_ms() <= 0) {
            ::kill(*pid, SIGKILL);
            wait_for_child(*pid);
            run.end = BoundedRun::End::timed_out;
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFSIGNALED(status)) {
        run.end = BoundedRun::End::signalled;
        run.code = WTERMSIG(status);
    } else {
        run.code = WEXITSTATUS(status);
    }
    return run;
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
        if (folder.empty()) continue;
        const fs::path candidate = fs::path(std::string(folder)) / std::string(name);
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace kestrova::platform
