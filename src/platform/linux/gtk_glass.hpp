#pragma once
// The glass behind a translucent page: the window paints a tint of the page's base colour and the
// view is transparent over it, where a compositor and WebKit's renderer allow; elsewhere the view
// paints the base itself and the window stays opaque.

#include <cstdint>
#include <expected>
#include <string>

namespace yelt::platform {

struct ShellCore;

// Before the window is realized: the visual with an alpha channel, the tint's drawing, and the
// watch on the compositor.
void set_up_glass(ShellCore& core);
// Once the view exists, and whenever compositing starts or stops.
void apply_view_background(ShellCore& core);
// The tint's opacity; refused, with the reason, while the window cannot be translucent.
[[nodiscard]] std::expected<void, std::string> set_glass_tint(ShellCore& core, std::uint8_t alpha);
// When the window is destroyed.
void tear_down_glass(ShellCore& core);

}  // namespace yelt::platform
