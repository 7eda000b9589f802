#pragma once
// Page events kept in a list instead of reaching a page.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui_dispatcher.hpp"

namespace yelt::fakes {

class FakeUiDispatcher final : public platform::UiDispatcher {
  public:
    std::expected<void, std::string> emit_page_event(std::string_view event,
                                                     std::string payload_json) override {
        if (on_emit) on_emit(event);
        std::scoped_lock lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload_json));
        return {};
    }
    double device_pixel_ratio() const override { return ratio; }
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> events() const {
        std::scoped_lock lock(mutex_);
        return events_;
    }

    // Set by a test before the events flow: called for each event before it is kept, and may throw
    // (the event is then not kept).
    std::function<void(std::string_view event)> on_emit;
    double ratio = 1.0;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace yelt::fakes
