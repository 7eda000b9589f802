#pragma once
// The page's events, with the running task's latest step and pending confirmation kept on the way.
// A page that is loaded afresh while a task runs (its web process died, or it was reloaded) starts
// on an empty transcript; given these again it shows the task running, with its stop button and
// the approval it waits for, instead of a task that goes on unseen and blocks every new one.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui_dispatcher.hpp"

namespace yelt::commands {

class TaskEventMemo final : public platform::UiDispatcher {
  public:
    explicit TaskEventMemo(std::shared_ptr<platform::UiDispatcher> page);

    // Passes every event on unchanged; notes the task events on the way.
    [[nodiscard]] std::expected<void, std::string> emit_page_event(
        std::string_view event, std::string payload_json) override;

    [[nodiscard]] double device_pixel_ratio() const override;

    // The user answered question `request` of task `task_id` (its first is 1, counted as its
    // "task://confirm" events pass here): a page loaded from now on is not asked it again, even
    // while the approved action still runs and no step has come since. A later question of the
    // task, asked before this answer was reported, stays pending.
    void confirmation_answered(std::string_view task_id, std::uint64_t request);

    // Sends the running task's last step and then its pending confirmation to the page again;
    // nothing once the task has ended. For a page that has just loaded.
    void replay();

  private:
    std::shared_ptr<platform::UiDispatcher> page_;
    // Held while an event is noted and handed on, so a replay never overtakes a live event.
    std::mutex mutex_;
    std::string task_id_;
    std::optional<std::string> step_;
    std::optional<std::string> confirm_;
    std::uint64_t confirms_ = 0;  // the running task's questions so far
};

}  // namespace yelt::commands
