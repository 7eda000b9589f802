#pragma once
// The open top-level windows on X11, read from the window manager's client list (EWMH).

#include <memory>

#include "platform/window_list.hpp"

namespace yelt::platform_linux {

// Connects to $DISPLAY at the first use and again after the connection broke.
[[nodiscard]] std::unique_ptr<platform::WindowList> make_x11_window_list();

}  // namespace yelt::platform_linux
