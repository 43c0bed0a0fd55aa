#pragma once
// `kestrova-invoke` in a process of its own for the integration tests: started on a scratch
// home (HOME and the XDG folders inside it), fed one request line at a time, each answer line
// read back before the next request, and ended by closing its input, as a session of the
// desktop ends. It may run in a network namespace of its own (no link up, no route), where this
// computer's network is out of its sight.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "integration/serve_process.hpp"

namespace kestrova::testing {

enum class InvokeNetwork { shared, own };

// In a child just forked: into a network namespace of its own, as root or through a user
// namespace; false when neither is allowed here.
inline bool enter_own_network_namespace() {
    return ::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
}

// Whether a child may have a network namespace of its own here.
inline bool own_network_namespace_available() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(enter_own_network_namespace() ? 0 : 1);
    const auto code = wait_for_exit(child, std::chrono::seconds(10));
    return code == 0;
}

class InvokeProcess {
public:
    // The process exits 126 at once when `network` is own and no namespace can be made.
    InvokeProcess(const std::filesystem::path& scratch, std::vector<std::string> extra = {},
                  InvokeNetwork network = InvokeNetwork::shared) {
        const std::filesystem::path home = scratch / "home";
        std::filesystem::create_directories(home);
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string binary = std::string(KESTROVA_BIN_DIR) + "/kestrova-invoke";
        std::vector<std::string> args = {binary};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::filesystem::path stderr_file = scratch / "invoke.err";
        pid_ = ::fork();
        if (pid_ == 0) {
            if (network == InvokeNetwork::own && !enter_own_network_namespace()) ::_exit(126);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            exec_harness(std::move(args), stderr_file);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~InvokeProcess() {
        close_input();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
    }
    InvokeProcess(const InvokeProcess&) = delete;
    InvokeProcess& operator=(const InvokeProcess&) = delete;

    // Sends one line as it is and reads the answer line as printed; none when none came in time.
    std::optional<std::string> send_line_text(std::string line, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        line += '\n';
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t n = ::write(stdin_, rest.data(), rest.size());
            if (n <= 0) return std::nullopt;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return read_line(timeout);
    }

    // The same, parsed; null when none came in time.
    nlohmann::json send_line(std::string line, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const auto answer = send_line_text(std::move(line), timeout);
        if (!answer) return nullptr;
        return nlohmann::json::parse(*answer, nullptr, false);
    }

    // {"ok": RESULT} or {"error": "TEXT"}.
    nlohmann::json call(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
        return send_line(nlohmann::json{{"command", command}, {"args", args}}.dump());
    }

    // The same with the keys in the order printed.
    nlohmann::ordered_json call_ordered(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
        const auto answer = send_line_text(nlohmann::json{{"command", command}, {"args", args}}.dump());
        if (!answer) return nullptr;
        return nlohmann::ordered_json::parse(*answer, nullptr, false);
    }

    // Closes the input and waits for the exit; its code, none when it did not end in time or
    // died of a signal.
    std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        close_input();
        return wait_for_exit(pid_, timeout);
    }

    // What is left on its output after the exit.
    std::string remaining_output() {
        std::string rest;
        while (const auto line = read_line(std::chrono::seconds(1))) rest += *line + "\n";
        return rest;
    }

private:
    void close_input() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    std::optional<std::string> read_line(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{stdout_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

}  // namespace kestrova::testing
