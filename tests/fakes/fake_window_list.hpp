#pragma once
// A window list set by the test.

#include "platform/window_list.hpp"

namespace yelt::fakes {

class FakeWindowList final : public platform::WindowList {
  public:
    std::expected<std::vector<platform::WindowEntry>, std::string> list_windows() override {
        if (!error.empty()) return std::unexpected(error);
        return windows;
    }
    std::vector<platform::WindowEntry> windows;
    std::string error;
};

}  // namespace yelt::fakes
