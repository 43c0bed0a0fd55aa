/*
 * Finds a command's row, takes its parameters and runs its body on the thread its mode calls for.
 * The preparing step comes first and either yields a ready body or the rejection text, so a body
 * never starts with parameters missing. Sync rows run in place or on the sync worker; the others
 * start as a runtime task, and blocking ones move on to the blocking pool. The callbacks of one
 * invocation share a single answer object, so a late failure report cannot answer twice.
 */
#include "commands/command_table.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace kestrova::commands {
namespace {

// The resolver behind a flag: whatever path ends a command (its body, a lost task, an
// exception after the answer), the front end hears exactly one answer.
class AnswerOnce {
public:
    explicit AnswerOnce(Resolver resolve) : resolve_(std::move(resolve)) {}

    void operator()(CommandAnswer answer) {
        // The exchange returns the previous value, so only the first caller sees false and goes
        // on, even when two threads race. If a body has answered and the failure callback fires
        // afterwards, that second call ends here.
        if (answered_.exchange(true)) return;
        if (resolve_) resolve_(std::move(answer));
    }

private:
    Resolver resolve_;
    std::atomic<bool> answered_{false};
};

using SharedAnswer = std::shared_ptr<AnswerOnce>;

CommandAnswer run_prepared(const CommandRow& row, const nlohmann::json& args, const InvokeContext& context) {
    auto prepared = row.prepare(row.name, args, context);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return (*prepared)();
}

void run_task(const CommandRow& row, const nlohmann::json& args, const InvokeContext& context,
              const SharedAnswer& answer) {
    if (row.mode == CommandMode::async) {
        (*answer)(run_prepared(row, args, context));
        return;
    }
    // Parameters are taken on the task, before the pool is involved, so bad arguments are rejected
    // without using a blocking thread.
    auto prepared = row.prepare(row.name, args, context);
    if (!prepared) {
        (*answer)(std::unexpected(std::move(prepared.error())));
        return;
    }
    const CommandRow* held = &row;
    context.state.tasks.spawn_blocking(
        [work = std::move(*prepared), answer] { (*answer)(work()); },
        [held, answer](std::string_view reason) {
            (*answer)(std::unexpected(held->blocking_failure ? held->blocking_failure(reason) : std::string(reason)));
        });
}

}  // namespace

const CommandRow* find_command(std::span<const CommandRow> table, std::string_view command) {
    for (const CommandRow& row : table) {
        if (row.name == command) return &row;
    }
    return nullptr;
}

std::string unknown_command_text(std::string_view command) {
    return fmt::format("command {} not found", command);
}

std::string lost_task_text(std::string_view command, std::string_view reason) {
    return fmt::format("unable to run command {}: {}", command, reason);
}

bool invoke_in(std::span<const CommandRow> table, std::string_view command, nlohmann::json args,
               const InvokeContext& context, Resolver resolve) {
    const CommandRow* row = find_command(table, command);
    if (!row) return false;
    // Shared because both the work and the failure callback hold it, and the atomic flag makes the
    // object itself uncopyable.
    auto answer = std::make_shared<AnswerOnce>(std::move(resolve));
    if (row->mode == CommandMode::sync) {
        if (context.sync_worker != nullptr && !row->on_main_loop) {
            context.sync_worker->submit(
                [row, args = std::move(args), context, answer] { (*answer)(run_prepared(*row, args, context)); },
                nullptr);
            return true;
        }
        (*answer)(run_prepared(*row, args, context));
        return true;
    }
    // Rows are static data and the context's targets outlive the runtime, so the task keeps
    // pointers to them and its own copy of the arguments.
    context.state.tasks.spawn(
        [row, args = std::move(args), context, answer] { run_task(*row, args, context, answer); },
        [row, answer](std::string_view reason) {
            (*answer)(std::unexpected(row->mode == CommandMode::async_blocking && row->blocking_failure
                                          ? row->blocking_failure(reason)
                                          : lost_task_text(row->name, reason)));
        });
    return true;
}

bool invoke(std::string_view command, nlohmann::json args, const InvokeContext& context, Resolver resolve) {
    const std::span<const CommandRow> table = command_rows();
    // The lookup comes before the moves, so args and resolve are still intact for the second
    // branch. A name in both tables runs the built-in row.
    if (find_command(table, command)) return invoke_in(table, command, std::move(args), context, std::move(resolve));
    return invoke_in(context.application_rows, command, std::move(args), context, std::move(resolve));
}

}  // namespace kestrova::commands
