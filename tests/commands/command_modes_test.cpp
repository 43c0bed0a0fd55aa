// The three modes of the command table: where a body runs, when the invocation returns, and
// that every handled invocation is answered exactly once, also when its task can no longer run
// or its body throws.

#include "commands/command_table.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "commands/command_row.hpp"

namespace kestrova::commands {
namespace {

// A gate the test opens; bodies wait at it.
struct Gate {
    // Guards open and waiting, which task threads and the test thread both use.
    std::mutex mutex;
    // Serves both directions: bodies announce their arrival and the test announces the opening.
    // Because waiters with different conditions share it, each change wakes all of them; waking
    // one could pick a waiter whose condition is still false.
    std::condition_variable changed;
    // Never set back to false, so bodies that arrive after the release pass straight through.
    bool open = false;
    // Counts arrivals and is never lowered, so it is not the number of bodies held at the moment.
    int waiting = 0;

    // The arrival is counted before the wait begins. The wait gives up the mutex, which lets
    // further bodies arrive and the test look at the count.
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    // Returns false after 30 seconds, so a body that never arrives fails the test instead of
    // hanging it.
    bool wait_for_waiting(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiting >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// The rows' lambdas capture nothing, so they reach the running test's gate through this pointer.
// The fixture sets it, and it is null outside a ModeTest.
Gate* gate = nullptr;

struct Named {
    std::string name;
};
constexpr auto json_record(std::type_identity<Named>) {
    return json::record<Named>("Named", json::field("name", &Named::name));
}

// Turns the thread id into text so that a body can send it back inside its answer, where the test
// compares it with its own.
std::string thread_text() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

// Wraps the reason of a failed blocking task: "task failed: boom" becomes "unable to do the test
// work: task failed: boom". Rows without such a function get "unable to run command" and their
// name instead.
std::string blocking_failure(std::string_view reason) { return fmt::format("unable to do the test work: {}", reason); }

// The naming rows answer with the name and the thread they ran on, as in "s@" plus the id. The
// throwing bodies state their return type because it could not be deduced from a throw. The picker
// and window rows ask for things the fixture's context does not supply, so their tests expect an
// error, not true.
constexpr CommandRow TEST_ROWS[] = {
    row("test_sync", CommandMode::sync, [](const Named& a) { return a.name + "@" + thread_text(); }),
    row("test_async", CommandMode::async, [](const Named& a) { return a.name + "@" + thread_text(); }),
    blocking_row(
        "test_blocking", [](const Named& a) { return a.name + "@" + thread_text(); }, blocking_failure),
    row("test_gated", CommandMode::async,
        [](const NoArguments&) {
            // Occupies its task thread until the gate opens, which lets a test fill the runtime on
            // purpose.
            gate->pass();
            return std::string("passed");
        }),
    row("test_throwing", CommandMode::async,
        [](const NoArguments&) -> Result<std::string> { throw std::runtime_error("boom"); }),
    blocking_row(
        "test_blocking_throwing",
        [](const NoArguments&) -> Result<std::string> { throw std::runtime_error("boom"); }, blocking_failure),
    row("test_picker", CommandMode::async, [](const NoArguments&, desktop::FolderPicker&) { return true; }),
    row("test_window", CommandMode::sync, [](const NoArguments&, CallingWindow&) { return true; }),
};

class ModeTest : public testing::CommandTest {
protected:
    ModeTest() { gate = &the_gate; }
    // A test that stops at a failed assertion may leave bodies at the gate, and nobody else would
    // open it.
    ~ModeTest() override {
        the_gate.release();
        gate = nullptr;
    }

    // Invokes without waiting; every answer is recorded under the invocation's index.
    void start(std::size_t index, std::string_view command, nlohmann::json args = {{"name", "x"}}) {
        // The callback may run on a task thread or, when the runtime refuses, on the caller's own,
        // so it locks before recording. A caller must not hold this mutex while starting a
        // command.
        EXPECT_TRUE(invoke_in(TEST_ROWS, command, std::move(args), context(), [this, index](CommandAnswer answer) {
            std::lock_guard lock(mutex);
            answers.emplace_back(index, std::move(answer));
            changed.notify_all();
        }));
    }
    // Waits for at least count answers, so a surplus one has to be caught by a separate check of
    // the size.
    bool wait_for_answers(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() >= count; });
    }

