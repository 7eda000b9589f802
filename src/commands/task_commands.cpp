/*
 * Turns the page's three task commands into calls on the task agent. run_task_command picks the
 * command by its name and reads its arguments strictly. It then hands them to cancel_task,
 * respond_confirm or start_task. start_task builds a TaskRequest from those arguments and the
 * stored autopilot setting, then awaits brain::begin_task, whose result is the new task's id. All
 * three act on the state's current_task slot. respond_confirm holds that slot's mutex while it
 * takes the pending question, so an answer never reaches a task that has replaced the one named.
 */
#include "commands/task_commands.hpp"

#include <fmt/format.h>

#include <utility>

#include "brain/task_routing.hpp"
#include "commands/command_args.hpp"
#include "commands/command_names.hpp"
#include "common/json_writer.hpp"
#include "store/settings_store.hpp"

namespace yelt::commands {

brain::TaskContext task_context(const app::AppState& state,
                                std::shared_ptr<platform::UiDispatcher> ui) {
    return brain::TaskContext{std::move(ui),      state.store,   state.link,
                              state.current_task, state.history, state.desktop};
}

asio::awaitable<std::expected<std::string, std::string>> start_task(
    brain::TaskContext context, std::string instruction, std::string target,
    std::optional<std::uint32_t> max_steps, brain::AutoRouter route) {
    bool autopilot = false;
    // With no settings store the task runs with autopilot off; the store is locked only to read
    // the flag.
    if (context.store) autopilot = store::lock_store(*context.store)->provider.autopilot;
    brain::TaskRequest request{std::move(instruction), std::move(target), max_steps, autopilot,
                               std::nullopt};
    // The begin_task call is made first and then awaited; its id or error text is passed on
    // unchanged.
    auto begin = brain::begin_task(std::move(context), std::move(request), std::move(route));
    co_return co_await std::move(begin);
}

bool cancel_task(brain::TaskSlot& slot) {
    return brain::cancel_running_task(slot);
}

std::expected<std::uint64_t, std::string> respond_confirm(brain::TaskSlot& slot,
                                                          std::string_view task_id, bool approved) {
    // The slot stays locked until the answer is fixed, so the task cannot be replaced meanwhile.
    std::lock_guard lock(slot.mutex);
    // A slot with no task, or with a task under another id, is refused before anything is taken
    // from it.
    if (!slot.task || slot.task->id != task_id)
        return std::unexpected(fmt::format("no running task with id {}", task_id));
    // The question is taken out of the task before the answer is sent, and it is not put back when
    // the send fails.
    auto request = slot.task->pending_confirm.take();
    if (!request) return std::unexpected(std::string("no confirmation is pending for this task"));
    // send returns false when the answer cannot be delivered to the task.
    if (!request->sender.send(approved))
        return std::unexpected(std::string("task is no longer waiting for confirmation"));
    // This number is what run_task_command passes to the ConfirmAnswered callback.
    return request->number;
}

bool is_task_command(std::string_view name) {
    return name == kStartTask || name == kCancelTask || name == kRespondConfirm;
}

asio::awaitable<platform::CommandResult> run_task_command(
    std::shared_ptr<app::AppState> state, std::shared_ptr<platform::UiDispatcher> ui,
    ConfirmAnswered answered, std::string name, json::Value args) {
    if (name == kCancelTask) {
        // The reply is the JSON literal true or false.
        co_return std::string(cancel_task(*state->current_task) ? "true" : "false");
    }
    if (name == kRespondConfirm) {
        // Each failed argument read becomes the command's failure text. taskId is read before
        // approved, so a call that lacks both reports only taskId.
        auto task_id = required_arg<std::string>(name, args, "taskId");
        if (!task_id) co_return std::unexpected(std::move(task_id).error());
        auto approved = required_arg<bool>(name, args, "approved");
        if (!approved) co_return std::unexpected(std::move(approved).error());
        auto sent = respond_confirm(*state->current_task, *task_id, *approved);
        if (!sent) co_return std::unexpected(std::move(sent).error());
        // The callback runs only after the answer was delivered, and an empty callback is skipped.
        if (answered) answered(*task_id, *sent);
        co_return std::string("null");
    }
    // Any name other than the two above is run as start_task.
    auto instruction = required_arg<std::string>(name, args, "instruction");
    if (!instruction) co_return std::unexpected(std::move(instruction).error());
    auto target = required_arg<std::string>(name, args, "target");
    if (!target) co_return std::unexpected(std::move(target).error());
    // optional_arg yields an expected optional: its error fails the command, and otherwise its
    // value, possibly empty, goes to start_task as max_steps.
    auto max_steps = optional_arg<std::uint32_t>(name, args, "maxSteps");
    if (!max_steps) co_return std::unexpected(std::move(max_steps).error());
    auto started = start_task(task_context(*state, std::move(ui)), std::move(*instruction),
                              std::move(*target), *max_steps, brain::model_auto_router());
    auto task_id = co_await std::move(started);
    if (!task_id) co_return std::unexpected(std::move(task_id).error());
    // The id is answered as a JSON string value.
    co_return json::to_string(json::Value(*task_id));
}

}  // namespace yelt::commands
