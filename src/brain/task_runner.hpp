#pragma once
// Carries one task from start to end: runs the agent loop, frees the single-task slot, tells the
// page how the task ended, writes the history entry and answers the phone that asked for it.

#include <optional>
#include <string>
#include <string_view>

#include "brain/agent_loop.hpp"
#include "brain/exec_target.hpp"
#include "brain/task_outcome.hpp"

namespace yelt::brain {

inline constexpr std::string_view kTaskErrorEvent = "task://error";
inline constexpr std::string_view kTaskDoneEvent = "task://done";

// The "task://done" payload: task_id, success, summary, steps_used, artifacts, in this order.
[[nodiscard]] std::string done_payload_json(std::string_view task_id, const TaskOutcome& outcome);
// The "task.result" payload as a value (keys in byte order, transcript_ref null).
[[nodiscard]] json::Value task_result_payload(const TaskOutcome& outcome);

// Never fails: every end of the task is folded into the outcome, and the task is always marked
// finished and "task://done" always sent, even when something inside throws.
[[nodiscard]] asio::awaitable<TaskOutcome> run_task(TaskContext context,
                                                    std::shared_ptr<RunningTask> task,
                                                    LoopParams params);

}  // namespace yelt::brain
