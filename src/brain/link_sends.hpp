#pragma once
// The task agent's frames to a phone, queued on the device link of the task's context.

#include <expected>
#include <string>
#include <string_view>

#include "brain/task_context.hpp"
#include "common/json_value.hpp"

namespace yelt::brain {

// Queues a "task.step" frame from this PC to `device_id`; errors are the link's texts.
[[nodiscard]] std::expected<void, std::string> send_task_step(const TaskContext& context,
                                                              std::string_view device_id,
                                                              std::string_view task_id,
                                                              json::Value payload);

}  // namespace yelt::brain
