#pragma once
// Page events kept in a list instead of reaching a page.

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
        std::scoped_lock lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload_json));
        return {};
    }
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> events() const {
        std::scoped_lock lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace yelt::fakes
