#pragma once
// Calling into the toolkit from any thread: GTK objects live on the main loop, so work from a
// worker (a command's task, the update installer) is carried there and the worker waits for its
// answer. On the main loop's own thread the work runs at once.
//
// Once quitting has begun the main loop may stop before it runs a worker's work: a call that
// names its `cancelled` answer gets that answer then instead of waiting, so the workers can be
// joined.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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

// Set on the main loop when quitting begins (never cleared in a run).
inline std::atomic<bool>& main_loop_quitting() {
    static std::atomic<bool> quitting{false};
    return quitting;
}

template <class Work, class Answer = std::invoke_result_t<Work&>>
Answer call_on_main_loop(std::thread::id loop_thread, Work& work, Answer cancelled) {
    if (std::this_thread::get_id() == loop_thread) return work();
    // Shared with the idle source, which may run after a cancelled caller has returned.
    struct Call {
        Work* work;
        std::promise<Answer> answer;
        std::atomic<bool> settled{false};
    };
    auto call = std::make_shared<Call>();
    call->work = &work;
    auto answer = call->answer.get_future();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            const auto& call = *static_cast<std::shared_ptr<Call>*>(data);
            if (!main_loop_quitting() && !call->settled.exchange(true)) call->answer.set_value((*call->work)());
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Call>(call), [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
    // Work that has begun (a dialog) is ended by its owner when quitting begins; its answer
    // comes then.
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (main_loop_quitting() && !call->settled.exchange(true)) return cancelled;
    }
    return answer.get();
}

}  // namespace kestrova::app::shell
