/*
 * Allocates the start-up state from the process arguments and installs the login facility, leaving
 * the application's slots empty.
 */
#include "commands/managed_state.hpp"

namespace kestrova::commands {

std::unique_ptr<ManagedState> build_managed_state(std::span<const std::string> arguments) {
    auto state = std::make_unique<ManagedState>(arguments);
    state->login_items = std::make_unique<platform::XdgAutostartLoginItems>();
    return state;
}

}  // namespace kestrova::commands
