#pragma once
// The command table's tests: a scratch home with the managed state the application builds, and
// invocations waited for until their one answer arrives.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "commands/managed_state.hpp"
#include "support/scratch_folder.hpp"
#include "support/scratch_home.hpp"

namespace kestrova::testing {

// What an invocation came to: not handled, or its answer (none when it never came).
struct Invocation {
    bool handled = false;
    std::optional<commands::CommandAnswer> answer;

    std::string error() const { return answer && !*answer ? answer->error() : std::string(); }
    nlohmann::json value() const {
        if (answer && *answer) return nlohmann::json(**answer);
        return "<no result>";
    }
    // The answer as the page receives it: compact, its keys in the order the command gave them.
    std::string text() const { return answer && *answer ? (*answer)->dump() : std::string("<no result>"); }
};

class CommandTest : public ::testing::Test {
protected:
    ~CommandTest() override {
        if (state) desktop::stop_every_receiver(&state->default_receiver, &state->receiver_sessions);
    }

    commands::InvokeContext context() {
        return commands::InvokeContext{
            .state = *state, .folder_picker = picker, .save_panel = save_panel, .launcher = launcher};
    }

    // Through the table, or through `table` when given; waits for the answer.
    Invocation call(std::string_view command, nlohmann::json args = nlohmann::json::object(),
                    std::optional<std::span<const commands::CommandRow>> table = std::nullopt) {
        auto answered = std::make_shared<std::promise<commands::CommandAnswer>>();
        auto future = answered->get_future();
        const auto resolve = [answered](commands::CommandAnswer answer) { answered->set_value(std::move(answer)); };
        Invocation out;
        out.handled = table ? commands::invoke_in(*table, command, std::move(args), context(), resolve)
                            : commands::invoke(command, std::move(args), context(), resolve);
        if (out.handled && future.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
            out.answer = future.get();
        }
        return out;
    }

    ScratchFolder scratch;
    ScratchHome home{scratch};
    std::vector<std::string> arguments{"kestrova-desktop"};
    std::unique_ptr<commands::ManagedState> state = commands::build_managed_state(arguments);
    desktop::FolderPicker* picker = nullptr;
    desktop::SavePanel* save_panel = nullptr;
    platform::SystemLauncher* launcher = nullptr;
};

}  // namespace kestrova::testing
