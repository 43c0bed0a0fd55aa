#pragma once
// `kestrova-receiver serve` in a process of its own for the integration tests: started on a
// backup folder with its own TLS folder ($XDG_DATA_HOME), waited for until it prints its ready
// line, stopped with SIGTERM. Also a runner for the outside tools the tests speak with
// (openssl s_client, curl), every one bounded by `timeout`.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef KESTROVA_BIN_DIR
#error "KESTROVA_BIN_DIR names the folder of the kestrova-receiver harness"
#endif

namespace kestrova::testing {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct CommandRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A shell command line with standard input from /dev/null, its output streams captured, and
// at most `seconds` to run.
inline CommandRun run_command(const std::string& command, const std::filesystem::path& scratch, int seconds = 30) {
    const auto out = scratch / "command.out";
    const auto err = scratch / "command.err";
    const int status = std::system(fmt::format("timeout {} sh -c {} < /dev/null > {} 2> {}", seconds,
                                               shell_quoted(command), shell_quoted(out.string()),
                                               shell_quoted(err.string()))
                                       .c_str());
    CommandRun result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_text(out);
    result.err = read_text(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return result;
}

// In a child just forked: standard error appended to `stderr_file`, then the program args[0]
// run with the arguments. Never returns (exit status 127 when the program cannot be run).
[[noreturn]] inline void exec_harness(std::vector<std::string> args, const std::filesystem::path& stderr_file) {
    const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Waits for the child's exit: its code, none when it did not end in time or died of a signal.
// `pid` becomes -1 once the child is reaped.
inline std::optional<int> wait_for_exit(pid_t& pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return std::nullopt;
        }
        ::usleep(10000);
    }
    return std::nullopt;
}

class ServeProcess {
public:
    ServeProcess(const std::filesystem::path& backup_root, const std::filesystem::path& data_home,
                 const std::filesystem::path& stderr_file, std::vector<std::string> extra = {"--port", "0"}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string binary = std::string(KESTROVA_BIN_DIR) + "/kestrova-receiver";
        std::vector<std::string> args = {binary, "serve", backup_root.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
            ::setenv("HOME", data_home.c_str(), 1);
            ::dup2(out[1], STDOUT_FILENO);
            exec_harness(std::move(args), stderr_file);
        }
        ::close(out[1]);
        stdout_ = out[0];
        const std::string line = read_line(std::chrono::seconds(30));
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object()) ready = parsed;
    }
    ~ServeProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
    }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    bool started() const { return ready.is_object(); }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return ready.at("port").get<std::uint16_t>(); }
    // From "http://127.0.0.1:{port}".
    std::uint16_t control_port() const {
        const auto url = ready.at("control_url").get<std::string>();
        return static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
    }
    std::string fingerprint() const { return ready.at("tls_public_key_sha256").get<std::string>(); }

    // SIGTERM, then the exit code (none when it did not end in time or died of a signal).
    std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, SIGTERM);
        return wait_for_exit(pid_, timeout);
    }

    nlohmann::json ready;

private:
    std::string read_line(std::chrono::milliseconds timeout) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{stdout_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            char c;
            const ssize_t n = ::read(stdout_, &c, 1);
            if (n <= 0) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

    pid_t pid_ = -1;
    int stdout_ = -1;
};

}  // namespace kestrova::testing
