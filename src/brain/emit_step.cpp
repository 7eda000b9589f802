#include "brain/emit_step.hpp"

#include <functional>
#include <utility>

#include "brain/link_sends.hpp"
#include "brain/step_thumbnail.hpp"
#include "common/run_blocking.hpp"

namespace yelt::brain {
namespace {

// One of the thumbnails of the screenshot, made on the blocking pool; nothing when it cannot be
// made or the job fails.
asio::awaitable<std::optional<StepThumbnail>> thumbnail_of(
    std::string screenshot_b64,
    std::function<std::optional<StepThumbnail>(std::string_view)> make) {
    try {
        auto job = [screenshot = std::move(screenshot_b64), make = std::move(make)]() {
            return make(screenshot);
        };
        co_return co_await async::run_blocking(std::move(job));
    } catch (...) {
        co_return std::nullopt;  // a failed job means no thumbnail
    }
}

}  // namespace

asio::awaitable<void> emit_step(TaskContext context, std::optional<std::string> origin,
                                std::string task_id, StepEvent event) {
    if (context.ui) {
        // The page shows the screen only as the card's thumbnail: it gets that, made once here,
        // instead of a full screenshot to decode and shrink itself on every step.
        std::optional<StepThumbnail> card;
        if (event.screenshot_b64) {
            auto make = [ratio = context.ui->device_pixel_ratio()](std::string_view screenshot) {
                return make_card_thumbnail(screenshot, ratio);
            };
            auto making = thumbnail_of(*event.screenshot_b64, std::move(make));
            card = co_await std::move(making);
        }
        std::optional<std::string> full = std::exchange(
            event.screenshot_b64, card ? std::optional(std::move(card->b64)) : std::nullopt);
        auto emitted = context.ui->emit_page_event(kTaskStepEvent, step_event_to_json(event));
        (void)emitted;  // a page that is gone misses the step
        event.screenshot_b64 = std::move(full);
    }
    if (!origin) co_return;

    std::optional<StepThumbnail> thumbnail;
    if (event.screenshot_b64) {
        auto making = thumbnail_of(*event.screenshot_b64, make_step_thumbnail);
        thumbnail = co_await std::move(making);
    }
    auto payload = step_frame_payload(event, thumbnail);
    auto sent = co_await send_task_step(context, *origin, task_id, std::move(payload));
    (void)sent;  // the phone may be gone; the step is not repeated
}

}  // namespace yelt::brain
