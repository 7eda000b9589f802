#include "desktop_io/click_at.hpp"

#include <fmt/format.h>

namespace yelt::desktop_io {

std::expected<void, std::string> click_at(platform::InputDevice& input, std::int32_t x,
                                          std::int32_t y, platform::MouseButton button,
                                          std::uint32_t count) {
    auto session = input.new_session();
    if (!session) return std::unexpected(std::move(session).error());
    auto clicked = (*session)->move_and_click(x, y, button, count);
    if (!clicked) {
        const auto& failure = clicked.error();
        return std::unexpected(
            fmt::format("{} failed: {}", failure.moving ? "mouse move" : "click", failure.text));
    }
    return {};
}

}  // namespace yelt::desktop_io
