#include "desktop_io/click_at.hpp"

#include <fmt/format.h>

namespace yelt::desktop_io {

std::expected<void, std::string> click_at(platform::InputDevice& input, std::int32_t x,
                                          std::int32_t y, platform::MouseButton button,
                                          std::uint32_t count) {
    auto session = input.new_session();
    if (!session) return std::unexpected(std::move(session).error());
    if (auto moved = (*session)->move_pointer(x, y); !moved) {
        return std::unexpected(fmt::format("mouse move failed: {}", moved.error()));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (auto clicked = (*session)->click(button); !clicked) {
            return std::unexpected(fmt::format("click failed: {}", clicked.error()));
        }
    }
    return {};
}

}  // namespace yelt::desktop_io
