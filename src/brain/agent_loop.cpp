/*
 * Runs one task's step loop as a coroutine. It builds the model provider from the stored settings
 * and resolves which phone, or this desktop, is acted on. Then it repeats observe, ask, parse,
 * guard, execute and report until the model ends the task or an error does. A step's observation
 * comes either from the previous action's result or from a fresh read of the target. The model
 * sees it together with the history of earlier steps. Cancellation is checked at the head of each
 * step and raced against every model call, parse and artifact delivery, and every failure becomes
 * the error string returned to the runner.
 */
#include "brain/agent_loop.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>
#include <vector>

#include "brain/confirmation.hpp"
#include "brain/deliver_artifact.hpp"
#include "brain/emit_step.hpp"
#include "brain/execute_on_target.hpp"
#include "brain/loop_guard.hpp"
#include "brain/observation_text.hpp"
#include "brain/phone_request.hpp"
#include "brain/prompt_texts.hpp"
#include "brain/reply_parser.hpp"
#include "brain/safety_gate.hpp"
#include "brain/step_record.hpp"
#include "common/json_writer.hpp"
#include "common/limited_wait.hpp"
#include "common/log.hpp"
#include "common/run_blocking.hpp"
#include "desktop_io/observation_reader.hpp"
#include "link/link_state.hpp"
#include "link/wire_frame.hpp"
#include "providers/make_provider.hpp"
#include "store/settings_store.hpp"

namespace yelt::brain {

namespace {

using desktop_io::Action;
using desktop_io::Observation;

// Formatted at runtime with the last parse error, and reached only when both attempts of a step
// fail to parse.
constexpr std::string_view kModelFailedTwice =
    "model_error: model failed to produce a valid action twice \u2014 {}";

// What every step event of one step carries besides its phase and result.
struct StepView {
    std::string task_id;
    std::uint32_t step = 0;
    std::uint32_t max_steps = 0;
    std::optional<std::string> thought;
    json::Value action_value;
    Action action;
    std::optional<std::string> screenshot_b64;
    std::string foreground;

