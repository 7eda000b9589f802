/*
 * Runs the four schedule commands by name. parse_schedule passes the instruction and the page's
 * "now" text to the schedule extractor and returns its draft as JSON. create_schedule checks the
 * "schedule" argument against the new-schedule schema, adds it and broadcasts. cancel_schedule
 * removes a schedule by id and broadcasts. Any other name falls through to the list. A missing
 * required argument returns the argument reader's error before any store or model work starts.
 */
#include "commands/schedule_commands.hpp"

#include <optional>
#include <utility>

#include "brain/schedule_extraction.hpp"
#include "commands/command_args.hpp"
#include "commands/command_names.hpp"
#include "commands/task_commands.hpp"
#include "scheduler/schedule_broadcast.hpp"
#include "scheduler/schedule_ops.hpp"
#include "store/settings_store.hpp"

namespace yelt::commands {

namespace {

asio::awaitable<platform::CommandResult> parse_schedule(std::shared_ptr<app::AppState> state,
                                                        std::shared_ptr<platform::UiDispatcher> ui,
                                                        std::string name, json::Value args) {
    // Both arguments are read before extraction starts, and the first missing one ends the call
    // with its error.
    auto instruction = required_arg<std::string>(name, args, "instruction");
    if (!instruction) co_return std::unexpected(std::move(instruction).error());
    auto now = required_arg<std::string>(name, args, "now");
    if (!now) co_return std::unexpected(std::move(now).error());
    // The UI dispatcher is moved into the task context and is not used again in this function.
    auto extract = brain::extract_schedule(task_context(*state, std::move(ui)),
                                           std::move(*instruction), std::move(*now));
    // The extraction has no error path here: whatever draft comes back is serialised as the reply.
    brain::ScheduleDraft draft = co_await std::move(extract);
    co_return brain::schedule_draft_to_json(draft);
}

asio::awaitable<platform::CommandResult> create_schedule(std::shared_ptr<app::AppState> state,
                                                         std::shared_ptr<platform::UiDispatcher> ui,
                                                         std::string name, json::Value args) {
    auto schedule = required_arg<json::Value>(name, args, "schedule");
    if (!schedule) co_return std::unexpected(std::move(schedule).error());
    auto request = store::new_schedule_schema().from_value(*schedule);
    // The schema's error text is wrapped with the command and argument names.
    if (!request) co_return std::unexpected(invalid_arg_error(name, "schedule", request.error()));
    // Schedules made on this PC's page run on behalf of no phone.
    auto add = scheduler::add_schedule(state->store, std::move(*request), std::nullopt);
    auto added = co_await std::move(add);
    if (!added) co_return std::unexpected(std::move(added).error());
    // Runs only after the add succeeded, so a failed add tells no viewer anything.
    scheduler::broadcast_schedules(ui, *state->store, *state->link);
    std::string reply;
    // The reply is the record add_schedule returned, not the request as sent.
    store::scheduled_task_to_json(*added, reply);
    co_return reply;
}

asio::awaitable<platform::CommandResult> cancel_schedule(std::shared_ptr<app::AppState> state,
                                                         std::shared_ptr<platform::UiDispatcher> ui,
                                                         std::string name, json::Value args) {
    auto id = required_arg<std::string>(name, args, "id");
    if (!id) co_return std::unexpected(std::move(id).error());
    auto remove = scheduler::remove_schedule(state->store, std::move(*id));
    auto removed = co_await std::move(remove);
    if (!removed) co_return std::unexpected(std::move(removed).error());
    // Also when nothing was removed: every viewer gets the list as it stands.
    scheduler::broadcast_schedules(ui, *state->store, *state->link);
    // The removal's boolean result is returned as the bare JSON literal true or false.
    co_return std::string(*removed ? "true" : "false");
}

}  // namespace

bool is_schedule_command(std::string_view name) {
    return name == kParseSchedule || name == kCreateSchedule || name == kListSchedules ||
           name == kCancelSchedule;
}

asio::awaitable<platform::CommandResult> run_schedule_command(
    std::shared_ptr<app::AppState> state, std::shared_ptr<platform::UiDispatcher> ui,
    std::string name, json::Value args) {
    if (name == kParseSchedule)
        co_return co_await parse_schedule(std::move(state), std::move(ui), std::move(name),
                                          std::move(args));
    if (name == kCreateSchedule)
        co_return co_await create_schedule(std::move(state), std::move(ui), std::move(name),
                                           std::move(args));
    if (name == kCancelSchedule)
        co_return co_await cancel_schedule(std::move(state), std::move(ui), std::move(name),
                                           std::move(args));
    // Reached for "list_schedules" and also for any other name not matched above. It reads the
    // list synchronously, without run_blocking.
    co_return scheduler::schedules_to_json(store::list_scheduled(*state->store));
}

}  // namespace yelt::commands
