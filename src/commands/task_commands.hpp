#pragma once
// The commands with which the page runs tasks: start one, cancel the running one, and answer the
// confirmation it asked for. Progress and results reach the page through the task's events.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "brain/begin_task.hpp"
#include "brain/task_context.hpp"
#include "common/awaitable.hpp"
#include "common/json_value.hpp"
#include "platform/command_call.hpp"
#include "platform/ui_dispatcher.hpp"

namespace yelt::commands {

// The task agent's shared handles, taken from the application state.
[[nodiscard]] brain::TaskContext task_context(const app::AppState& state,
                                              std::shared_ptr<platform::UiDispatcher> ui);

// The new task's id, or begin_task's error text. The autopilot flag comes from the settings.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> start_task(
    brain::TaskContext context, std::string instruction, std::string target,
    std::optional<std::uint32_t> max_steps, brain::AutoRouter route);

// True when a running task was signalled.
[[nodiscard]] bool cancel_task(brain::TaskSlot& slot);

// The number of the question answered (the task's first is 1). Errors: "no running task with id
// {}", "no confirmation is pending for this task", "task is no longer waiting for confirmation".
[[nodiscard]] std::expected<std::uint64_t, std::string> respond_confirm(brain::TaskSlot& slot,
                                                                        std::string_view task_id,
                                                                        bool approved);

// Whether `name` is "start_task", "cancel_task" or "respond_confirm".
[[nodiscard]] bool is_task_command(std::string_view name);

// Called with the task's id and the question's number once "respond_confirm" has handed the
// user's answer to the task.
using ConfirmAnswered = std::function<void(std::string_view task_id, std::uint64_t request)>;

// One call of those commands, its arguments read strictly.
[[nodiscard]] asio::awaitable<platform::CommandResult> run_task_command(
    std::shared_ptr<app::AppState> state, std::shared_ptr<platform::UiDispatcher> ui,
    ConfirmAnswered answered, std::string name, json::Value args);

}  // namespace yelt::commands
