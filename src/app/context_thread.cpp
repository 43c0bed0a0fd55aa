/*
 * Runs a piece of work to its end on a new thread with a chosen stack size, while the caller
 * waits.
 */
#include "app/context_thread.hpp"

#include <pthread.h>

namespace kestrova::app {

namespace {

void* trampoline(void* work) {
    pthread_setname_np(pthread_self(), "kestrova-context");
    (*static_cast<const std::function<void()>*>(work))();
    return nullptr;
}

}  // namespace

Status run_on_large_stack(const std::function<void()>& work, std::size_t stack_size) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return fail(std::string(CONTEXT_THREAD_FAILED));
    pthread_t thread;
    // A refused stack size and a failed thread creation give the same error, and in both cases the
    // work has not run.
    const bool made = pthread_attr_setstacksize(&attributes, stack_size) == 0 &&
                      pthread_create(&thread, &attributes, trampoline,
                                     const_cast<std::function<void()>*>(&work)) == 0;
    pthread_attr_destroy(&attributes);
    if (!made) return fail(std::string(CONTEXT_THREAD_FAILED));
    // The thread uses the caller's function object through a pointer, so it must finish before
    // this returns.
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace kestrova::app
