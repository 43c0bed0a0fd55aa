/*
 * Matches a command name against a fixed chain and hands the outcome to the resolver. Quick
 * commands resolve before the call returns; reading the settings and checking for updates go
 * through run_blocking, whose detached thread calls the resolver once the body is done. Failures
 * travel as error text through the same resolver, so the returned bool says only whether the name
 * was known.
 */
#include "app/app_commands.hpp"

#include <system_error>
#include <thread>

#include "desktop/receivers/backup_space_receivers.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::app {

namespace {

// A blocking body on a thread of its own; a thread that cannot start fails the command.
template <class Body>
void run_blocking(InvokeResolver resolve, std::string_view failure_prefix, Body body) {
    // Held by both the thread's closure and this frame: when std::thread throws, the closure is
    // lost, but the catch branch still has a resolver to answer with.
    auto shared = std::make_shared<InvokeResolver>(std::move(resolve));
    try {
        std::thread([shared, body = std::move(body)]() mutable { (*shared)(body()); }).detach();
    } catch (const std::system_error& error) {
        (*shared)(std::unexpected(std::string(failure_prefix) + error.what()));
    }
}

}  // namespace

bool invoke_app_command(std::string_view command, const nlohmann::json& /*args*/, AppCommandContext& context,
                        InvokeResolver resolve) {
    if (command == "desktop_name") {
        resolve(nlohmann::json(desktop::desktop_name()));
    } else if (command == "reveal_main_window") {
        if (auto revealed = reveal_main_window(context.window); !revealed) {
            resolve(std::unexpected(revealed.error()));
        } else {
            resolve(nlohmann::json(nullptr));
        }
    } else if (command == "desktop_settings") {
        run_blocking(std::move(resolve), "unable to read desktop settings: ", []() -> InvokeResult {
            auto settings = settings::desktop_settings();
            if (!settings) return std::unexpected(settings.error());
            return std::move(*settings);
        });
    } else if (command == "check_for_app_update") {
        // The context is the caller's; the thread keeps what outlives it.
        run_blocking(std::move(resolve), "", [&updates = context.updates, &pending = context.pending]() -> InvokeResult {
            auto result = app_updates::check_for_app_update(updates, pending);
            if (!result) return std::unexpected(std::string(app_updates::app_update_error_code(result.error())));
            // With exceptions off, text that does not parse gives a discarded value; a throw here
            // would leave the thread's function and end the process.
            return nlohmann::json::parse(app_updates::app_update_check_result_text(*result), nullptr, false);
        });
    } else {
        return false;
    }
    return true;
}

}  // namespace kestrova::app
