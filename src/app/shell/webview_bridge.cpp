#include "app/shell/webview_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "app/shell/app_scheme.hpp"
#include "common/json_reader.hpp"
#include "common/result.hpp"

namespace kestrova::app::shell {

namespace {

constexpr const char* WORLD_SCRIPT =
#include <kestrova_bridge_world.inc>
    ;

// An invocation's message is a command name and its arguments; nothing larger is sensible.
constexpr std::size_t MESSAGE_LIMIT = 16 * 1024 * 1024;

// The reply of one invocation, touched only on the main loop.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    void answer(const commands::CommandAnswer& result) const {
        if (!result) {
            webkit_script_message_reply_return_error_message(reply, result.error().c_str());
            return;
        }
        // Sent as its JSON text: a value handed to the web process goes through a dictionary that
        // loses the order of object keys, and the page gets them as the command gave them.
        const std::string text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

struct Delivery {
    PendingReply* pending;
    commands::CommandAnswer result;
};

void deliver_on_main_loop(PendingReply* pending, commands::CommandAnswer result) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
            delivery->pending->answer(delivery->result);
            delete delivery->pending;
            return G_SOURCE_REMOVE;
        },
        new Delivery{pending, std::move(result)}, nullptr);
}

// Owned by the resolver: the first call answers; a resolver dropped unanswered still answers,
// so the page's promise never waits forever.
struct Handoff {
    PendingReply* pending;
    std::atomic<bool> used{false};

    explicit Handoff(PendingReply* p) : pending(p) {}
    ~Handoff() {
        if (!used.exchange(true)) deliver_on_main_loop(pending, std::unexpected("command ended without an answer"));
    }
    void resolve(commands::CommandAnswer result) {
        if (used.exchange(true)) return;
        deliver_on_main_loop(pending, std::move(result));
    }
};

// A command name is a short run of printable ASCII; a NUL or another control character would
// make the name the table matches differ from the one the page sent.
bool printable_name(std::string_view name) {
    return std::ranges::all_of(name, [](char c) { return c > 0x20 && c < 0x7f; });
}

// The page's message as a command name and its arguments, read with the nesting and size limits
// every outside JSON gets; any other message is refused with the reason.
Result<std::pair<std::string, nlohmann::json>> read_message(JSCValue* message) {
    char* raw = jsc_value_to_json(message, 0);
    const std::string text = raw ? raw : "";
    g_free(raw);
    if (text.empty()) return std::unexpected("invoke refused: the message is not JSON");
    if (text.size() > MESSAGE_LIMIT) return std::unexpected("invoke refused: the message is larger than 16 MiB");
    json::Reader reader(text);
    nlohmann::json parsed;
    auto status = reader.read_value(parsed);
    if (status) status = reader.finish();
    if (!status) return std::unexpected("invoke refused: " + status.error());
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        return std::unexpected("invoke refused: the message names no command");
    }
    std::string command = parsed["cmd"].get<std::string>();
    if (command.empty() || !printable_name(command)) {
        return std::unexpected("invoke refused: the command name holds a character that is not printable ASCII");
    }
    nlohmann::json args = parsed.contains("args") && parsed["args"].is_object() ? std::move(parsed["args"])
                                                                                : nlohmann::json::object();
    return std::pair{std::move(command), std::move(args)};
}

}  // namespace

WebviewBridge::WebviewBridge(WebKitUserContentManager* content, std::function<WebKitWebView*()> current_view,
                             ShellCommands shell_commands)
    : content_(content), current_view_(std::move(current_view)), shell_commands_(std::move(shell_commands)) {
    const std::string signal = "script-message-with-reply-received::" + std::string(BRIDGE_HANDLER);
    handler_id_ = g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, std::string(BRIDGE_HANDLER).c_str(), std::string(BRIDGE_WORLD).c_str());
    WebKitUserScript* script = webkit_user_script_new_for_world(
        WORLD_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        std::string(BRIDGE_WORLD).c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
}

WebviewBridge::~WebviewBridge() {
    if (handler_id_) g_signal_handler_disconnect(content_, handler_id_);
}

gboolean WebviewBridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer self) {
    auto* bridge = static_cast<WebviewBridge*>(self);
    auto handoff = std::make_shared<Handoff>(new PendingReply(reply, jsc_value_get_context(message)));
    commands::Resolver resolve = [handoff](commands::CommandAnswer result) { handoff->resolve(std::move(result)); };

    // The isolated world runs only in the top frame of the app origin; a main frame elsewhere
    // (which navigation policy never lets happen) gets nothing either.
    WebKitWebView* view = bridge->current_view_();
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!uri || !is_app_page(uri)) {
        resolve(std::unexpected("invoke refused: the page is not the application's"));
        return TRUE;
    }
    auto parsed = read_message(message);
    if (!parsed) {
        resolve(std::unexpected(parsed.error()));
        return TRUE;
    }
    std::string command = std::move(parsed->first);
    nlohmann::json args = std::move(parsed->second);
    bridge->invoke(command, std::move(args), std::move(resolve));
    return TRUE;
}

void WebviewBridge::invoke(std::string_view command, nlohmann::json args, commands::Resolver resolve) {
    if (shell_commands_ && shell_commands_(command, args, resolve)) return;
    if (dispatcher_ && dispatcher_(command, std::move(args), resolve)) return;
    resolve(std::unexpected(commands::unknown_command_text(command)));
}

}  // namespace kestrova::app::shell
