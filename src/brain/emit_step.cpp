#include "brain/emit_step.hpp"

#include "brain/link_sends.hpp"
#include "brain/step_thumbnail.hpp"
#include "common/run_blocking.hpp"

namespace yelt::brain {
namespace {

std::optional<StepThumbnail> thumbnail_job(std::string screenshot_b64) {
    return make_step_thumbnail(screenshot_b64);
}

}  // namespace

asio::awaitable<void> emit_step(TaskContext context, std::optional<std::string> origin,
                                std::string task_id, StepEvent event) {
    if (context.ui) {
        auto emitted = context.ui->emit_page_event(kTaskStepEvent, step_event_to_json(event));
        (void)emitted;  // a page that is gone misses the step
    }
    if (!origin) co_return;

    std::optional<StepThumbnail> thumbnail;
    if (event.screenshot_b64) {
        std::string screenshot = *event.screenshot_b64;
        try {
            auto job = [screenshot = std::move(screenshot)]() { return thumbnail_job(screenshot); };
            thumbnail = co_await async::run_blocking(std::move(job));
        } catch (...) {
            thumbnail.reset();  // a failed job means no thumbnail
        }
    }
    auto payload = step_frame_payload(event, thumbnail);
    auto sent = co_await send_task_step(context, *origin, task_id, std::move(payload));
    (void)sent;  // the phone may be gone; the step is not repeated
}

}  // namespace yelt::brain
