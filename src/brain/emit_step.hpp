#pragma once
// Publishes one step: to the page as "task://step", its screenshot the card-size thumbnail that
// the page shows, and, when a phone started the task, to that phone as a "task.step" frame with a
// thumbnail of the screen. Nothing here fails the task.

#include <optional>
#include <string>

#include "brain/step_event.hpp"
#include "brain/task_context.hpp"
#include "common/awaitable.hpp"

namespace yelt::brain {

// Returns once the event is out and, for a phone origin, the frame is queued.
[[nodiscard]] asio::awaitable<void> emit_step(TaskContext context,
                                              std::optional<std::string> origin,
                                              std::string task_id, StepEvent event);

}  // namespace yelt::brain
