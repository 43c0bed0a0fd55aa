// The shell's sync commands run on a worker in the order they were invoked, so the main loop
// stays free while a slow body runs; each still answers only when its body is done.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "commands/command_row.hpp"
#include "commands/command_table.hpp"
#include "commands/task_runtime.hpp"

namespace kestrova::commands {
namespace {

// Argument type shared by the three test rows; each body echoes the name back, so an answer tells
// which invocation it belongs to.
struct Named {
    std::string name;
};
// Maps the JSON key "name" to the member, so arguments of {{"name", "first"}} reach a body as
// a.name == "first".
constexpr auto json_record(std::type_identity<Named>) {
    return json::record<Named>("Named", json::field("name", &Named::name));
}

// Set once a slow body has begun.
std::atomic<bool> slow_begun{false};

// The rows differ only in how they run: the first two may go to a worker, the last stays on the
// loop's thread even when a worker is given.
constexpr CommandRow SLOW_ROWS[] = {
    row("test_slow", CommandMode::sync,
        [](const Named& a) {
            // Set before the sleep, so a thread that sees it true knows the body is running and
            // has nearly two seconds left.
            slow_begun = true;
            std::this_thread::sleep_for(std::chrono::seconds(2));
            return a.name;
        }),
    row("test_quick", CommandMode::sync, [](const Named& a) { return a.name; }),
    main_loop_row("test_window_bound", [](const Named& a) { return a.name; }),
};

class SyncCommandsTest : public testing::CommandTest {
protected:
    // Copies the fixture's context and points the copy at this test's pool, so plain context()
    // still stands for an invocation without a worker.
    InvokeContext on_worker() {
        InvokeContext made = context();
        made.sync_worker = &worker;
        return made;
    }

    struct Heard {
        GMainLoop* loop = nullptr;
        std::vector<std::string> answers;  // touched on the loop only
        // Copy of the tick count taken when the first answer is handled; it stays near zero if the
        // slow body held up the loop.
        int ticks_before_first_answer = 0;
        int ticks = 0;
    };

    // Invokes on the loop's thread; the answer comes back to the loop as the shell posts it.
    void invoke_posting(Heard& heard, const char* command, const char* name) {
        // The answer callback may run on the worker, so it doesn't touch heard.answers itself; it
        // copies the text to the heap and posts it to the loop. It keeps a reference to heard,
        // which must outlive the loop's run.
        ASSERT_TRUE(invoke_in(SLOW_ROWS, command, {{"name", name}}, on_worker(), [&heard](CommandAnswer answer) {
            auto* text = new std::string(answer ? answer->get<std::string>() : "error: " + answer.error());
            auto* target = &heard;
            // Safe to call from another thread, and it attaches to the default main context.
            // G_PRIORITY_DEFAULT ranks the answer with the timeouts instead of at the lower idle
            // priority.
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    auto* pair = static_cast<std::pair<Heard*, std::string*>*>(data);
                    Heard& h = *pair->first;
                    // Must come before the push, since an empty list is what marks this answer as
                    // the first.
                    if (h.answers.empty()) h.ticks_before_first_answer = h.ticks;
                    h.answers.push_back(*pair->second);
                    // Two is the number of commands the test invokes; with another number the loop
                    // would quit early or run until its guard.
                    if (h.answers.size() == 2) g_main_loop_quit(h.loop);
                    // The source has no destroy notify, so the callback frees both allocations
                    // itself, and returning G_SOURCE_REMOVE keeps it from running again on freed
                    // data.
                    delete pair->second;
                    delete pair;
                    return G_SOURCE_REMOVE;
                },
                new std::pair<Heard*, std::string*>(target, text), nullptr);
        }));
    }

    // The order checks rely on bodies running one at a time, so the pool is built with 1.
    WorkerPool worker{1};
};

