#pragma once
// The installer's restart as the shell runs it, from the installer's task: what the exit saves
// (window placement) is saved on the main loop first, since the new release replaces this
// process without an exit. Once quitting has begun that wait is given up, and the restart with
// it: the new release is already current and starts at the next launch, and the task ends so
// that Quit can join it.

#include <functional>
#include <thread>

#include "common/result.hpp"

namespace kestrova::app::shell {

Status restart_after_saving(std::thread::id loop_thread, const std::function<void()>& save,
                            const std::function<Status()>& restart);

}  // namespace kestrova::app::shell
