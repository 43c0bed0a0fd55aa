#include "commands/managed_state.hpp"

namespace kestrova::commands {

std::unique_ptr<ManagedState> build_managed_state(std::span<const std::string> arguments) {
    auto state = std::make_unique<ManagedState>(arguments);
    state->login_items = std::make_unique<platform::XdgAutostartLoginItems>();
    return state;
}

void stop_every_receiver(ManagedState& state) {
    if (auto receiver = state.default_receiver.lock()) {
        if (**receiver) (**receiver)->stop();
    }
    if (auto sessions = state.receiver_sessions.lock()) {
        for (auto& [id, handle] : **sessions) {
            if (handle) handle->stop();
        }
    }
}

}  // namespace kestrova::commands
