#pragma once
// The command table: the named commands the web front end invokes through the native bridge,
// one row each {name, argument record, managed state, mode, body}, and the invoke handler that
// looks a name up, takes the command's parameters and runs its body.
//
// The shell hands every invocation to `invoke`. The name is compared exactly, whole and case
// sensitive; a name not in the table is not handled (false: nothing ran and `resolve` is not
// called), and the shell rejects it as a command that does not exist. A handled invocation is
// answered exactly once through `resolve`, with the result's JSON or the rejection text:
//
//   sync            runs on the calling thread and answers before `invoke` returns; with a
//                   sync worker in the context (rows not bound to the main loop), runs there
//                   instead, after every sync command invoked before it, and answers when done;
//   async           a task of the runtime takes the parameters, runs the body and answers;
//   async_blocking  the same, with the body handed to the runtime's blocking pool.
//
// So `resolve` is called from whatever thread ends the command: the caller's for sync commands,
// a task or blocking-pool thread otherwise (the shell posts the answer back to its own loop).
// An async command whose task can no longer run (the runtime stopped) is answered with a
// rejection too, never dropped.
//
// Parameters are taken in the row's order: the JSON arguments of its argument record, then its
// managed state and shell seams. The first that cannot be taken ends the invocation with its
// text and the body does not run:
//   "invalid args `{key}` for command `{command}`: {reason}", the reason being the strict
//   reader's text for a value of the wrong kind, or "command {command} missing required key
//   {key}" for a required key that is absent; an optional key absent or null gives none;
//   "folder picker is unavailable" / "save panel is unavailable" / "the calling window is
//   unavailable" for a seam the caller did not supply.
// A body's failure is its error text, unchanged.
//
// The context and what it points to (state, seams) must outlive every task it started: the
// state's runtime, stopped with the state, waits for them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/managed_state.hpp"
#include "commands/task_runtime.hpp"
#include "common/result.hpp"
#include "desktop/diagnostics/log_export_save_panel.hpp"
#include "desktop/folders/folder_picker.hpp"
#include "platform/process_launcher.hpp"

namespace kestrova::commands {

// What a command answers: the result as JSON, or the rejection text (sent as a JSON string).
// The result keeps its object keys in the order they were put in, so a record reaches the page
// in its declared field order, as its files hold it.
using AnswerValue = nlohmann::ordered_json;
using CommandAnswer = std::expected<AnswerValue, std::string>;
using Resolver = std::function<void(CommandAnswer)>;

inline constexpr std::string_view FOLDER_PICKER_UNAVAILABLE = "folder picker is unavailable";
inline constexpr std::string_view SAVE_PANEL_UNAVAILABLE = "save panel is unavailable";
inline constexpr std::string_view CALLING_WINDOW_UNAVAILABLE = "the calling window is unavailable";

// The shell's window an invocation came from. The commands that need it say here what they ask
// of it.
class CallingWindow {
public:
    virtual ~CallingWindow() = default;

    // receiver_video_preview_source: lets the window's page load this one video file (already
    // checked: canonical, verified, inside a known backup root) for the rest of the process's
    // life, and answers the URL to load it from, or the shell's error text. Called on a thread
    // of the blocking pool, not on the shell's loop.
    virtual Result<std::string> admit_video_preview(const std::filesystem::path& canonical_file) = 0;
};

struct CommandRow;

// What the shell hands over with each invocation. Copied into the command's task.
struct InvokeContext {
    ManagedState& state;
    // The system's folder picker; none: commands that show it answer FOLDER_PICKER_UNAVAILABLE.
    desktop::FolderPicker* folder_picker = nullptr;
    // The system's save panel; none: commands that show it answer SAVE_PANEL_UNAVAILABLE.
    desktop::SavePanel* save_panel = nullptr;
    // The calling window; none: commands that need it answer CALLING_WINDOW_UNAVAILABLE.
    CallingWindow* window = nullptr;
    // Starting the desktop's programs (opening files and pages); none: the system's.
    platform::SystemLauncher* launcher = nullptr;
    // Rows whose bodies live above this library (the application's own commands), looked up
    // after the table's.
    std::span<const CommandRow> application_rows = {};
    // Where sync bodies run: a pool of one thread, so in order; none: on the calling thread.
    // Rows bound to the main loop always run on the calling thread. A body the pool drops
    // unrun (stopped) releases its resolver without an answer.
    WorkerPool* sync_worker = nullptr;
};

enum class CommandMode : std::uint8_t { sync, async, async_blocking };

// The body with its parameters taken, ready to run.
using PreparedCommand = std::function<CommandAnswer()>;

struct CommandRow {
    std::string_view name;
    CommandMode mode = CommandMode::sync;
    // Takes the parameters in order (arguments, then state and seams); the first that cannot
    // be taken is the rejection text.
    Result<PreparedCommand> (*prepare)(std::string_view command, const nlohmann::json& arguments,
                                       const InvokeContext& context) = nullptr;
    // async_blocking only: the answer when the blocking work cannot complete, given the
    // runtime's reason; none: the reason itself.
    std::string (*blocking_failure)(std::string_view reason) = nullptr;
    // sync only: runs on the calling thread (the shell's main loop) even with a sync worker.
    bool on_main_loop = false;
};

// The table's rows (commands/command_rows.cpp).
std::span<const CommandRow> command_rows();

// The row named exactly `command`, or null.
const CommandRow* find_command(std::span<const CommandRow> table, std::string_view command);

// The invoke handler: the table, then the context's application rows.
bool invoke(std::string_view command, nlohmann::json args, const InvokeContext& context, Resolver resolve);

// The same over a table of the caller's (tests).
bool invoke_in(std::span<const CommandRow> table, std::string_view command, nlohmann::json args,
               const InvokeContext& context, Resolver resolve);

// The shell's rejection of a name that neither the table nor the application rows hold:
// "command {command} not found".
std::string unknown_command_text(std::string_view command);

// The answer of an async command whose task never ran: "unable to run command {}: {}" with the
// runtime's reason.
std::string lost_task_text(std::string_view command, std::string_view reason);

}  // namespace kestrova::commands