    Gate the_gate;
    std::mutex mutex;
    std::condition_variable changed;
    // Kept in order of arrival, which need not be the order of the starts; the index tells which
    // invocation an answer belongs to.
    std::vector<std::pair<std::size_t, CommandAnswer>> answers;
};

TEST_F(ModeTest, SyncAnswersOnTheCallersThreadBeforeReturning) {
    bool answered = false;
    std::string where;
    // Capturing locals by reference works because a sync command has called back by the time
    // invoke_in returns. Nothing waits before the checks below, so a late answer would fail them.
    EXPECT_TRUE(invoke_in(TEST_ROWS, "test_sync", {{"name", "s"}}, context(), [&](CommandAnswer answer) {
        answered = true;
        where = answer.value().get<std::string>();
    }));
    EXPECT_TRUE(answered);
    EXPECT_EQ(where, "s@" + thread_text());
    EXPECT_EQ(call("test_window", nlohmann::json::object(), TEST_ROWS).error(), CALLING_WINDOW_UNAVAILABLE);
}

TEST_F(ModeTest, AsyncAndBlockingRunElsewhereAndReturnAtOnce) {
    for (const char* command : {"test_async", "test_blocking"}) {
        const auto invocation = call(command, {{"name", command}}, TEST_ROWS);
        ASSERT_TRUE(invocation.answer && *invocation.answer) << command << ": " << invocation.error();
        const std::string where = invocation.value().get<std::string>();
        EXPECT_TRUE(where.starts_with(std::string(command) + "@")) << where;
        // The same text with the caller's thread id must differ, which shows that the body ran on
        // another thread.
        EXPECT_NE(where, std::string(command) + "@" + thread_text());
    }
    // The task takes the parameters: a bad argument is rejected by it, with the same text.
    EXPECT_EQ(call("test_blocking", {{"name", 1}}, TEST_ROWS).error(),
              "invalid args `name` for command `test_blocking`: invalid type: integer `1`, expected a string at line 1 "
              "column 1");
    EXPECT_EQ(call("test_picker", nlohmann::json::object(), TEST_ROWS).error(), FOLDER_PICKER_UNAVAILABLE);

    // The invocation returns while its body still waits.
    start(0, "test_gated", nlohmann::json::object());
    // Without this wait, an empty list of answers could merely mean that the body had not started
    // yet.
    ASSERT_TRUE(the_gate.wait_for_waiting(1));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(answers.empty());
    }
    the_gate.release();
    ASSERT_TRUE(wait_for_answers(1));
    EXPECT_EQ(answers[0].second.value(), "passed");
}

TEST_F(ModeTest, ManyConcurrentInvocationsAreEachAnsweredOnce) {
    constexpr std::size_t COUNT = 60;
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < COUNT; ++i) {
        callers.emplace_back([this, i] {
            // The remainder picks the command: 0 runs async, 1 blocking, 2 throwing, so 20
            // invocations go to each. The throwing row takes no arguments and ignores the name.
            start(i, i % 3 == 0 ? "test_async" : i % 3 == 1 ? "test_blocking" : "test_throwing",
                  {{"name", std::to_string(i)}});
        });
    }
    for (auto& caller : callers) caller.join();
    ASSERT_TRUE(wait_for_answers(COUNT));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a stray second answer
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), COUNT);
    std::vector<int> seen(COUNT, 0);
    for (const auto& [index, answer] : answers) {
        ++seen[index];
        if (index % 3 == 2) {
            EXPECT_EQ(answer.error(), "unable to run command test_throwing: task failed: boom");
        } else {
            // The "@" is part of the comparison, so the answer for 1 cannot be mistaken for that
            // of 11.
            EXPECT_TRUE(answer && answer->get<std::string>().starts_with(std::to_string(index) + "@")) << index;
        }
    }
    // The total alone is not enough: one answer lost and another doubled would still make 60.
    for (std::size_t i = 0; i < COUNT; ++i) EXPECT_EQ(seen[i], 1) << i;
    EXPECT_EQ(call("test_blocking_throwing", nlohmann::json::object(), TEST_ROWS).error(),
              "unable to do the test work: task failed: boom");
}

TEST_F(ModeTest, StoppingTheRuntimeAnswersQueuedAndLaterTasksWithACancel) {
    // Every task thread waits at the gate; the next task stays queued.
    for (std::size_t i = 0; i < TASK_RUNTIME_THREADS; ++i) start(i, "test_gated", nlohmann::json::object());
    // Until every task thread is held, the next two commands could still find a free one and run.
    ASSERT_TRUE(the_gate.wait_for_waiting(static_cast<int>(TASK_RUNTIME_THREADS)));
    start(100, "test_blocking");
    start(101, "test_async");

    // The stop gets a thread of its own because the running bodies end only once this thread opens
    // the gate. Stopping here directly could wait for them forever.
    std::thread stopper([this] { state->tasks.stop(); });
    ASSERT_TRUE(wait_for_answers(2));  // the queued ones, before the running ones end
    the_gate.release();
    stopper.join();
    ASSERT_TRUE(wait_for_answers(TASK_RUNTIME_THREADS + 2));

    // After the stop the runtime refuses at once, still with one answer each.
    start(200, "test_async");
    start(201, "test_blocking");
    // Locked only after both starts: a refusal calls back during the start and takes this same
    // mutex, so holding it earlier would deadlock.
    std::lock_guard lock(mutex);
    // The gated bodies, two cancelled in the queue and two refused after the stop.
    ASSERT_EQ(answers.size(), TASK_RUNTIME_THREADS + 4);
    EXPECT_EQ(answers[0].first, 100u);
    EXPECT_EQ(answers[0].second.error(), "unable to do the test work: task was cancelled");
    EXPECT_EQ(answers[1].first, 101u);
    EXPECT_EQ(answers[1].second.error(), "unable to run command test_async: task was cancelled");
    // The gated bodies may finish in any order, so only their values are checked, not their
    // indexes.
    for (std::size_t i = 2; i < TASK_RUNTIME_THREADS + 2; ++i) EXPECT_EQ(answers[i].second.value(), "passed");
    EXPECT_EQ(answers[TASK_RUNTIME_THREADS + 2].second.error(), "unable to run command test_async: task was cancelled");
    EXPECT_EQ(answers[TASK_RUNTIME_THREADS + 3].second.error(), "unable to do the test work: task was cancelled");
}

TEST_F(ModeTest, ApplicationRowsAreFoundAfterTheTablesOwn) {
    bool answered = false;
    commands::InvokeContext with_rows = context();
    // The rows are handed over per invocation, through the context, and are not registered
    // anywhere. That is why the same name is unknown again in the last check, which uses a plain
    // context.
    with_rows.application_rows = TEST_ROWS;
    EXPECT_TRUE(invoke("test_sync", {{"name", "app"}}, with_rows, [&](CommandAnswer answer) {
        // Records success and not just a call, so an error answer would fail the test as well.
        answered = answer.has_value();
    }));
    EXPECT_TRUE(answered);
    EXPECT_FALSE(invoke("test_sync", {{"name", "app"}}, context(), [](CommandAnswer) {}));
}

}  // namespace
}  // namespace kestrova::commands
