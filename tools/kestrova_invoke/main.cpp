// kestrova-invoke: the desktop's invoke handler without a window, for tests and developers. One
// process holds the same managed state as the application and runs the same command table with
// the application's own rows:
//
//     kestrova-invoke [--pick PATH | --pick-cancel] [--save PATH | --save-cancel] [--window RECORD]
//                     [--background]
//
// Standard input holds one request per line, {"command": "...", "args": {...}} ("args" may be
// left out); blank lines are skipped. Each request is answered by one line on standard output,
// in order: {"ok": RESULT} or {"error": "TEXT"}. An asynchronous command is awaited before the
// next line is read. A name the table lacks answers {"error": "command NAME not found"}, as the
// shell rejects it; a line that is not such a request answers {"error": "invalid request: ..."}.
//
// The folder picker answers PATH (--pick) or is cancelled (--pick-cancel); without either,
// commands that show it answer "folder picker is unavailable". The save panel likewise answers
// PATH (--save) or is cancelled (--save-cancel), else "save panel is unavailable". With
// --window the invocations come from a window that admits video previews by recording them
// (recording_window.hpp) in the file RECORD; without it there is no window, and commands that
// need one answer that it is unavailable; there is no main window either, so reveal_main_window
// answers "main window is not available". No background runtime runs
// (the environment check reports it not running) and this build is not installed (the update
// check answers not configured). HOME and the XDG variables decide where the settings and the
// TLS keys live. At the end of input every receiver is stopped, as the application's exit does,
// and the process exits 0; a usage error exits 2.

#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/application_rows.hpp"
#include "commands/command_table.hpp"
#include "commands/managed_state.hpp"
#include "common/json_record.hpp"
#include "fixed_folder_picker.hpp"
#include "fixed_save_panel.hpp"
#include "recording_window.hpp"

namespace {

using namespace kestrova;

constexpr int EXIT_USAGE = 2;
constexpr std::string_view USAGE =
    "usage: kestrova-invoke [--pick PATH | --pick-cancel] [--save PATH | --save-cancel] [--window RECORD] "
    "[--background]\n";
// The application context's package version, which the update check reports; the harness has no
// context of its own.
constexpr std::string_view APPLICATION_VERSION = "1.0.0";
// One request line at most; the shell's bridge has a bound of its own.
constexpr std::size_t REQUEST_MAX_BYTES = 64u * 1024 * 1024;

struct InvokeRequest {
    std::string command;
    nlohmann::json args;  // null when left out
};

constexpr auto json_record(std::type_identity<InvokeRequest>) {
    using T = InvokeRequest;
    using json::field;
    using enum json::Presence;
    return json::record<T>("InvokeRequest", field("command", &T::command), field("args", &T::args, defaulted));
}

// What a scripted dialog answers: nothing given (no dialog), a path, or the user's cancel.
struct ScriptedAnswer {
    bool given = false;
    std::optional<std::filesystem::path> path;  // none when given: cancelled
};

struct Options {
    ScriptedAnswer pick;
    ScriptedAnswer save;
    std::optional<std::filesystem::path> window_record;
};

enum class Taken { no, yes, bad };

// `OPTION PATH` or `OPTION-cancel` at `i` (moved past PATH); bad when the dialog was answered
// already or PATH is missing.
Taken take_answer(const std::vector<std::string>& arguments, std::size_t& i, std::string_view option,
                  ScriptedAnswer& out) {
    const std::string& argument = arguments[i];
    const bool answer = argument == option;
    const bool cancel = argument.starts_with(option) && std::string_view(argument).substr(option.size()) == "-cancel";
    if (!answer && !cancel) return Taken::no;
    if (out.given || (answer && i + 1 >= arguments.size())) return Taken::bad;
    out.given = true;
    if (answer) out.path = arguments[++i];
    return Taken::yes;
}

std::optional<Options> parse_options(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        Taken taken = take_answer(arguments, i, "--pick", options.pick);
        if (taken == Taken::no) taken = take_answer(arguments, i, "--save", options.save);
        if (taken == Taken::bad) return std::nullopt;
        if (taken == Taken::yes) continue;
        if (arguments[i] == "--window" && i + 1 < arguments.size() && !options.window_record) {
            options.window_record = arguments[++i];
        } else if (arguments[i] != commands::BACKGROUND_LAUNCH_ARGUMENT) {
            return std::nullopt;
        }
    }
    return options;
}

// A line keeps the answer's keys in the order the command gave them.
void print_line(const commands::AnswerValue& line) {
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

commands::AnswerValue answer_line(const commands::CommandAnswer& answer) {
    if (answer) return commands::AnswerValue{{"ok", *answer}};
    return commands::AnswerValue{{"error", answer.error()}};
}

commands::AnswerValue run_request(std::string_view line, const commands::InvokeContext& context) {
    auto request = json::read<InvokeRequest>(
        line, json::ReadOptions{.max_bytes = REQUEST_MAX_BYTES, .max_depth = json::default_max_depth});
    if (!request) return nlohmann::json{{"error", fmt::format("invalid request: {}", request.error())}};
    nlohmann::json args = request->args.is_null() ? nlohmann::json::object() : std::move(request->args);

    std::promise<commands::CommandAnswer> answered;
    auto answer = answered.get_future();
    const bool handled = commands::invoke(request->command, std::move(args), context,
                                          [&answered](commands::CommandAnswer result) {
                                              answered.set_value(std::move(result));
                                          });
    if (!handled) return nlohmann::json{{"error", commands::unknown_command_text(request->command)}};
    return answer_line(answer.get());
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto options = parse_options(arguments);
    if (!options) {
        std::fputs(USAGE.data(), stderr);
        return EXIT_USAGE;
    }

    auto state = commands::build_managed_state(arguments);
    app::install_application_state(
        *state, app::ApplicationFacts{.version = std::string(APPLICATION_VERSION), .arguments = arguments});
    std::optional<tools::FixedFolderPicker> picker;
    if (options->pick.given) picker.emplace(options->pick.path);
    std::optional<tools::FixedSavePanel> save_panel;
    if (options->save.given) save_panel.emplace(options->save.path);
    std::optional<tools::RecordingWindow> window;
    if (options->window_record) window.emplace(*options->window_record);
    const commands::InvokeContext context{.state = *state,
                                          .folder_picker = picker ? &*picker : nullptr,
                                          .save_panel = save_panel ? &*save_panel : nullptr,
                                          .window = window ? &*window : nullptr,
                                          .application_rows = app::application_rows()};

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        print_line(run_request(line, context));
    }

    desktop::stop_every_receiver(&state->default_receiver, &state->receiver_sessions);
    state.reset();
    return 0;
}
