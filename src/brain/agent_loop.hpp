#pragma once
// Carries out one task: observe the target, ask the model for one action, check it, apply the
// safety rules, execute it and report the step, until the model ends the task or something else
// does (cancellation, the step budget, a loop, a refusal, a failure).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brain/exec_target.hpp"
#include "brain/running_task.hpp"
#include "brain/task_context.hpp"
#include "brain/task_outcome.hpp"
#include "common/awaitable.hpp"

namespace yelt::brain {

inline constexpr std::string_view kBrainTarget = "yelt_desktop::brain";
inline constexpr std::string_view kDeviceNotConnected =
    "that device isn't connected \u2014 reconnect it and try again";
inline constexpr std::string_view kNoPhoneConnected =
    "no phone is connected \u2014 pair and connect a device first";
inline constexpr std::chrono::seconds kObservationLimit{30};

// What the runner hands the loop for one task.
struct LoopParams {
    std::string task_id;
    std::string instruction;  // as the task was started, not trimmed
    ExecTarget target;
    std::uint32_t max_steps = 0;  // 0: no budget
    bool autopilot = false;
    std::optional<std::string> origin;  // the phone that started the task
};

// The outcome when the model ends the task (done, ask_user), else the text that ended it. The
// loop writes the number of the step it starts into `steps`, so the runner knows how many were
// begun even when the loop fails.
[[nodiscard]] asio::awaitable<std::expected<TaskOutcome, std::string>> agent_loop(
    TaskContext context, std::shared_ptr<RunningTask> task, LoopParams params,
    std::shared_ptr<std::uint32_t> steps);

}  // namespace yelt::brain
