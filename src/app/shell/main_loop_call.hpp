#pragma once
// Calling into the toolkit from any thread: GTK objects live on the main loop, so work from a
// worker (a command's task, the update installer) is carried there and the worker waits for its
// answer. On the main loop's own thread the work runs at once.

#include <future>
#include <thread>
#include <type_traits>

#include <glib.h>

namespace kestrova::app::shell {

template <class Work>
std::invoke_result_t<Work&> call_on_main_loop(std::thread::id loop_thread, Work& work) {
    using Answer = std::invoke_result_t<Work&>;
    if (std::this_thread::get_id() == loop_thread) return work();
    struct Call {
        Work* work;
        std::promise<Answer> answer;
    } call{&work, {}};
    auto answer = call.answer.get_future();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* call = static_cast<Call*>(data);
            if constexpr (std::is_void_v<Answer>) {
                (*call->work)();
                call->answer.set_value();
            } else {
                call->answer.set_value((*call->work)());
            }
            return G_SOURCE_REMOVE;
        },
        &call, nullptr);
    return answer.get();
}

}  // namespace kestrova::app::shell
