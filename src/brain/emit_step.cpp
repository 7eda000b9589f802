#include "brain/emit_step.hpp"

#include <utility>

#include "brain/link_sends.hpp"
#include "brain/running_task.hpp"
#include "common/blocking_race.hpp"

namespace yelt::brain {

asio::awaitable<StepThumbnails> step_thumbnails_unless_cancelled(std::string screenshot_b64,
                                                                 ThumbnailsWanted wanted,
                                                                 async::CancelToken cancel,
                                                                 ThumbnailMaker make) {
    try {
        auto job = [screenshot = std::move(screenshot_b64), wanted, make = std::move(make),
                    stop = cancel.stop_token()]() { return make(screenshot, wanted, stop); };
        auto made = co_await async::run_blocking_unless_cancelled(std::move(job), cancel);
        if (made) co_return std::move(*made);
    } catch (...) {
        // a failed job means no thumbnails
    }
    co_return StepThumbnails{};
}

asio::awaitable<void> emit_step(TaskContext context, std::optional<std::string> origin,
                                std::string task_id, StepEvent event) {
    // The page shows the screen only as the card's thumbnail: it gets that instead of a full
    // screenshot to decode and shrink itself on every step. A phone gets its own thumbnail.
    ThumbnailsWanted wanted;
    wanted.phone = origin.has_value();
    if (context.ui) wanted.card_ratio = context.ui->device_pixel_ratio();
    StepThumbnails thumbnails;
    if (event.screenshot_b64 && (wanted.phone || wanted.card_ratio)) {
        async::CancelToken cancel;
        if (context.current_task) cancel = cancel_token_of(*context.current_task, task_id);
        auto making = step_thumbnails_unless_cancelled(*event.screenshot_b64, wanted,
                                                       std::move(cancel), make_step_thumbnails);
        thumbnails = co_await std::move(making);
    }
    if (context.ui) {
        std::optional<std::string> card;
        if (thumbnails.card) card = std::move(thumbnails.card->b64);
        std::optional<std::string> full = std::exchange(event.screenshot_b64, std::move(card));
        auto emitted = context.ui->emit_page_event(kTaskStepEvent, step_event_to_json(event));
        (void)emitted;  // a page that is gone misses the step
        event.screenshot_b64 = std::move(full);
    }
    if (!origin) co_return;

    auto payload = step_frame_payload(event, thumbnails.phone);
    auto sent = co_await send_task_step(context, *origin, task_id, std::move(payload));
    (void)sent;  // the phone may be gone; the step is not repeated
}

}  // namespace yelt::brain