TEST_F(SyncCommandsTest, ASlowBodyLeavesTheLoopFreeAndAnswersComeInInvocationOrder) {
    Heard heard;
    GMainContext* main = g_main_context_default();
    heard.loop = g_main_loop_new(main, FALSE);
    const guint timer = g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
            ++static_cast<Heard*>(data)->ticks;
            return G_SOURCE_CONTINUE;
        },
        &heard);

    invoke_posting(heard, "test_slow", "first");
    invoke_posting(heard, "test_quick", "second");
    EXPECT_TRUE(heard.answers.empty()) << "invoke returns before the body is done";
    // Ends the run after 20 seconds, so an answer that never arrives fails the checks below
    // instead of hanging the test.
    const guint guard = g_timeout_add_seconds(
        20,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        heard.loop);
    g_main_loop_run(heard.loop);
    g_source_remove(guard);
    // The timer holds a pointer to the local heard, so it has to go before the test returns.
    g_source_remove(timer);
    g_main_loop_unref(heard.loop);

    EXPECT_EQ(heard.answers, (std::vector<std::string>{"first", "second"})) << "the quick one waits its turn";
    // A two-second body at one tick per 100 ms leaves room for about 20 ticks; asking for 5
    // tolerates a busy machine. Had the body run inside invoke, the loop would not have started
    // yet and the count would stay far below that.
    EXPECT_GE(heard.ticks_before_first_answer, 5) << "the loop's timer fired while the slow body ran";
}

TEST_F(SyncCommandsTest, WithoutAWorkerOrBoundToTheLoopASyncBodyAnswersBeforeInvokeReturns) {
    // Covers both ways to stay synchronous: an ordinary sync row with no worker, and a loop-bound
    // row although a worker is offered.
    for (const auto& [command, with_worker] : {std::pair{"test_quick", false}, std::pair{"test_window_bound", true}}) {
        bool answered = false;
        ASSERT_TRUE(invoke_in(SLOW_ROWS, command, {{"name", "q"}}, with_worker ? on_worker() : context(),
                              [&](CommandAnswer) { answered = true; }));
        EXPECT_TRUE(answered) << command;
    }
}

TEST_F(SyncCommandsTest, StoppingTheWorkerAwaitsTheRunningBodyAndReleasesTheQueuedOnesUnanswered) {
    std::mutex mutex;
    std::vector<std::string> answers;
    // The bridge's resolver answers "command ended without an answer" when released unanswered;
    // here a token shows the release.
    auto invoke_held = [&](const char* command, const char* name, std::weak_ptr<int>& released) {
        // The callback's capture is the token's only lasting owner, so the weak pointer expires
        // exactly when the last copy of the callback is destroyed, whether or not it was called.
        auto token = std::make_shared<int>(0);
        released = token;
        ASSERT_TRUE(invoke_in(SLOW_ROWS, command, {{"name", name}}, on_worker(), [&, token](CommandAnswer answer) {
            // The running body answers on the worker while this thread may still be invoking,
            // hence the lock.
            const std::lock_guard lock(mutex);
            answers.push_back(answer ? answer->get<std::string>() : "error: " + answer.error());
        }));
    };
    // The flag is shared by the whole test program and may still be true from an earlier test;
    // without the reset the wait below could end before this body starts.
    slow_begun = false;
    std::weak_ptr<int> running, queued, late;
    invoke_held("test_slow", "running", running);
    invoke_held("test_quick", "queued", queued);
    while (!slow_begun) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The wait above guarantees that one body is under way and the other still queued. Stop
    // returns after the running one has answered, so answers is read below without the mutex.
    worker.stop();
    EXPECT_EQ(answers, std::vector<std::string>{"running"}) << "the running body ends and answers; the queued one never runs";
    EXPECT_TRUE(running.expired() && queued.expired()) << "no resolver is kept past the stop";
    invoke_held("test_quick", "late", late);
    EXPECT_TRUE(late.expired()) << "after the stop a body is released unrun at once";
    EXPECT_EQ(answers.size(), 1u);
}

}  // namespace
}  // namespace kestrova::commands
