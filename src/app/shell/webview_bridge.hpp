#pragma once
// The native half of the page's bridge. A script message handler with reply lives only in the
// isolated script world "kestrova", and the script that forwards the page's invoke events to it
// is injected into the top frame only; navigation away from the app origin is refused
// elsewhere, so no frame of another origin can reach a command. (The message API does not say
// which frame sent a message; this arrangement is what makes that check.)
//
// An invocation goes first to the shell's own commands (the window operations), then to the
// dispatcher (the command table); a name neither knows is rejected with "command {} not found".
// Answers always return on the main loop, whichever thread resolves them.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "commands/command_table.hpp"

namespace kestrova::app::shell {

inline constexpr std::string_view BRIDGE_WORLD = "kestrova";
inline constexpr std::string_view BRIDGE_HANDLER = "invoke";

// Hands an invocation to the command table: false for a name it does not hold (nothing ran and
// `resolve` was not called); otherwise `resolve` is called exactly once, from any thread.
using InvokeDispatcher =
    std::function<bool(std::string_view command, nlohmann::json args, commands::Resolver resolve)>;

class WebviewBridge {
public:
    // The shell's own commands: true when the name is one of them (it then resolves).
    using ShellCommands =
        std::function<bool(std::string_view command, const nlohmann::json& args, commands::Resolver&)>;

    // Installs the handler and the forwarding script on the content manager of the views;
    // `current_view` gives the view of the window "main" (null when there is none).
    WebviewBridge(WebKitUserContentManager* content, std::function<WebKitWebView*()> current_view,
                  ShellCommands shell_commands);
    ~WebviewBridge();
    WebviewBridge(const WebviewBridge&) = delete;
    WebviewBridge& operator=(const WebviewBridge&) = delete;

    // The command table. Called on the main loop.
    void set_dispatcher(InvokeDispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    void invoke(std::string_view command, nlohmann::json args, commands::Resolver resolve);

    WebKitUserContentManager* content_;
    std::function<WebKitWebView*()> current_view_;
    ShellCommands shell_commands_;
    InvokeDispatcher dispatcher_;
    gulong handler_id_ = 0;
};

}  // namespace kestrova::app::shell
