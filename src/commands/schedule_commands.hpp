#pragma once
// The commands with which the page turns a request into a schedule draft, creates a schedule,
// lists the schedules and cancels one. Creating and cancelling tell every viewer the new list.

#include <memory>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "common/awaitable.hpp"
#include "common/json_value.hpp"
#include "platform/command_call.hpp"
#include "platform/ui_dispatcher.hpp"

namespace yelt::commands {

// Whether `name` is "parse_schedule", "create_schedule", "list_schedules" or "cancel_schedule".
[[nodiscard]] bool is_schedule_command(std::string_view name);

// One call of those commands, its arguments read strictly.
[[nodiscard]] asio::awaitable<platform::CommandResult> run_schedule_command(
    std::shared_ptr<app::AppState> state, std::shared_ptr<platform::UiDispatcher> ui,
    std::string name, json::Value args);

}  // namespace yelt::commands
