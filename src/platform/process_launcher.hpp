#pragma once
// Starting the desktop's own programs. Programs are started directly with an argument vector,
// never through a shell; they inherit the standard streams, are not waited for (success means
// only that the program started) and are reaped when they end.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/result.hpp"

namespace kestrova::platform {

// How programs are started; tests record the calls instead.
class SystemLauncher {
public:
    virtual ~SystemLauncher() = default;
    // Starts argv[0] (looked up through PATH) with the arguments; not waited for. The error is
    // the system's text, "No such file or directory (os error 2)" for a missing program.
    virtual Status start(const std::vector<std::string>& argv) = 0;
    // Starts the program with its output discarded and waits for it, at most `limit` (then it
    // is killed). True when it exited with status 0.
    virtual Result<bool> run_quietly(const std::vector<std::string>& argv, std::chrono::milliseconds limit) = 0;
    // Whether an executable of this name is found through PATH.
    virtual bool has_program(std::string_view name) = 0;
};

// The launcher that starts real programs.
class ProcessLauncher final : public SystemLauncher {
public:
    Status start(const std::vector<std::string>& argv) override;
    Result<bool> run_quietly(const std::vector<std::string>& argv, std::chrono::milliseconds limit) override;
    bool has_program(std::string_view name) override;
};

// The process-wide real launcher.
SystemLauncher& system_launcher();

// Starts the program without waiting and gives its process id; a detached thread reaps it.
// Descriptors other than the standard streams are closed in the child, and SIGPIPE and the
// signal mask are reset, so the program inherits no sockets, locks or blocked signals of ours.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv);

// What a program run to its end (or to its time limit) left.
struct ProgramOutput {
    bool exited = false;  // it ended by itself, not killed by a signal or at the time limit
    int exit_status = -1;
    bool timed_out = false;
    int signal = 0;  // the signal that ended it, when one did (SIGKILL at the time limit)
    std::string standard_output;
    std::string standard_error;

    bool succeeded() const { return exited && exit_status == 0; }
};

// Starts the program (looked up through PATH unless the name holds a "/") with standard input
// from the null device and both outputs captured, at most `max_output_bytes` of each kept, and
// waits for it at most `limit`; then it is killed. The error, when it cannot be started at all,
// is the system's text ("No such file or directory (os error 2)" for a missing program).
Result<ProgramOutput> run_program_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                           std::size_t max_output_bytes = 1024 * 1024);

// The first executable regular file of this name in the PATH folders; a name with a "/" is
// never looked up.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

}  // namespace kestrova::platform