    [[nodiscard]] StepEvent event(std::string_view phase, std::optional<bool> ok,
                                  std::optional<std::string> error,
                                  std::optional<std::string> gate) const {
        // Copies the shared fields into each record, so one view can yield several events for the
        // same step: waiting, denied or acted.
        return new_step_record(task_id, step, max_steps, phase, thought, action_value, action,
                               screenshot_b64, foreground, ok, std::move(error), std::move(gate));
    }
};

// The key stays in its wiping buffer on the way to the provider.
asio::awaitable<store::ProviderSnapshot> read_provider_settings(
    std::shared_ptr<store::SettingsStore> store) {
    // Without a store, the provider defaults are used and the snapshot's remaining fields are
    // value-initialized.
    if (!store) co_return store::ProviderSnapshot{ProviderSettings::defaults(), {}};
    // Resolving the API key may wait on the credential store.
    auto job = [store]() { return store::provider_snapshot(*store); };
    // The lambda holds its own copy of the shared_ptr, so the store stays alive while the job runs
    // on the blocking pool.
    co_return co_await async::run_blocking(std::move(job));
}

// The phone acted on, or the text that ends the task before its first step.
std::expected<std::optional<std::string>, std::string> resolve_device(const TaskContext& context,
                                                                      const LoopParams& params) {
    // A desktop task needs the desktop handle but acts on no phone, so it resolves to an empty
    // optional.
    if (params.target.kind == TargetKind::Desktop) {
        if (!context.desktop) return std::unexpected(std::string(kDesktopUnavailable));
        return std::optional<std::string>();
    }
    // Only a phone whose session has proven its key counts: one that has not could answer none of
    // the task's requests.
    if (params.target.device_id) {
        // A named target device wins over the origin. Both must be connected now, but each case
        // has its own error text.
        if (!context.link || !context.link->connected_device(*params.target.device_id))
            return std::unexpected(std::string(kDeviceNotConnected));
        return params.target.device_id;
    }
    if (params.origin) {
        if (!context.link || !context.link->connected_device(*params.origin))
            return std::unexpected(std::string(kNoPhoneConnected));
        return params.origin;
    }
    // Last resort: whichever connected phone first_connected_device returns. A phone task
    // therefore always resolves to an engaged device or fails here.
    auto any = context.link ? context.link->first_connected_device() : std::nullopt;
    if (!any) return std::unexpected(std::string(kNoPhoneConnected));
    return any;
}

asio::awaitable<std::expected<Observation, std::string>> observe_phone(
    std::shared_ptr<link::LinkState> link, std::shared_ptr<RunningTask> task, std::string device) {
    json::Array want{json::Value("a11y_tree"), json::Value("screenshot"), json::Value("app_state")};
    json::Value payload(json::Object{{"want", json::Value(std::move(want))}});
    auto frame =
        link::new_wire_frame(link->own_device_id(), device, link::MsgKind::ObservationRequest,
                             task->id, std::move(payload));
    // The request is built first and awaited next. It waits for the phone's Observation reply
    // within kObservationLimit (30 seconds) unless the task is cancelled.
    auto request = await_phone_reply_unless_cancelled(link, device, std::move(frame),
                                                      link::MsgKind::Observation, kObservationLimit,
                                                      task->cancel);
    auto reply = co_await std::move(request);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    // A reply that arrives but does not decode also ends the task, with a prefix that sets it
    // apart from a transport failure.
    auto observation = desktop_io::observation_from_value(reply->payload);
    if (!observation)
        co_return std::unexpected(fmt::format("bad observation payload: {}", observation.error()));
    co_return std::move(*observation);
}

// One chat call raced against the task's cancellation: the reply, or the text ending the task.
asio::awaitable<std::expected<std::string, std::string>> ask_model(
    const providers::ModelProvider& provider, providers::ModelRequest request,
    async::CancelToken cancel) {
    auto chat = provider.chat(std::move(request));
    auto raced = co_await async::unless_cancelled(std::move(chat), cancel);
    // A call cut short by the cancellation may still come back, as a failed request.
    if (!raced || cancel.is_cancelled()) co_return std::unexpected(std::string(kCancelledByUser));
    // The provider's own error is shown after the model_error prefix.
    if (!*raced)
        co_return std::unexpected(fmt::format("model_error: {}", raced->error().display()));
    co_return std::move(**raced);
}

// Reading a long reply takes a while: it runs on the blocking pool, raced against the task's
// cancellation, and stops early by itself once the task is cancelled.
asio::awaitable<std::expected<ParsedReply, std::string>> parse_unless_cancelled(
    std::string reply, async::CancelToken cancel) {
    // The parser gets the cancel's stop token so it can stop early. The reply is moved into the
    // lambda, so the job owns its text.
    auto parse = [reply = std::move(reply), stop = cancel.stop_token()] {
        return parse_model_reply(reply, stop);
    };
    auto parsing = async::run_blocking(std::move(parse));
    auto raced = co_await async::unless_cancelled(std::move(parsing), cancel);
    // Losing the race means cancellation. A parse error comes back inside the value and is judged
    // by the caller.
    if (!raced) co_return std::unexpected(std::string(kCancelledByUser));
    co_return std::move(*raced);
}

}  // namespace

asio::awaitable<std::expected<TaskOutcome, std::string>> agent_loop(
    TaskContext context, std::shared_ptr<RunningTask> task, LoopParams params,
    std::shared_ptr<std::uint32_t> steps) {
    // Settings are read once per task, so changes made while a task runs apply only to later
    // tasks.
    const auto settings = co_await read_provider_settings(context.store);
    auto built =
        providers::make_provider(settings.settings, settings.api_key, {}, settings.key_unreadable);
    // A provider that cannot be built ends the task before any device lookup or step.
    if (!built) co_return std::unexpected(std::move(built).error());
    const std::unique_ptr<providers::ModelProvider> provider = std::move(*built);

    auto resolved = resolve_device(context, params);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    const std::optional<std::string> device = std::move(*resolved);
    const TargetKind kind = params.target.kind;

    // The system prompt stays fixed for the whole task: the common base plus the block for the
    // target kind.
    std::string system_prompt(kBasePrompt);
    system_prompt += '\n';
    system_prompt += kind == TargetKind::Phone ? kPhoneBlock : kDesktopBlock;

    std::vector<StepRecord> history;
    LoopDetector loops;
    std::optional<Observation> pending;
    std::vector<Artifact> artifacts;

    if (kind == TargetKind::Phone) {
        // Start from the home screen; a phone that cannot do that still gets the task.
        auto home = execute_on_target(context, task, params.task_id, kind, device,
                                      Action(desktop_io::Key{desktop_io::PhoneKey::Home}));
        // A failed Home press is ignored. A successful one that returns an observation spares the
        // first step a fresh read.
        auto pressed = co_await std::move(home);
        if (pressed && pressed->next_observation) pending = std::move(pressed->next_observation);
    }

    std::uint32_t step = 0;
    for (;;) {
        // Cancellation is checked before the budget, so a cancelled task reports cancellation even
        // when its budget is also spent.
        if (task->cancel.is_cancelled()) co_return std::unexpected(std::string(kCancelledByUser));
        if (step_budget_exhausted(params.max_steps, step))
            co_return std::unexpected(step_budget_text(params.max_steps));
        // *steps is written at once, so the runner counts this step as begun even if it fails
        // below.
        ++step;
        *steps = step;

        Observation observation;
        // The previous action's observation is used once and then cleared. The next step reads the
        // target afresh unless the next action returns another.
        if (pending) {
            observation = std::move(*pending);
            pending.reset();
        } else if (kind == TargetKind::Desktop) {
            auto observed = co_await observe_this_desktop(context.desktop, task->cancel);
            if (!observed) co_return std::unexpected(std::move(observed).error());
            observation = std::move(*observed);
        } else {
            // resolve_device gives a phone task an engaged device, so this only guards the
            // dereference below.
            if (!device) co_return std::unexpected(std::string(kPhoneDeviceMissing));
            auto observed = co_await observe_phone(context.link, task, *device);
            if (!observed) co_return std::unexpected(std::move(observed).error());
            observation = std::move(*observed);
        }

        StepView view;
        view.task_id = params.task_id;
        view.step = step;
        view.max_steps = params.max_steps;
        view.foreground = foreground_title(observation);
        if (observation.screenshot) view.screenshot_b64 = observation.screenshot->b64;

        std::optional<ParsedReply> parsed;
        std::optional<std::string> last_error;
        // Each step gets at most two tries. The second try sees the first one's parse error in its
        // user text through last_error.
        for (int attempt = 0; attempt < 2 && !parsed; ++attempt) {
            providers::ModelRequest request{
                system_prompt,
                build_user_text(params.instruction, step, params.max_steps, history, observation,
                                last_error),
                view.screenshot_b64};
            auto asked = co_await ask_model(*provider, std::move(request), task->cancel);
            // Model call failures and cancellation end the task at once. Only an invalid reply
            // gets a second try.
            if (!asked) co_return std::unexpected(std::move(asked).error());
            auto reply = co_await parse_unless_cancelled(std::move(*asked), task->cancel);
            // A parse that fails while the task is cancelled counts as cancellation, not as a bad
            // reply.
            if (!reply && task->cancel.is_cancelled())
                co_return std::unexpected(std::string(kCancelledByUser));
            if (reply) {
                parsed = std::move(*reply);
                break;
            }
            log::warn(kBrainTarget,
                      fmt::format("model reply invalid (attempt {}): {}", attempt, reply.error()));
            last_error = std::move(reply).error();
        }
        if (!parsed)
            co_return std::unexpected(fmt::format(fmt::runtime(kModelFailedTwice), *last_error));

        view.action = parsed->action;
        view.thought = parsed->thought;
        // The action is serialised again from its parsed form, so the loop key and the history use
        // this text rather than the model's own wording.
        view.action_value = desktop_io::action_to_value(view.action);
        const std::string action_text = json::to_string(view.action_value);

        // The detector gets a key built from both the action text and the observation. When it
        // reports a loop, a failed step is emitted and the task ends.
        if (loops.add(loop_key(action_text, observation))) {
            auto event =
                view.event(kPhaseActing, false, std::string(kLoopDetectedError), std::nullopt);
            co_await emit_step(context, params.origin, params.task_id, std::move(event));
            co_return std::unexpected(
                loop_detected_text(desktop_io::action_name(view.action), view.foreground));
        }

        // done and ask_user end the task as an outcome, not an error. ask_user counts as
        // unsuccessful and puts its question in the summary.
        if (const auto* done = std::get_if<desktop_io::Done>(&view.action)) {
            auto event = view.event(kPhaseActing, true, std::nullopt, std::nullopt);
            co_await emit_step(context, params.origin, params.task_id, std::move(event));
            co_return TaskOutcome{done->summary, done->success, step, std::move(artifacts),
                                  std::nullopt};
        }
        if (const auto* ask = std::get_if<desktop_io::AskUser>(&view.action)) {
            auto event = view.event(kPhaseActing, true, std::nullopt, std::nullopt);
            co_await emit_step(context, params.origin, params.task_id, std::move(event));
            co_return TaskOutcome{fmt::format("Needs user input: {}", ask->question), false, step,
                                  std::move(artifacts), std::nullopt};
        }

        // Stays empty for actions the gate lets through. Otherwise it records how confirmation was
        // settled, for the step event.
        std::optional<std::string> gate_value;
        // The gate judges the action against the same observation the model saw.
        const GateDecision decision = safety_gate(view.action, observation);
        if (const auto* blocked = std::get_if<GateBlocked>(&decision)) {
            auto event =
                view.event(kPhaseActing, false, blocked->reason, std::string(kGateBlocked));
            co_await emit_step(context, params.origin, params.task_id, std::move(event));
            co_return std::unexpected(blocked_action_text(blocked->reason));
        }
        if (const auto* gate = std::get_if<SafetyGate>(&decision)) {
            if (params.autopilot) {
                log::info(
                    kBrainTarget, "autopilot: auto-approved confirm-class action",
                    {log::display("task_id", params.task_id), log::text("reason", gate->kind)});
                gate_value = std::string(kGateAuto);
            } else {
                auto waiting =
                    view.event(kPhaseWaitingConfirm, std::nullopt, std::nullopt, std::nullopt);
                co_await emit_step(context, params.origin, params.task_id, std::move(waiting));
                std::expected<bool, std::string> answer = false;
                // A task started from a phone asks that phone for confirmation. Any other task
                // asks on the desktop.
                if (params.origin) {
                    answer = co_await wait_for_phone_confirm(context, task, *params.origin, *gate);
                } else {
                    answer =
                        co_await wait_for_desktop_confirm(context, task, *gate, view.action_value);
                }
                // A failed wait ends the task with its own text. A plain no is first reported as a
                // denied step.
                if (!answer) co_return std::unexpected(std::move(answer).error());
                if (!*answer) {
                    auto denied = view.event(kPhaseActing, false, std::string(kDeniedByUser),
                                             std::string(kGateDenied));
                    co_await emit_step(context, params.origin, params.task_id, std::move(denied));
                    co_return std::unexpected(denied_confirmation_text(gate->kind));
                }
                gate_value = std::string(kGateConfirmed);
            }
        }

        auto execution =
            execute_on_target(context, task, params.task_id, kind, device, view.action);
        auto executed = co_await std::move(execution);
        // Only an execution error ends the task. A result with ok false is still emitted and kept
        // in the history for the model.
        if (!executed) co_return std::unexpected(std::move(executed).error());

        std::string note;
        // A produced file is delivered before the step event. A failed delivery only changes the
        // note, but a cancellation during delivery ends the task.
        if (executed->file) {
            auto delivery = deliver_artifact(context, params.origin, params.task_id,
                                             std::move(*executed->file), task->cancel);
            auto delivered = co_await std::move(delivery);
            if (task->cancel.is_cancelled())
                co_return std::unexpected(std::string(kCancelledByUser));
            note = artifact_note(delivered);
            if (delivered) artifacts.push_back(std::move(*delivered));
        }
        // This text, with the delivery note, is what the model reads about this step in later
        // prompts.
        std::string result_text = step_result_text(executed->result, note);

        auto acted = view.event(kPhaseActing, executed->result.ok, executed->result.error,
                                std::move(gate_value));
        co_await emit_step(context, params.origin, params.task_id, std::move(acted));

        remember_step(history, StepRecord{action_text, std::move(result_text), step});
        if (executed->next_observation) pending = std::move(executed->next_observation);
    }
}

}  // namespace yelt::brain
