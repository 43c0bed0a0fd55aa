#pragma once
// Runs one piece of start-up work on a thread of its own with a large stack and waits for it.

#include <cstddef>
#include <functional>
#include <string_view>

#include "common/result.hpp"

namespace kestrova::app {

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
inline constexpr std::string_view CONTEXT_THREAD_FAILED = "unable to create thread with 8MiB stack";

// Runs `work` on a new thread whose stack is `stack_size` bytes and joins it. Error: "unable to
// create thread with 8MiB stack" when the thread cannot be made.
Status run_on_large_stack(const std::function<void()>& work, std::size_t stack_size = CONTEXT_THREAD_STACK);

}  // namespace kestrova::app
