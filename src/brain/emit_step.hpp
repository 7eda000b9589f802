#pragma once
// Publishes one step: to the page as "task://step", its screenshot the card-size thumbnail that
// the page shows, and, when a phone started the task, to that phone as a "task.step" frame with a
// thumbnail of the screen. Nothing here fails the task.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "brain/step_event.hpp"
#include "brain/step_thumbnail.hpp"
#include "brain/task_context.hpp"
#include "common/awaitable.hpp"
#include "common/cancel_token.hpp"

namespace yelt::brain {

// Returns once the event is out and, for a phone origin, the frame is queued. The thumbnails are
// made from one decode of the screenshot, and the wait for them is raced against the cancellation
// of the task `task_id` (when it holds the task slot): a phone's image may take seconds to decode,
// and a cancelled task does not wait for it (the step then goes out without thumbnails).
[[nodiscard]] asio::awaitable<void> emit_step(TaskContext context,
                                              std::optional<std::string> origin,
                                              std::string task_id, StepEvent event);

using ThumbnailMaker =
    std::function<StepThumbnails(std::string_view, ThumbnailsWanted, std::stop_token)>;

// `make` (make_step_thumbnails in emit_step) run once on the blocking pool; no thumbnails when it
// fails, or as soon as `cancel` is cancelled: the job then goes on by itself, owning all it reads
// and given the token to stop early where it can, and its result is dropped.
[[nodiscard]] asio::awaitable<StepThumbnails> step_thumbnails_unless_cancelled(
    std::string screenshot_b64, ThumbnailsWanted wanted, async::CancelToken cancel,
    ThumbnailMaker make);

}  // namespace yelt::brain
