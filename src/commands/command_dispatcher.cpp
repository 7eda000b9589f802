/*
 * Dispatches the page's command calls. invoke_handler accepts only known command names and spawns
 * run_command on the executor. run_command awaits run_body, turns a thrown std::exception into an
 * error text and replies with the result. run_body looks up the application state for commands
 * that need it, refuses a repeated argument key, then picks the command by name. Window and URL
 * commands run on the blocking pool, settings commands run here, and the rest go to the task,
 * pairing, device, history and schedule modules. Success results are JSON text; failures are plain
 * error text.
 */
#include "commands/command_dispatcher.hpp"

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include "commands/command_args.hpp"
#include "commands/command_names.hpp"
#include "commands/device_commands.hpp"
#include "commands/history_commands.hpp"
#include "commands/pairing_commands.hpp"
#include "commands/pairing_qr_commands.hpp"
#include "commands/resolve_task_target.hpp"
#include "commands/schedule_commands.hpp"
#include "commands/secret_args.hpp"
#include "commands/settings_commands.hpp"
#include "commands/task_commands.hpp"
#include "commands/update_commands.hpp"
#include "common/json_errors.hpp"
#include "common/json_writer.hpp"
#include "common/run_blocking.hpp"
#include "common/spawn.hpp"

namespace yelt::commands {

namespace {

using platform::CommandResult;

CommandResult ok_null() {
    // Success results are JSON text, so an empty result is the literal null.
    return std::string("null");
}

CommandResult ok_text(std::string_view text) {
    // The text is encoded as a JSON string, quoted and escaped.
    return json::to_string(json::Value(text));
}

CommandResult failed(std::string text) {
    return std::unexpected(std::move(text));
}

// A window operation blocks until the UI thread has done it: keep it off the runtime's threads.
asio::awaitable<CommandResult> run_set_window_tint(std::shared_ptr<const CommandContext> context,
                                                   std::uint8_t alpha) {
    auto window = context->window;
    auto job = [window, alpha]() -> CommandResult {
        // On success, the material text returned by set_window_tint becomes the result, as a JSON
        // string.
        auto material = set_window_tint(*window, alpha);
        if (!material) return failed(std::move(material).error());
        return ok_text(*material);
    };
    co_return co_await async::run_blocking(std::move(job));
}

asio::awaitable<CommandResult> run_close_window(std::shared_ptr<const CommandContext> context) {
    auto window = context->window;
    auto job = [window]() -> CommandResult {
        auto closed = close_window(*window);
        if (!closed) return failed(std::move(closed).error());
        return ok_null();
    };
    co_return co_await async::run_blocking(std::move(job));
}

asio::awaitable<CommandResult> run_open_external(std::shared_ptr<const CommandContext> context,
                                                 std::string url) {
    // The context is captured by its shared pointer, so open_url is reached through it inside the
    // blocking job.
    auto job = [context, url = std::move(url)]() -> CommandResult {
        auto opened = open_external(context->open_url, url);
        if (!opened) return failed(std::move(opened).error());
        return ok_null();
    };
    co_return co_await async::run_blocking(std::move(job));
}

// Bubble mode also needs the application state, captured into the job by its shared pointer.
asio::awaitable<CommandResult> run_set_bubble_mode(std::shared_ptr<const CommandContext> context,
                                                   std::shared_ptr<app::AppState> state, bool on) {
    auto window = context->window;
    auto job = [window, state, on]() -> CommandResult {
        auto done = set_bubble_mode(*window, *state, on);
        if (!done) return failed(std::move(done).error());
        return ok_null();
    };
    co_return co_await async::run_blocking(std::move(job));
}

asio::awaitable<CommandResult> run_resolve_task_target(
    std::shared_ptr<const CommandContext> context, std::shared_ptr<app::AppState> state,
    std::string instruction) {
    // The task handles are built from the state and the page's dispatcher, and whatever target
    // resolution returns is sent as JSON.
    auto handles = task_context(*state, context->ui);
    auto target = co_await resolve_task_target(std::move(handles), std::move(instruction));
    co_return task_target_to_json(target);
}

asio::awaitable<CommandResult> run_get_settings(std::shared_ptr<app::AppState> state) {
    auto view = co_await get_settings(state->store);
    // The view is serialised by its own schema.
    co_return ui_settings_view_schema().to_string(view);
}

asio::awaitable<CommandResult> run_set_settings(std::shared_ptr<app::AppState> state,
                                                UiSettingsInput input,
                                                std::optional<crypto::SecretText> key) {
    // set_settings's error text reaches the page unchanged.
    auto saved = co_await set_settings(state->store, std::move(input), std::move(key));
    if (!saved) co_return failed(std::move(saved).error());
    co_return ok_null();
}

asio::awaitable<CommandResult> run_test_provider(std::shared_ptr<app::AppState> state) {
    auto answer = co_await test_provider(state->store);
    if (!answer) co_return failed(std::move(answer).error());
    co_return ok_text(*answer);
}

asio::awaitable<CommandResult> run_body(std::shared_ptr<const CommandContext> context,
                                        std::string name, json::Value args,
                                        std::optional<platform::RepeatedArgKey> repeated) {
    std::shared_ptr<app::AppState> state;
    // Those that need the state fail before reading any argument while start-up has not
    // registered it.
    if (command_needs_state(name)) {
        // The state is looked up on every call, so a call that arrives after start-up has
        // registered it succeeds.
        state = context->states->find<app::AppState>();
        if (!state) co_return failed(state_unavailable_error(name));
    }
    // Arguments are records read strictly: a key given twice makes its argument invalid.
    if (repeated)
        co_return failed(
            invalid_arg_error(name, repeated->argument, json::duplicate_field(repeated->key)));
    if (name == kSetWindowTint) {
        // It is read as uint8_t, so an alpha outside 0 to 255, or a value of another JSON type, is
        // refused with invalid_arg_error.
        auto alpha = required_arg<std::uint8_t>(name, args, "alpha");
        if (!alpha) co_return failed(std::move(alpha).error());
        co_return co_await run_set_window_tint(context, *alpha);
    }
    if (name == kOpenExternal) {
        auto url = required_arg<std::string>(name, args, "url");
        if (!url) co_return failed(std::move(url).error());
        co_return co_await run_open_external(context, std::move(*url));
    }
    // Closing the window reads no arguments; anything in args is ignored.
    if (name == kCloseWindow) co_return co_await run_close_window(context);
    if (name == kSetBubbleMode) {
        auto on = required_arg<bool>(name, args, "on");
        if (!on) co_return failed(std::move(on).error());
        co_return co_await run_set_bubble_mode(context, state, *on);
    }
    if (name == kResolveTaskTarget) {
        auto instruction = required_arg<std::string>(name, args, "instruction");
        if (!instruction) co_return failed(std::move(instruction).error());
        co_return co_await run_resolve_task_target(context, state, std::move(*instruction));
    }
    if (name == kGetSettings) co_return co_await run_get_settings(state);
    if (name == kSetSettings) {
        // The API key leaves the arguments before anything copies them.
        std::optional<crypto::SecretText> key;
        if (json::Object* members = args.as_object()) {
            auto found = members->find("settings");
            if (found != members->end()) key = take_settings_api_key(found->second);
        }
        auto settings = required_arg<json::Value>(name, args, "settings");
        if (!settings) co_return failed(std::move(settings).error());
        // The settings object, now without its key, is read by the input schema, and its error is
        // reported under the key "settings".
        auto input = ui_settings_input_schema().from_value(*settings);
        if (!input) co_return failed(invalid_arg_error(name, "settings", input.error()));
        co_return co_await run_set_settings(state, std::move(*input), std::move(key));
    }
    if (name == kTestProvider) co_return co_await run_test_provider(state);
    if (name == kCheckForUpdate) {
        auto force = required_arg<bool>(name, args, "force");
        if (!force) co_return failed(std::move(force).error());
        // The check uses the stored settings, the force flag and the update handle from the
        // context.
        co_return co_await check_for_update(state->store, *force, context->update);
    }
    // The command families are asked in this order, and the first that claims the name handles it.
    if (is_task_command(name))
        co_return co_await run_task_command(state, context->ui, context->confirmation_answered,
                                            std::move(name), std::move(args));
    if (is_pairing_command(name))
        co_return co_await run_pairing_command(state, std::move(name), std::move(args));
    if (is_pairing_qr_command(name))
        co_return co_await run_pairing_qr_command(state, std::move(name));
    if (is_device_command(name))
        co_return co_await run_device_command(state, std::move(name), std::move(args));
    if (is_history_command(name))
        co_return co_await run_history_command(state, std::move(name), std::move(args));
    if (is_schedule_command(name))
        co_return co_await run_schedule_command(state, context->ui, std::move(name),
                                                std::move(args));
    // Reached by a name that is_command_name accepts but no branch here handles.
    co_return failed(not_available_error(name));
}

// The task of one call. Command arguments may hold secrets: they are never logged.
asio::awaitable<void> run_command(std::shared_ptr<const CommandContext> context,
                                  platform::CommandCall call) {
    // Replaced on both paths below: by run_body's result or by the exception's text.
    CommandResult result = failed("command failed");
    try {
        result = co_await run_body(context, call.name, std::move(call.args),
                                   std::move(call.repeated_key));
    } catch (const std::exception& e) {
        // Only the command name and the exception's message go into the text, never the arguments.
        result = failed(fmt::format("command `{}` failed: {}", call.name, e.what()));
    }
    // The reply is sent once the body has produced a result or its std::exception was caught.
    call.reply(std::move(result));
}

}  // namespace

// These four run without the application state; every other command name needs it.
bool command_needs_state(std::string_view name) {
    return name != kSetWindowTint && name != kOpenExternal && name != kCloseWindow &&
           name != kGetDownloadQr;
}

std::string not_available_error(std::string_view command) {
    return fmt::format("command `{}` is not available yet in this build", command);
}

std::string state_unavailable_error(std::string_view command) {
    return fmt::format(
        "state not managed for field `state` on command `{}`: start-up has not finished", command);
}

// The context is held once behind a shared const pointer, shared by every spawned command and
// every copy of the dispatcher.
CommandDispatcher::CommandDispatcher(CommandContext context)
    : context_(std::make_shared<const CommandContext>(std::move(context))) {}

bool CommandDispatcher::invoke_handler(platform::CommandCall& call) {
    // An unknown name returns false and leaves the call untouched for the caller.
    if (!is_command_name(call.name)) return false;
    // The task name is built before call is moved into run_command, while call.name is still
    // valid.
    std::string task_name = "command " + call.name;
    async::spawn(context_->executor, std::move(task_name), run_command(context_, std::move(call)));
    return true;
}

platform::InvokeHandler CommandDispatcher::handler() {
    // The handler owns a copy of the dispatcher, whose context pointer is shared with the
    // original.
    return
        [self = *this](platform::CommandCall& call) mutable { return self.invoke_handler(call); };
}

}  // namespace yelt::commands
