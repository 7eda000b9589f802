#pragma once
// The task agent's frames to a phone, queued on the device link of the task's context.

#include <expected>
#include <string>

#include "brain/task_context.hpp"
#include "common/awaitable.hpp"
#include "common/json_value.hpp"

namespace yelt::brain {

// Queues a "task.step" frame from this PC to `device_id`, waiting while the device's queue is full;
// errors are the link's texts.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> send_task_step(
    TaskContext context, std::string device_id, std::string task_id, json::Value payload);

}  // namespace yelt::brain
