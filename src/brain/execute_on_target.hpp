#pragma once
// Carries out one validated, approved action on the task's target: on this PC through the desktop
// executor, on a phone through an "action" frame and its "action.result" reply. Either way the
// screen after the action comes back with the result, for the next step to use.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brain/exec_target.hpp"
#include "brain/running_task.hpp"
#include "brain/task_context.hpp"
#include "common/awaitable.hpp"
#include "desktop_io/action.hpp"
#include "desktop_io/action_outcome.hpp"
#include "desktop_io/observation.hpp"

namespace yelt::brain {

inline constexpr std::chrono::seconds kActionResultLimit{60};
inline constexpr std::chrono::seconds kFollowUpObservationLimit{30};
inline constexpr std::string_view kPhoneDeviceMissing = "phone device missing";
inline constexpr std::string_view kDesktopUnavailable = "desktop control is not available";
inline constexpr std::size_t kResultDataBytes = 2500;
// How long a cancelled task still waits for its shell command, which the cancellation stops, so
// that the step reports how it ended.
inline constexpr std::chrono::milliseconds kCancelledActionGrace{500};

// What one executed action came to.
struct ExecOutcome {
    desktop_io::ActionResult result;
    std::optional<desktop_io::OutcomeFile> file;  // only desktop actions produce one
    std::optional<desktop_io::Observation> next_observation;
};

// Fails (ending the task) only when the execution itself fails: a phone that cannot be reached or
// does not answer, a cancellation, a failed job. An action that runs and fails is an outcome with
// ok false. A cancelled task stops waiting for its desktop action at once, whatever the action
// does; a shell command is stopped too, and reported (without a follow-up observation) when it
// ends within kCancelledActionGrace.
[[nodiscard]] asio::awaitable<std::expected<ExecOutcome, std::string>> execute_on_target(
    TaskContext context, std::shared_ptr<RunningTask> task, std::string task_id, TargetKind kind,
    std::optional<std::string> device_id, desktop_io::Action action);

// This PC's observation, taken on the blocking pool; fails with "observation task panicked: {}",
// or with the cancelled-by-user text as soon as `cancel` is cancelled.
[[nodiscard]] asio::awaitable<std::expected<desktop_io::Observation, std::string>>
observe_this_desktop(std::shared_ptr<TaskDesktop> desktop, async::CancelToken cancel = {});

// "ok" or "failed: {error}", then " data={json}" (cut after about 2,500 bytes), then the note.
[[nodiscard]] std::string step_result_text(const desktop_io::ActionResult& result,
                                           std::string_view artifact_note);

}  // namespace yelt::brain
