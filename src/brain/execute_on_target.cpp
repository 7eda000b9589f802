#include "brain/execute_on_target.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "brain/phone_request.hpp"
#include "common/blocking_race.hpp"
#include "common/json_writer.hpp"
#include "common/spawn.hpp"
#include "desktop_io/desktop_executor.hpp"
#include "desktop_io/observation_reader.hpp"
#include "link/link_state.hpp"
#include "link/wire_frame.hpp"

namespace yelt::brain {

namespace {

using desktop_io::ActionResult;
using desktop_io::Observation;

asio::awaitable<std::expected<ExecOutcome, std::string>> execute_on_desktop(
    std::shared_ptr<TaskDesktop> desktop, std::shared_ptr<RunningTask> task,
    desktop_io::Action action) {
    if (!desktop) co_return std::unexpected(std::string(kDesktopUnavailable));

    // Whatever the action does, a cancelled task stops waiting for it: an action that blocks
    // (a pipe, a hung program) finishes in the background and its result is dropped. A shell
    // command is stopped by the same cancellation, and its own report is awaited for a moment.
    const auto grace = std::holds_alternative<desktop_io::ShellConfirmed>(action)
                           ? std::chrono::steady_clock::duration(kCancelledActionGrace)
                           : std::chrono::steady_clock::duration::zero();
    auto stop = task->cancel.stop_token();
    auto job = [desktop, action = std::move(action), stop]() {
        return desktop_io::execute_desktop_action(desktop->ports, action, stop);
    };
    std::optional<std::expected<desktop_io::ActionOutcome, std::string>> executed;
    std::string panic;
    try {
        auto raced =
            co_await async::run_blocking_unless_cancelled(std::move(job), task->cancel, grace);
        if (raced) executed = std::move(*raced);
    } catch (...) {
        panic = async::describe_failure(std::current_exception());
    }
    if (!panic.empty()) co_return std::unexpected(fmt::format("executor panicked: {}", panic));
    if (!executed) co_return std::unexpected(std::string(kCancelledByUser));

    ExecOutcome outcome;
    if (*executed) {
        outcome.result = ActionResult{true, std::nullopt, std::move((*executed)->data)};
        outcome.file = std::move((*executed)->file);
    } else {
        outcome.result = ActionResult{false, std::move(*executed).error(), std::nullopt};
    }
    // A cancelled task ends before its next step: the screen is not looked at again.
    if (task->cancel.is_cancelled()) co_return outcome;

    auto observed = co_await observe_this_desktop(desktop, task->cancel);
    if (!observed) co_return std::unexpected(std::move(observed).error());
    outcome.next_observation = std::move(*observed);
    co_return outcome;
}

asio::awaitable<std::expected<ExecOutcome, std::string>> execute_on_phone(
    std::shared_ptr<link::LinkState> link, std::shared_ptr<RunningTask> task, std::string task_id,
    std::optional<std::string> device_id, desktop_io::Action action) {
    if (!device_id) co_return std::unexpected(std::string(kPhoneDeviceMissing));
    const std::string device = *device_id;
    auto session = request_session(*link, device);
    if (!session) co_return std::unexpected(std::move(session).error());

    // Both waiters exist before the frame leaves, so a quick phone cannot answer into nothing. A
    // step that ends without its replies takes its waiters with it, on every path (a late reply
    // is then reported as unexpected instead of waiting in the table for ever). Both end as soon
    // as the session does: the action is never sent again, as the phone may have done it.
    link::ReplyWaiter result_waiter(link, link::MsgKind::ActionResult, task_id, *session);
    link::ReplyWaiter observation_waiter(link, link::MsgKind::Observation, task_id, *session);
    auto frame = link::new_wire_frame(link->own_device_id(), device, link::MsgKind::Action, task_id,
                                      desktop_io::action_to_value(action));
    auto sent = co_await send_unless_cancelled(link, *session, std::move(frame), task->cancel);
    if (!sent) co_return std::unexpected(std::move(sent).error());

    auto result_wait =
        await_unless_cancelled(task->cancel, result_waiter.take_reply(), kActionResultLimit);
    auto result_frame = co_await std::move(result_wait);
    if (!result_frame) {
        switch (result_frame.error()) {
            case ReplyMiss::Cancelled:
                co_return std::unexpected(std::string(kCancelledByUser));
            case ReplyMiss::TimedOut:
                co_return std::unexpected(
                    std::string("timed out waiting for action.result from phone"));
            case ReplyMiss::Closed:
                co_return std::unexpected(
                    std::string("link closed while waiting for action.result"));
        }
    }
    auto result = desktop_io::action_result_from_value(result_frame->payload);
    if (!result)
        co_return std::unexpected(fmt::format("bad action.result payload: {}", result.error()));

    ExecOutcome outcome;
    outcome.result = std::move(*result);

    auto observation_wait = await_unless_cancelled(task->cancel, observation_waiter.take_reply(),
                                                   kFollowUpObservationLimit);
    auto observation_frame = co_await std::move(observation_wait);
    if (observation_frame) {
        auto observation = desktop_io::observation_from_value(observation_frame->payload);
        if (observation) outcome.next_observation = std::move(*observation);
    } else if (observation_frame.error() == ReplyMiss::Cancelled) {
        co_return std::unexpected(std::string(kCancelledByUser));
    }
    co_return outcome;
}

}  // namespace

asio::awaitable<std::expected<Observation, std::string>> observe_this_desktop(
    std::shared_ptr<TaskDesktop> desktop, async::CancelToken cancel) {
    if (!desktop) co_return std::unexpected(std::string(kDesktopUnavailable));
    auto job = [desktop]() { return desktop->ports.observer.observe_desktop(); };
    std::optional<Observation> observation;
    bool cancelled = false;
    std::string panic;
    try {
        auto raced = co_await async::run_blocking_unless_cancelled(std::move(job), cancel);
        if (raced) {
            observation = std::move(*raced);
        } else {
            cancelled = true;
        }
    } catch (...) {
        panic = async::describe_failure(std::current_exception());
    }
    if (cancelled) co_return std::unexpected(std::string(kCancelledByUser));
    if (!observation)
        co_return std::unexpected(fmt::format("observation task panicked: {}", panic));
    co_return std::move(*observation);
}

asio::awaitable<std::expected<ExecOutcome, std::string>> execute_on_target(
    TaskContext context, std::shared_ptr<RunningTask> task, std::string task_id, TargetKind kind,
    std::optional<std::string> device_id, desktop_io::Action action) {
    if (kind == TargetKind::Desktop) {
        co_return co_await execute_on_desktop(context.desktop, std::move(task), std::move(action));
    }
    co_return co_await execute_on_phone(context.link, std::move(task), std::move(task_id),
                                        std::move(device_id), std::move(action));
}

std::string step_result_text(const ActionResult& result, std::string_view artifact_note) {
    std::string text = result.ok ? std::string("ok") : "failed: " + result.error.value_or("");
    if (result.data) {
        std::string data = json::to_string(*result.data);
        if (data.size() > kResultDataBytes) {
            // Keep the character that begins before the limit whole.
            std::size_t end = kResultDataBytes;
            while (end < data.size() && (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80)
                ++end;
            data.resize(end);
            data += "\u2026(truncated)";
        }
        text += " data=";
        text += data;
    }
    text += artifact_note;
    return text;
}

}  // namespace yelt::brain
