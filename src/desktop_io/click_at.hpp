#pragma once
// Moving the pointer to a pixel of the primary monitor and clicking there.

#include <cstdint>
#include <expected>
#include <string>

#include "platform/input.hpp"

namespace yelt::desktop_io {

// Opens its own input session, moves the pointer to (x, y) and clicks `count` times. Fails with the
// session's text, "mouse move failed: {}" or "click failed: {}" (clicks already sent stay sent).
[[nodiscard]] std::expected<void, std::string> click_at(platform::InputDevice& input,
                                                        std::int32_t x, std::int32_t y,
                                                        platform::MouseButton button,
                                                        std::uint32_t count);

}  // namespace yelt::desktop_io
