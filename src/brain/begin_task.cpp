/*
 * Starts a task without waiting for it. begin_task rejects a blank instruction, turns the target
 * string into an ExecTarget, claims the single task slot under a fresh id, and spawns the runner
 * on the caller's executor. The slot is claimed only after routing, so an "auto" routing call runs
 * before any task is registered. An empty instruction never reaches routing.
 */
#include "brain/begin_task.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "brain/task_runner.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace yelt::brain {

namespace {

asio::awaitable<void> run_spawned_task(TaskContext context, std::shared_ptr<RunningTask> task,
                                       LoopParams params) {
    auto run = run_task(std::move(context), std::move(task), std::move(params));
    auto outcome = co_await std::move(run);
    (void)outcome;  // reported by the runner itself
}

asio::awaitable<ExecTarget> resolve_target(TaskContext context, std::string target,
                                           std::string instruction, AutoRouter route) {
    if (target == "desktop") co_return ExecTarget{TargetKind::Desktop, std::nullopt};
    if (target == "phone") co_return ExecTarget{TargetKind::Phone, std::nullopt};
    if (target == "auto") {
        // Without a router, a failed routing's answer: the phone.
        TargetKind kind = TargetKind::Phone;
        if (route) {
            auto routing = route(std::move(context), std::move(instruction));
            kind = co_await std::move(routing);
        }
        co_return ExecTarget{kind, std::nullopt};
    }
    // Any other string names a phone device: "abc" becomes a phone task on device abc, which the
    // loop then requires to be connected.
    co_return ExecTarget{TargetKind::Phone, std::move(target)};
}

}  // namespace

std::expected<std::shared_ptr<RunningTask>, std::string> ensure_no_running_task(
    TaskSlot& slot, std::string task_id) {
    auto fresh = std::make_shared<RunningTask>(std::move(task_id));
    // The old task is moved out under the lock but released after it, so dropping the last
    // reference never happens while the slot mutex is held.
    std::shared_ptr<RunningTask> replaced;  // released after the lock
    {
        std::lock_guard lock(slot.mutex);
        // A finished task may be replaced. An unfinished one makes this start fail, and the fresh
        // RunningTask is discarded.
        if (slot.task && !slot.task->finished.load())
            return std::unexpected(std::string(kTaskAlreadyRunning));
        replaced = std::exchange(slot.task, fresh);
    }
    return fresh;
}

asio::awaitable<std::expected<std::string, std::string>> begin_task(TaskContext context,
                                                                    TaskRequest request,
                                                                    AutoRouter route) {
    if (text::trim(request.instruction).empty())
        co_return std::unexpected(std::string(kInstructionEmpty));

    auto resolving = resolve_target(context, request.target, request.instruction, route);
    ExecTarget target = co_await std::move(resolving);

    std::string task_id = uuid::new_uuid_v4();
    auto taken = ensure_no_running_task(*context.current_task, task_id);
    if (!taken) co_return std::unexpected(std::move(taken).error());

    // A missing max_steps becomes 0, the loop's no-budget value.
    LoopParams params{task_id,           std::move(request.instruction),
                      std::move(target), request.max_steps.value_or(0),
                      request.autopilot, std::move(request.origin)};
    auto executor = co_await asio::this_coro::executor;
    auto runner = run_spawned_task(std::move(context), std::move(*taken), std::move(params));
    // The spawned coroutine owns the context, the task and the params, so the id is returned while
    // the task runs on.
    async::spawn(executor, "task " + task_id, std::move(runner));
    co_return task_id;
}

}  // namespace yelt::brain
