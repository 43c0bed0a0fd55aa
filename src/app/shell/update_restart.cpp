#include "app/shell/update_restart.hpp"

#include <cstdio>

#include "app/shell/main_loop_call.hpp"

namespace kestrova::app::shell {

Status restart_after_saving(std::thread::id loop_thread, const std::function<void()>& save,
                            const std::function<Status()>& restart) {
    auto saved = [&save] {
        save();
        return true;
    };
    // A Quit after the save (but before the exec) still wins: the process is ending anyway.
    if (!call_on_main_loop(loop_thread, saved, false) || main_loop_quitting()) {
        std::fputs("[Kestrova Desktop] quitting: the installed update starts at the next launch\n", stderr);
        return {};
    }
    return restart();
}

}  // namespace kestrova::app::shell
