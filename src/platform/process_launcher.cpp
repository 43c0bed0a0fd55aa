#include "platform/process_launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    explicit SpawnSetup(bool quiet) {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
        if (quiet) {
            ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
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

    Result<pid_t> spawn(const std::vector<std::string>& argv) {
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
        const int rc = ::posix_spawnp(&pid, args.front(), &actions_, &attributes_, args.data(), environ);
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
