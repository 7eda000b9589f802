#pragma once
// Every task enters here: the request is checked, its target worked out, the single-task slot
// taken and the runner started on its own; the caller gets the task id at once.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brain/exec_target.hpp"
#include "brain/running_task.hpp"
#include "brain/task_context.hpp"
#include "brain/task_request.hpp"
#include "common/awaitable.hpp"

namespace yelt::brain {

inline constexpr std::string_view kInstructionEmpty = "instruction is empty";
// The scheduler recognises it by "already running".
inline constexpr std::string_view kTaskAlreadyRunning =
    "a task is already running \u2014 cancel it first";

// Decides where an "auto" task runs (the model's routing): desktop or phone, never an error.
using AutoRouter = std::function<asio::awaitable<TargetKind>(TaskContext, std::string)>;

// Takes the slot for `task_id` unless it holds a task that has not finished: the check and the
// installation happen under one holding of the lock, so of two racing starts exactly one wins.
[[nodiscard]] std::expected<std::shared_ptr<RunningTask>, std::string> ensure_no_running_task(
    TaskSlot& slot, std::string task_id);

// The new task's id, or "instruction is empty" / "a task is already running — cancel it first".
// Returns once the runner is spawned on the caller's executor; never waits for the task.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> begin_task(
    TaskContext context, TaskRequest request, AutoRouter route);

}  // namespace yelt::brain
