#pragma once
// Asking the user to approve a confirm-class action: in the PC's window for a task started here,
// or on the phone that started the task. The texts that end a task here are the ones below.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "brain/phone_request.hpp"
#include "brain/running_task.hpp"
#include "brain/safety_gate.hpp"
#include "brain/task_context.hpp"
#include "common/awaitable.hpp"
#include "common/json_value.hpp"

namespace yelt::brain {

inline constexpr std::chrono::seconds kConfirmLimit{180};
inline constexpr std::string_view kTaskConfirmEvent = "task://confirm";
inline constexpr std::string_view kConfirmChannelClosed = "confirmation channel closed";
inline constexpr std::string_view kConfirmTimedOut = "aborted: confirmation timed out";
inline constexpr std::string_view kDeniedByUser = "user denied";

// "aborted: blocked action — {}" with the refusal text.
[[nodiscard]] std::string blocked_action_text(std::string_view refusal);
// "aborted: user denied confirmation for '{}'" with the gate kind.
[[nodiscard]] std::string denied_confirmation_text(std::string_view gate_kind);

// The "task://confirm" payload: task_id, reason, description, action, in this order.
[[nodiscard]] std::string confirm_event_json(std::string_view task_id, const SafetyGate& gate,
                                             const json::Value& action_value);
// The confirm.request payload as a value: description and reason.
[[nodiscard]] json::Value confirm_request_payload(const SafetyGate& gate);
// A phone approves only with "approved": true; anything else denies.
[[nodiscard]] bool phone_approved(const json::Value& reply_payload);

// Stores a fresh answer slot in the task's PendingConfirm, emits "task://confirm" (the task's n-th
// such event is its question number n) and waits for the answer, the limit or the task's
// cancellation. True: approved; false: denied; otherwise the
// text that ends the task.
[[nodiscard]] asio::awaitable<std::expected<bool, std::string>> wait_for_desktop_confirm(
    TaskContext context, std::shared_ptr<RunningTask> task, SafetyGate gate,
    json::Value action_value, std::chrono::steady_clock::duration limit = kConfirmLimit);

// Sends the origin phone a confirm.request and waits for its confirm.response, the limit or the
// task's cancellation. True: approved; false: denied; otherwise the text that ends the task.
[[nodiscard]] asio::awaitable<std::expected<bool, std::string>> wait_for_phone_confirm(
    TaskContext context, std::shared_ptr<RunningTask> task, std::string origin, SafetyGate gate,
    std::chrono::steady_clock::duration limit = kConfirmLimit);

}  // namespace yelt::brain
