#pragma once
// The command dispatcher: takes every call of one of the program's commands from the page's bridge
// and runs it as its own task on the runtime; answers each call exactly once.

#include <functional>
#include <memory>
#include <string_view>

#include "commands/window_commands.hpp"
#include "common/awaitable.hpp"
#include "platform/command_call.hpp"
#include "platform/state_registry.hpp"
#include "platform/ui_dispatcher.hpp"
#include "platform/window_host.hpp"
#include "update/update_check.hpp"

namespace yelt::commands {

// What the shell supplies besides the JSON arguments.
struct CommandContext {
    async::Executor executor;                         // the runtime that runs every command
    std::shared_ptr<platform::WindowHost> window;     // the calling (only) window
    std::shared_ptr<platform::UiDispatcher> ui;       // the application handle
    std::shared_ptr<platform::StateRegistry> states;  // where AppState is found once set up
    UrlOpener open_url;
    // Told the task's id and the question's number each time the user's answer to a confirmation
    // has been handed to the task.
    std::function<void(std::string_view task_id, std::uint64_t request)> confirmation_answered;
    // Where "check_for_update" looks and what it trusts.
    update::UpdateCheckOptions update = update::built_in_check_options();
};

// The answer of a command whose subsystem is not part of this build yet.
[[nodiscard]] std::string not_available_error(std::string_view command);
// The answer of a command that needs the application state before start-up registered it.
[[nodiscard]] std::string state_unavailable_error(std::string_view command);

// Whether the command reaches the application state; those that do not touch only the window or
// the desktop and may run before start-up has registered it.
[[nodiscard]] bool command_needs_state(std::string_view name);

class CommandDispatcher {
  public:
    explicit CommandDispatcher(CommandContext context);

    // True when the name is one of the commands: the call is moved into a new task and answered
    // from there. False otherwise, with the call untouched and nothing started. Never blocks.
    bool invoke_handler(platform::CommandCall& call);

    // The shell's handler form of invoke_handler.
    [[nodiscard]] platform::InvokeHandler handler();

  private:
    std::shared_ptr<const CommandContext> context_;
};

}  // namespace yelt::commands
