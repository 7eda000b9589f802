/*
 * Builds the texts and payloads of a confirmation and waits for the user's answer in one of two
 * ways. For a task started on this PC, wait_for_desktop_confirm parks a one-shot sender in the
 * task, shows the question as a page event, and awaits the receiver under a time limit and the
 * task's cancel token; whoever answers must fire that stored sender. For a task a phone started,
 * wait_for_phone_confirm sends a confirm request frame to that phone and reads approval from the
 * matching response with phone_approved.
 */
#include "brain/confirmation.hpp"

#include <fmt/format.h>

#include "common/json_writer.hpp"
#include "common/limited_wait.hpp"
#include "common/oneshot.hpp"
#include "link/link_state.hpp"
#include "link/wire_frame.hpp"

namespace yelt::brain {

std::string blocked_action_text(std::string_view refusal) {
    return fmt::format("aborted: blocked action \u2014 {}", refusal);
}

std::string denied_confirmation_text(std::string_view gate_kind) {
    return fmt::format("aborted: user denied confirmation for '{}'", gate_kind);
}

std::string confirm_event_json(std::string_view task_id, const SafetyGate& gate,
                               const json::Value& action_value) {
    json::Writer w;
    w.begin_object();
    w.key("task_id");
    w.string(task_id);
    w.key("reason");
    w.string(gate.kind);
    w.key("description");
    w.string(gate.description);
    w.key("action");
    w.value(action_value);
    w.end_object();
    return w.take();
}

json::Value confirm_request_payload(const SafetyGate& gate) {
    return json::Object{{"reason", gate.kind}, {"description", gate.description}};
}

bool phone_approved(const json::Value& reply_payload) {
    const json::Value* approved = reply_payload.find("approved");
    // as_bool gives no value for a non-boolean, so a missing key, a string "true" or false all
    // deny.
    return approved && approved->as_bool() == std::optional<bool>(true);
}

asio::awaitable<std::expected<bool, std::string>> wait_for_desktop_confirm(
    TaskContext context, std::shared_ptr<RunningTask> task, SafetyGate gate,
    json::Value action_value, std::chrono::steady_clock::duration limit) {
    auto [sender, receiver] = async::make_oneshot<bool>();
    // Stored before the event goes out, so an answer given as soon as the page shows the question
    // already finds a sender.
    task->pending_confirm.store(std::move(sender));

    if (context.ui) {
        auto emitted = context.ui->emit_page_event(
            kTaskConfirmEvent, confirm_event_json(task->id, gate, action_value));
        (void)emitted;  // the wait goes on without a page
    }

    auto answer = std::move(receiver).receive();
    auto outcome = co_await async::with_limit(std::move(answer), limit, task->cancel);
    // Cancellation ends the task with the user's cancel text; only a timeout clears the stored
    // slot.
    if (!outcome) {
        if (outcome.error() == async::WaitEnd::Cancelled)
            co_return std::unexpected(std::string(kCancelledByUser));
        task->pending_confirm.clear();
        co_return std::unexpected(std::string(kConfirmTimedOut));
    }
    // An empty result means the sender was dropped without an answer.
    if (!*outcome) co_return std::unexpected(std::string(kConfirmChannelClosed));
    co_return **outcome;
}

asio::awaitable<std::expected<bool, std::string>> wait_for_phone_confirm(
    TaskContext context, std::shared_ptr<RunningTask> task, std::string origin, SafetyGate gate,
    std::chrono::steady_clock::duration limit) {
    auto frame =
        link::new_wire_frame(context.link->own_device_id(), origin, link::MsgKind::ConfirmRequest,
                             task->id, confirm_request_payload(gate));
    auto request =
        await_phone_reply_unless_cancelled(context.link, origin, std::move(frame),
                                           link::MsgKind::ConfirmResponse, limit, task->cancel);
    auto reply = co_await std::move(request);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    co_return phone_approved(reply->payload);
}

}  // namespace yelt::brain
